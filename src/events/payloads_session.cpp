#include "events/payloads_session.h"

#include "base/json/enums.h"
#include "base/json/record.h"

namespace corvane::events::payload {

namespace {

using json::field;
using json::Presence;
using json::record;
using json::WriteRule;

constexpr json::FieldDesc kModelBindingFields[] = {
    field<&SessionModelBindingChanged::model>("model"),
    field<&SessionModelBindingChanged::upstream>("upstream"),
    field<&SessionModelBindingChanged::effort>("effort"),
    field<&SessionModelBindingChanged::kind>("kind", Presence::Defaulted, WriteRule::OmitWhenDefault),
};
constexpr json::RecordDesc kModelBinding =
    record("struct variant EventPayload::SessionModelBindingChanged", kModelBindingFields);

constexpr json::FieldDesc kRoleBindingFields[] = {
    field<&SessionRoleBindingPrepared::transaction_id>("transaction_id"),
    field<&SessionRoleBindingPrepared::model>("model"),
    field<&SessionRoleBindingPrepared::upstream>("upstream"),
    field<&SessionRoleBindingPrepared::effort>("effort"),
};
constexpr json::RecordDesc kRoleBinding =
    record("struct variant EventPayload::SessionRoleBindingPrepared", kRoleBindingFields);

constexpr json::FieldDesc kContextUsageFields[] = {
    field<&SessionContextUsageUpdated::tokens>("tokens"),
};
constexpr json::RecordDesc kContextUsage =
    record("struct variant EventPayload::SessionContextUsageUpdated", kContextUsageFields);

constexpr json::FieldDesc kPermissionModeFields[] = {
    field<&SessionPermissionModeSet::session>("session"),
    field<&SessionPermissionModeSet::mode>("mode"),
    field<&SessionPermissionModeSet::subtree>("subtree"),
    field<&SessionPermissionModeSet::origin>("origin"),
};
constexpr json::RecordDesc kPermissionMode =
    record("struct variant EventPayload::SessionPermissionModeSet", kPermissionModeFields);

constexpr json::FieldDesc kTitleFields[] = {
    field<&SessionTitleSet::session>("session"),
    field<&SessionTitleSet::title>("title"),
};
constexpr json::RecordDesc kTitle = record("struct variant EventPayload::SessionTitleSet", kTitleFields);

constexpr json::FieldDesc kArchivedFields[] = {
    field<&SessionArchived::session>("session"),
    field<&SessionArchived::archived>("archived"),
};
constexpr json::RecordDesc kArchived = record("struct variant EventPayload::SessionArchived", kArchivedFields);

}  // namespace

const json::RecordDesc& SessionModelBindingChanged::json_record() { return kModelBinding; }
const json::RecordDesc& SessionRoleBindingPrepared::json_record() { return kRoleBinding; }
const json::RecordDesc& SessionContextUsageUpdated::json_record() { return kContextUsage; }
const json::RecordDesc& SessionPermissionModeSet::json_record() { return kPermissionMode; }
const json::RecordDesc& SessionTitleSet::json_record() { return kTitle; }
const json::RecordDesc& SessionArchived::json_record() { return kArchived; }

}  // namespace corvane::events::payload
