#pragma once
// Payloads of a conversation turn as it happens: the prompt that starts it, the assistant's thinking,
// text and provider reasoning details, context injected into the conversation, the agent's to-do list,
// the two ways a turn stops early, and the compaction boundaries of the agent's context.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json/codec.h"
#include "events/carried_records.h"
#include "events/enums.h"
#include "events/prompt_source.h"

namespace corvane::events::payload {

struct PromptReceived {
  PromptSource source;
  std::string body;
  std::vector<std::string> client_refs;  // written as [] when empty; required on reading
  std::optional<std::int64_t> sent_at_epoch_micros;

  static const json::RecordDesc& json_record();
  friend bool operator==(const PromptReceived&, const PromptReceived&) = default;
};

// One segment of the reply; a segment is recorded as thinking or as text, never both.
struct AssistantThinkingAppended {
  std::string content;
  bool headline = false;

  static const json::RecordDesc& json_record();
  friend bool operator==(const AssistantThinkingAppended&, const AssistantThinkingAppended&) = default;
};

struct AssistantTextAppended {
  std::string content;

  static const json::RecordDesc& json_record();
  friend bool operator==(const AssistantTextAppended&, const AssistantTextAppended&) = default;
};

struct AssistantInterrupted {
  std::string reason;  // "stopped by the operator" for an operator's stop

  static const json::RecordDesc& json_record();
  friend bool operator==(const AssistantInterrupted&, const AssistantInterrupted&) = default;
};

// The details as the provider returned them; JSON null is a value here, not absence. Refused on writing
// when nested deeper than the event reader allows, as for ToolUseAppended::args.
struct AssistantReasoningDetails {
  nlohmann::json details;

  static const json::RecordDesc& json_record();
  friend bool operator==(const AssistantReasoningDetails&, const AssistantReasoningDetails&) = default;
};

struct ContextInjected {
  std::int64_t caused_by = 0;  // seq of the event the injected text belongs to
  std::string text;

  static const json::RecordDesc& json_record();
  friend bool operator==(const ContextInjected&, const ContextInjected&) = default;
};

// The whole list; the latest TodoWritten of a log is the current list.
struct TodoWritten {
  std::vector<TodoItem> items;

  static const json::RecordDesc& json_record();
  friend bool operator==(const TodoWritten&, const TodoWritten&) = default;
};

struct TurnFailed {
  std::string reason;  // as told to the operator
  TurnFailureKind kind{};
  std::optional<PlanProviderKind> plan_provider;

  static const json::RecordDesc& json_record();
  friend bool operator==(const TurnFailed&, const TurnFailed&) = default;
};

// A compaction boundary: the listed events left the active frame and the hand-off took their place.
struct Compaction {
  std::vector<std::int64_t> evicted_from_frame_seqs;  // in the order written, repeats kept
  std::string frame_handoff_text;
  std::optional<std::int64_t> prev_frame_seq;  // the previous Compaction's seq; none at the first
  std::string frame_head;

  static const json::RecordDesc& json_record();
  friend bool operator==(const Compaction&, const Compaction&) = default;
};

}  // namespace corvane::events::payload
