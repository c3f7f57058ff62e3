#include "events/payloads_tool.h"

#include "base/json/enums.h"
#include "base/json/record.h"

namespace corvane::events::payload {

namespace {

using json::field;
using json::record;

constexpr json::FieldDesc kToolUseFields[] = {
    field<&ToolUseAppended::tool>("tool"),
    field<&ToolUseAppended::call_id>("call_id"),
    field<&ToolUseAppended::args>("args"),
};
constexpr json::RecordDesc kToolUse = record("struct variant EventPayload::ToolUseAppended", kToolUseFields);

constexpr json::FieldDesc kToolResultFields[] = {
    field<&ToolResultAppended::caused_by>("caused_by"),
    field<&ToolResultAppended::result_inline>("result_inline"),
    field<&ToolResultAppended::status>("status"),
};
constexpr json::RecordDesc kToolResult = record("struct variant EventPayload::ToolResultAppended", kToolResultFields);

constexpr json::FieldDesc kOffloadedFields[] = {
    field<&ToolResultOffloaded::caused_by>("caused_by"),
    field<&ToolResultOffloaded::offload>("offload"),
    field<&ToolResultOffloaded::status>("status"),
    field<&ToolResultOffloaded::result_inline_head>("result_inline_head"),
};
constexpr json::RecordDesc kOffloaded = record("struct variant EventPayload::ToolResultOffloaded", kOffloadedFields);

constexpr json::FieldDesc kFileChangedFields[] = {
    field<&FileChanged::path>("path"),
    field<&FileChanged::prev_hash>("prev_hash"),
    field<&FileChanged::next_hash>("next_hash"),
    field<&FileChanged::kind>("kind"),
};
constexpr json::RecordDesc kFileChanged = record("struct variant EventPayload::FileChanged", kFileChangedFields);

constexpr json::FieldDesc kFileFreedFields[] = {
    field<&FileFreed::path>("path"),
};
constexpr json::RecordDesc kFileFreed = record("struct variant EventPayload::FileFreed", kFileFreedFields);

}  // namespace

const json::RecordDesc& ToolUseAppended::json_record() { return kToolUse; }
const json::RecordDesc& ToolResultAppended::json_record() { return kToolResult; }
const json::RecordDesc& ToolResultOffloaded::json_record() { return kOffloaded; }
const json::RecordDesc& FileChanged::json_record() { return kFileChanged; }
const json::RecordDesc& FileFreed::json_record() { return kFileFreed; }

}  // namespace corvane::events::payload
