#pragma once
// The optional observer of a session (the task-observer hub): it follows the reasoning as it streams and
// learns when a turn begins, ends, and when the session waits for input. None of its operations waits or
// fails.
#include <string_view>

namespace corvane::core {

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
};

}  // namespace corvane::core
