#include "events/carried_records.h"

#include "base/json/enums.h"
#include "base/json/record.h"

namespace corvane::events {

namespace {

using json::field;
using json::record;

constexpr json::FieldDesc kTodoItemFields[] = {
    field<&TodoItem::content>("content"),
    field<&TodoItem::status>("status"),
    field<&TodoItem::active_form>("active_form"),
};
constexpr json::RecordDesc kTodoItem = record("struct TodoItem", kTodoItemFields);

constexpr json::FieldDesc kRecalledHitFields[] = {
    field<&RecalledHit::entry_id>("entry_id"),
    field<&RecalledHit::content>("content"),
    field<&RecalledHit::tier>("tier"),
    field<&RecalledHit::scope>("scope"),
    field<&RecalledHit::category>("category"),
    field<&RecalledHit::actor_role>("actor_role"),
    field<&RecalledHit::prompt_source>("prompt_source"),
    field<&RecalledHit::kind>("kind"),
    field<&RecalledHit::event_ts_micros>("event_ts_micros"),
};
constexpr json::RecordDesc kRecalledHit =
    record("struct RecalledHit", kRecalledHitFields);

constexpr json::FieldDesc kUrlCitationFields[] = {
    field<&UrlCitation::url>("url"),
    field<&UrlCitation::title>("title"),
};
constexpr json::RecordDesc kUrlCitation =
    record("struct UrlCitation", kUrlCitationFields);

constexpr json::FieldDesc kDesignSourceFields[] = {
    field<&DesignSource::designer>("designer"),
    field<&DesignSource::design_seq>("design_seq"),
};
constexpr json::RecordDesc kDesignSource =
    record("struct DesignSource", kDesignSourceFields);

constexpr json::FieldDesc kOffloadRefFields[] = {
    field<&OffloadRef::offload_ref>("offload_ref"),
    field<&OffloadRef::size_bytes>("size_bytes"),
    field<&OffloadRef::preview>("preview"),
};
constexpr json::RecordDesc kOffloadRef =
    record("struct OffloadRef", kOffloadRefFields);

constexpr json::FieldDesc kWorkspaceFields[] = {
    field<&IsolatedWorkflowWorkspace::worktree_dir>("worktree_dir"),
    field<&IsolatedWorkflowWorkspace::branch>("branch"),
    field<&IsolatedWorkflowWorkspace::target_branch>("target_branch"),
    field<&IsolatedWorkflowWorkspace::base_commit>("base_commit"),
};
constexpr json::RecordDesc kWorkspace = record("struct IsolatedWorkflowWorkspace", kWorkspaceFields);

constexpr json::FieldDesc kCreatedFields[] = {
    field<&ProjectLifecycleTransition::Created::name>("name"),
    field<&ProjectLifecycleTransition::Created::path>("path"),
};
constexpr json::RecordDesc kCreated =
    record("struct variant ProjectLifecycleTransition::Created", kCreatedFields);
constexpr std::string_view kTransitionNames[] = {"Created", "Archived", "Unarchived", "Deleted"};
constexpr json::VariantDesc kTransitionVariants[] = {
    json::struct_variant("Created", kCreated),
    json::unit_variant("Archived"),
    json::unit_variant("Unarchived"),
    json::unit_variant("Deleted"),
};
constexpr json::DataEnumDesc kTransition = json::data_enum<&ProjectLifecycleTransition::v>(
    json::EnumDesc{"ProjectLifecycleTransition", kTransitionNames}, kTransitionVariants);

}  // namespace

const json::RecordDesc& TodoItem::json_record() { return kTodoItem; }
const json::RecordDesc& RecalledHit::json_record() { return kRecalledHit; }
const json::RecordDesc& UrlCitation::json_record() { return kUrlCitation; }
const json::RecordDesc& DesignSource::json_record() { return kDesignSource; }
const json::RecordDesc& OffloadRef::json_record() { return kOffloadRef; }
const json::RecordDesc& IsolatedWorkflowWorkspace::json_record() { return kWorkspace; }
const json::DataEnumDesc& ProjectLifecycleTransition::json_data_enum() { return kTransition; }

}  // namespace corvane::events
