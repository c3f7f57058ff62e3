#pragma once
// What the automatic approval review sees of an agent before one of its calls runs: what it was asked,
// what it was told and what it did, without its own prose and without tool results. Projected from the
// session's log (the usual case) or from a message list the gate already holds.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/frame_error.h"
#include "events/design_records.h"
#include "events/human_escalation.h"
#include "events/prompt_source.h"
#include "router/chat_request.h"

namespace corvane::events {
class EventReader;
}

namespace corvane::core {

struct ReviewItem {
  struct System {
    std::string text;
    friend bool operator==(const System&, const System&) = default;
  };
  struct Prompt {
    std::string body;
    events::PromptSource source;
    friend bool operator==(const Prompt&, const Prompt&) = default;
  };
  struct UserText {
    std::string text;
    friend bool operator==(const UserText&, const UserText&) = default;
  };
  struct AgentMessage {
    std::string sender;  // the sending session's actor id
    std::string body;
    events::AgentRole sender_role;
    std::optional<events::SenderRelation> relation;
    friend bool operator==(const AgentMessage&, const AgentMessage&) = default;
  };
  struct ToolCall {
    std::string call_id;
    std::string tool;
    nlohmann::json args;
    friend bool operator==(const ToolCall&, const ToolCall&) = default;
  };
  struct Answers {
    std::vector<events::UserQuestion> questions;
    std::vector<events::UserAnswer> answers;
    std::string channel;  // the operator channel the answers came through
    friend bool operator==(const Answers&, const Answers&) = default;
  };
  struct Ruling {
    std::string rationale;
    events::RulerProvenance ruler;  // Operator or Agent; rulings by the corvane never enter
    events::RulingResolution resolution;
    std::optional<std::string> call_id;  // the ruled call, when it was seen earlier in the window
    std::optional<std::string> tool;
    friend bool operator==(const Ruling&, const Ruling&) = default;
  };
  std::variant<System, Prompt, UserText, AgentMessage, ToolCall, Answers, Ruling> v;
  friend bool operator==(const ReviewItem&, const ReviewItem&) = default;
};

namespace frame {

// The transcript of the window since the newest `compaction` row, for the pending call at `pending_seq`
// (itself left out, as are rulings on it). Rulings by the corvane and by agents other than orchestrators
// and leaders are left out; answers enter only when they came from the operator. Fails on a read failure
// and with ClassifierAnswerMismatch when an answer row does not answer the posed batch exactly.
std::expected<std::vector<ReviewItem>, FrameError> project_review_log(events::EventReader& reader,
                                                                      std::string_view system_text,
                                                                      std::string_view own_actor,
                                                                      std::int64_t pending_seq);

// The transcript of a message list: user texts and the assistant's tool calls (except `skip_call_id`).
std::vector<ReviewItem> project_review_messages(std::span<const router::ChatMessage> messages,
                                                std::string_view system_text,
                                                std::optional<std::string_view> skip_call_id);

}  // namespace frame
}  // namespace corvane::core
