#include "events/payloads_project.h"

#include "base/json/enums.h"
#include "base/json/record.h"

namespace corvane::events::payload {

namespace {

using json::field;
using json::Presence;
using json::record;
using json::WriteRule;

constexpr json::FieldDesc kLifecycleFields[] = {
    field<&ProjectLifecycleChanged::transition>("transition"),
};
constexpr json::RecordDesc kLifecycle = record("struct variant EventPayload::ProjectLifecycleChanged", kLifecycleFields);

constexpr json::FieldDesc kFileRestoredFields[] = {
    field<&ProjectFileRestored::tree>("tree"),
    field<&ProjectFileRestored::paths>("paths"),
    field<&ProjectFileRestored::whole>("whole"),
};
constexpr json::RecordDesc kFileRestored = record("struct variant EventPayload::ProjectFileRestored", kFileRestoredFields);

constexpr json::FieldDesc kPauseDecisionFields[] = {
    field<&PauseDecision::project>("project"),
    field<&PauseDecision::workflow>("workflow"),
    field<&PauseDecision::session>("session", Presence::Defaulted, WriteRule::OmitWhenDefault),
    field<&PauseDecision::paused>("paused"),
};
constexpr json::RecordDesc kPauseDecision = record("struct variant EventPayload::PauseDecision", kPauseDecisionFields);

constexpr json::FieldDesc kParkedFields[] = {
    field<&PauseParkedSessions::handles>("handles"),
};
constexpr json::RecordDesc kParked = record("struct variant EventPayload::PauseParkedSessions", kParkedFields);

constexpr json::FieldDesc kPostureFields[] = {
    field<&PermissionPostureChanged::mode>("mode"),
    field<&PermissionPostureChanged::origin>("origin"),
};
constexpr json::RecordDesc kPosture = record("struct variant EventPayload::PermissionPostureChanged", kPostureFields);

}  // namespace

const json::RecordDesc& ProjectLifecycleChanged::json_record() { return kLifecycle; }
const json::RecordDesc& ProjectFileRestored::json_record() { return kFileRestored; }
const json::RecordDesc& PauseDecision::json_record() { return kPauseDecision; }
const json::RecordDesc& PauseParkedSessions::json_record() { return kParked; }
const json::RecordDesc& PermissionPostureChanged::json_record() { return kPosture; }

}  // namespace corvane::events::payload
