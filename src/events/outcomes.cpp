#include "events/outcomes.h"

#include "base/json/enums.h"

namespace corvane::events {

namespace {

using json::field;
using json::record;

// RunOutcome
constexpr json::FieldDesc kRunFailedFields[] = {field<&RunOutcome::Failed::reason>("reason")};
constexpr json::FieldDesc kRunCancelledFields[] = {field<&RunOutcome::Cancelled::by_actor>("by_actor")};
constexpr json::FieldDesc kRunEscalatedFields[] = {field<&RunOutcome::Escalated::summary>("summary")};
constexpr json::RecordDesc kRunFailed = record("struct variant RunOutcome::Failed", kRunFailedFields);
constexpr json::RecordDesc kRunCancelled = record("struct variant RunOutcome::Cancelled", kRunCancelledFields);
constexpr json::RecordDesc kRunEscalated = record("struct variant RunOutcome::Escalated", kRunEscalatedFields);
constexpr std::string_view kRunOutcomeNames[] = {"Completed", "Failed", "Cancelled", "Escalated"};
constexpr json::VariantDesc kRunOutcomeVariants[] = {
    json::unit_variant("Completed"),
    json::struct_variant("Failed", kRunFailed),
    json::struct_variant("Cancelled", kRunCancelled),
    json::struct_variant("Escalated", kRunEscalated),
};
constexpr json::DataEnumDesc kRunOutcome =
    json::data_enum<&RunOutcome::v>(json::EnumDesc{"RunOutcome", kRunOutcomeNames}, kRunOutcomeVariants);

// ToolStatus
constexpr json::FieldDesc kToolFailedFields[] = {field<&ToolStatus::Failed::reason>("reason")};
constexpr json::RecordDesc kToolFailed = record("struct variant ToolStatus::Failed", kToolFailedFields);
constexpr std::string_view kToolStatusNames[] = {"Ok", "Failed"};
constexpr json::VariantDesc kToolStatusVariants[] = {json::unit_variant("Ok"),
                                                     json::struct_variant("Failed", kToolFailed)};
constexpr json::DataEnumDesc kToolStatus =
    json::data_enum<&ToolStatus::v>(json::EnumDesc{"ToolStatus", kToolStatusNames}, kToolStatusVariants);

// PhaseOutcome
constexpr json::FieldDesc kPhaseFailedFields[] = {field<&PhaseOutcome::Failed::reason>("reason")};
constexpr json::FieldDesc kPhaseSkippedFields[] = {field<&PhaseOutcome::Skipped::reason>("reason")};
constexpr json::RecordDesc kPhaseFailed = record("struct variant PhaseOutcome::Failed", kPhaseFailedFields);
constexpr json::RecordDesc kPhaseSkipped = record("struct variant PhaseOutcome::Skipped", kPhaseSkippedFields);
constexpr std::string_view kPhaseOutcomeNames[] = {"Completed", "Failed", "Skipped"};
constexpr json::VariantDesc kPhaseOutcomeVariants[] = {
    json::unit_variant("Completed"),
    json::struct_variant("Failed", kPhaseFailed),
    json::struct_variant("Skipped", kPhaseSkipped),
};
constexpr json::DataEnumDesc kPhaseOutcome =
    json::data_enum<&PhaseOutcome::v>(json::EnumDesc{"PhaseOutcome", kPhaseOutcomeNames}, kPhaseOutcomeVariants);

// WorkflowEndState
constexpr json::FieldDesc kEndCancelledFields[] = {field<&WorkflowEndState::Cancelled::phase>("phase")};
constexpr json::RecordDesc kEndCancelled =
    record("struct variant WorkflowEndState::Cancelled", kEndCancelledFields);
constexpr std::string_view kWorkflowEndStateNames[] = {"Completed", "Cancelled"};
constexpr json::VariantDesc kWorkflowEndStateVariants[] = {json::unit_variant("Completed"),
                                                           json::struct_variant("Cancelled", kEndCancelled)};
constexpr json::DataEnumDesc kWorkflowEndState = json::data_enum<&WorkflowEndState::v>(
    json::EnumDesc{"WorkflowEndState", kWorkflowEndStateNames}, kWorkflowEndStateVariants);

// ReviewVerdict
constexpr json::FieldDesc kRejectedFields[] = {field<&ReviewVerdict::Rejected::findings>("findings")};
constexpr json::RecordDesc kRejected = record("struct variant ReviewVerdict::Rejected", kRejectedFields);
constexpr std::string_view kReviewVerdictNames[] = {"approved", "rejected"};
constexpr json::TaggedVariantDesc kReviewVerdictVariants[] = {json::tagged_unit("approved"),
                                                              json::tagged_struct("rejected", kRejected)};
constexpr json::InternallyTaggedDesc kReviewVerdict = json::internally_tagged<&ReviewVerdict::v>(
    "verdict", "internally tagged enum ReviewVerdict", json::EnumDesc{"ReviewVerdict", kReviewVerdictNames},
    kReviewVerdictVariants);

}  // namespace

const json::DataEnumDesc& RunOutcome::json_data_enum() { return kRunOutcome; }
const json::DataEnumDesc& ToolStatus::json_data_enum() { return kToolStatus; }
const json::DataEnumDesc& PhaseOutcome::json_data_enum() { return kPhaseOutcome; }
const json::DataEnumDesc& WorkflowEndState::json_data_enum() { return kWorkflowEndState; }
const json::InternallyTaggedDesc& ReviewVerdict::json_internally_tagged() { return kReviewVerdict; }

}  // namespace corvane::events
