#pragma once
// A session's enricher: consulted at checkpoints of its work (a turn starts, a tool result, a piece of
// reasoning or answer, the session idle), it may add events to the session's log and messages to its
// next frame (recalled memory, a self-compaction or to-do nudge). Several enrichers of one session are
// combined into one by the session factory.
#include <asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "events/event_payload.h"
#include "router/chat_request.h"

namespace corvane::core {

struct EnrichTrigger {
  enum class Kind : std::uint8_t { TurnStart, ToolResult, Thinking, AnswerText, Idle };
  Kind kind = Kind::Idle;
  bool flag = false;
  std::string text;
};

struct Enrichment {
  enum class Form : std::uint8_t {
    Nothing,   // nothing to inject
    Messages,  // inject the messages
    Marked,    // inject them, with the enricher's mark set
  };
  std::vector<events::EventPayload> events;  // appended to the session's log in order, by the session
  std::vector<router::ChatMessage> messages;  // carried into the next frame
  Form form = Form::Nothing;
  // Called once when one of `events` cannot be appended; dropped uncalled otherwise.
  std::function<void()> on_persist_failure = {};
};

class Enricher {
 public:
  virtual ~Enricher() = default;
  // Never fails; an enricher that cannot contribute answers Nothing. The session waits for the answer,
  // and may abandon it at any wait (the awaitable is then destroyed).
  virtual asio::awaitable<Enrichment> enrich(EnrichTrigger trigger, std::uint32_t used_tokens,
                                             std::uint32_t context_window) = 0;
};

}  // namespace corvane::core
