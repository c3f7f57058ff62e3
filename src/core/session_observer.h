#pragma once
// The optional observer of a session (the task-observer hub): it follows the reasoning as it streams and
// learns when a turn begins, ends, and when the session waits for input; mid-stream it may hand the
// session a nudge to take into its next request. None of its operations waits or fails.
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "router/chat_request.h"

namespace corvane::core {

// What a task observer wants the session to see before its next model call.
struct ObserverNudge {
  std::vector<router::ChatMessage> messages;  // user messages carried into the next request
  std::vector<std::int64_t> origin_seqs;      // the observer's events the nudge answers
  friend bool operator==(const ObserverNudge&, const ObserverNudge&) = default;
};

class SessionObserver {
 public:
  virtual ~SessionObserver() = default;
  // One reasoning fragment, with its headline mark.
  virtual void thinking_delta(std::string_view text, bool headline) = 0;
  virtual void text_delta(std::string_view text) = 0;
  virtual void turn_begins() = 0;
  virtual void turn_ended() = 0;
  // The session became idle and waits for input.
  virtual void waiting() = 0;

  // A reasoning or answer block reached the log as event `seq`.
  virtual void thinking_appended(std::int64_t seq) { (void)seq; }
  virtual void text_appended(std::int64_t seq) { (void)seq; }
  // A nudge waiting for the session, taken; none when there is none.
  virtual std::optional<ObserverNudge> take_nudge() { return std::nullopt; }
  // A taken nudge the session could not record, handed back so that it is not lost.
  virtual void return_nudge(ObserverNudge nudge) { (void)nudge; }
};

}  // namespace corvane::core
