#pragma once
// Payloads of the stops where a session waits for a human or a supervisor: escalations parked with the
// run going on, freezes of the run, the rulings applied to them, and questions put to the user with the
// answers that came back.
#include <cstdint>
#include <optional>
#include <vector>

#include "base/json/codec.h"
#include "events/design_records.h"
#include "events/human_escalation.h"
#include "events/prompt_source.h"

namespace corvane::events::payload {

// Fire-and-forget: the run goes on while the escalation waits for a ruling.
struct EscalationParked {
  HumanEscalation reason;
  std::int64_t parked_at_epoch_micros = 0;
  // The tool use waiting on the ruling, if any; written as null when absent, and may be cut off the
  // array form.
  std::optional<std::int64_t> pending_tool_use_seq;

  static const json::RecordDesc& json_record();
  friend bool operator==(const EscalationParked&, const EscalationParked&) = default;
};

struct AwaitingHumanEntered {
  HumanEscalation reason;
  std::int64_t frozen_at_epoch_micros = 0;

  static const json::RecordDesc& json_record();
  friend bool operator==(const AwaitingHumanEntered&, const AwaitingHumanEntered&) = default;
};

struct RulingApplied {
  Ruling ruling;

  static const json::RecordDesc& json_record();
  friend bool operator==(const RulingApplied&, const RulingApplied&) = default;
};

struct UserQuestionPosed {
  std::vector<UserQuestion> questions;
  std::int64_t posed_at_epoch_micros = 0;

  static const json::RecordDesc& json_record();
  friend bool operator==(const UserQuestionPosed&, const UserQuestionPosed&) = default;
};

// `source` comes first and is left out of the JSON when absent; the array form still carries it (null
// or the source), or ends before it.
struct UserAnswerReceived {
  std::optional<PromptSource> source;
  std::vector<UserAnswer> answers;
  std::int64_t answered_at_epoch_micros = 0;

  static const json::RecordDesc& json_record();
  friend bool operator==(const UserAnswerReceived&, const UserAnswerReceived&) = default;
};

}  // namespace corvane::events::payload
