#include "events/payloads_run.h"

#include "base/json/enums.h"
#include "base/json/record.h"

namespace corvane::events::payload {

namespace {

using json::field;
using json::record;

constexpr json::FieldDesc kRunStartedFields[] = {
    field<&RunStarted::run_id>("run_id"),
};
constexpr json::RecordDesc kRunStarted = record("struct variant EventPayload::RunStarted", kRunStartedFields);

constexpr json::FieldDesc kRunFinishedFields[] = {
    field<&RunFinished::run_id>("run_id"),
    field<&RunFinished::outcome>("outcome"),
};
constexpr json::RecordDesc kRunFinished = record("struct variant EventPayload::RunFinished", kRunFinishedFields);

constexpr json::FieldDesc kSessionScopeFields[] = {
    field<&SessionScope::project_id>("project_id"),
    field<&SessionScope::agent_type>("agent_type"),
    field<&SessionScope::workflow>("workflow"),
};
constexpr json::RecordDesc kSessionScope = record("struct variant EventPayload::SessionScope", kSessionScopeFields);

constexpr json::FieldDesc kCustomSubagentIdentityFields[] = {
    field<&CustomSubagentIdentity::name>("name"),
    field<&CustomSubagentIdentity::system_prompt>("system_prompt"),
    field<&CustomSubagentIdentity::tools>("tools"),
};
constexpr json::RecordDesc kCustomSubagentIdentity =
    record("struct variant EventPayload::CustomSubagentIdentity", kCustomSubagentIdentityFields);

constexpr json::FieldDesc kSpawnFields[] = {
    field<&Spawn::child_task_id>("child_task_id"),
    field<&Spawn::child_role>("child_role"),
    field<&Spawn::spawn_method>("spawn_method"),
};
constexpr json::RecordDesc kSpawn = record("struct variant EventPayload::Spawn", kSpawnFields);

}  // namespace

const json::RecordDesc& RunStarted::json_record() { return kRunStarted; }
const json::RecordDesc& RunFinished::json_record() { return kRunFinished; }
const json::RecordDesc& SessionScope::json_record() { return kSessionScope; }
const json::RecordDesc& CustomSubagentIdentity::json_record() { return kCustomSubagentIdentity; }
const json::RecordDesc& Spawn::json_record() { return kSpawn; }

}  // namespace corvane::events::payload
