#include "events/payloads_turn.h"

#include "base/json/enums.h"
#include "base/json/record.h"

namespace corvane::events::payload {

namespace {

using json::field;
using json::record;

constexpr json::FieldDesc kPromptFields[] = {
    field<&PromptReceived::source>("source"),
    field<&PromptReceived::body>("body"),
    field<&PromptReceived::client_refs>("client_refs"),
    field<&PromptReceived::sent_at_epoch_micros>("sent_at_epoch_micros"),
};
constexpr json::RecordDesc kPrompt = record("struct variant EventPayload::PromptReceived", kPromptFields);

constexpr json::FieldDesc kThinkingFields[] = {
    field<&AssistantThinkingAppended::content>("content"),
    field<&AssistantThinkingAppended::headline>("headline"),
};
constexpr json::RecordDesc kThinking = record("struct variant EventPayload::AssistantThinkingAppended", kThinkingFields);

constexpr json::FieldDesc kTextFields[] = {
    field<&AssistantTextAppended::content>("content"),
};
constexpr json::RecordDesc kText = record("struct variant EventPayload::AssistantTextAppended", kTextFields);

constexpr json::FieldDesc kInterruptedFields[] = {
    field<&AssistantInterrupted::reason>("reason"),
};
constexpr json::RecordDesc kInterrupted = record("struct variant EventPayload::AssistantInterrupted", kInterruptedFields);

constexpr json::FieldDesc kReasoningFields[] = {
    field<&AssistantReasoningDetails::details>("details"),
};
constexpr json::RecordDesc kReasoning = record("struct variant EventPayload::AssistantReasoningDetails", kReasoningFields);

constexpr json::FieldDesc kInjectedFields[] = {
    field<&ContextInjected::caused_by>("caused_by"),
    field<&ContextInjected::text>("text"),
};
constexpr json::RecordDesc kInjected = record("struct variant EventPayload::ContextInjected", kInjectedFields);

constexpr json::FieldDesc kTodoFields[] = {
    field<&TodoWritten::items>("items"),
};
constexpr json::RecordDesc kTodo = record("struct variant EventPayload::TodoWritten", kTodoFields);

constexpr json::FieldDesc kTurnFailedFields[] = {
    field<&TurnFailed::reason>("reason"),
    field<&TurnFailed::kind>("kind"),
    field<&TurnFailed::plan_provider>("plan_provider"),
};
constexpr json::RecordDesc kTurnFailed = record("struct variant EventPayload::TurnFailed", kTurnFailedFields);

constexpr json::FieldDesc kCompactionFields[] = {
    field<&Compaction::evicted_from_frame_seqs>("evicted_from_frame_seqs"),
    field<&Compaction::frame_handoff_text>("frame_handoff_text"),
    field<&Compaction::prev_frame_seq>("prev_frame_seq"),
    field<&Compaction::frame_head>("frame_head"),
};
constexpr json::RecordDesc kCompaction = record("struct variant EventPayload::Compaction", kCompactionFields);

}  // namespace

const json::RecordDesc& PromptReceived::json_record() { return kPrompt; }
const json::RecordDesc& AssistantThinkingAppended::json_record() { return kThinking; }
const json::RecordDesc& AssistantTextAppended::json_record() { return kText; }
const json::RecordDesc& AssistantInterrupted::json_record() { return kInterrupted; }
const json::RecordDesc& AssistantReasoningDetails::json_record() { return kReasoning; }
const json::RecordDesc& ContextInjected::json_record() { return kInjected; }
const json::RecordDesc& TodoWritten::json_record() { return kTodo; }
const json::RecordDesc& TurnFailed::json_record() { return kTurnFailed; }
const json::RecordDesc& Compaction::json_record() { return kCompaction; }

}  // namespace corvane::events::payload
