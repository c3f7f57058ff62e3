#pragma once
// RunError: the failure that ends a session's loop at once, unretried: the frame could not be projected,
// the session's log failed, a large tool result could not be offloaded, or the log cannot be resumed
// from. message() is the one line the supervisor logs.
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "core/frame_error.h"
#include "events/event_log_error.h"
#include "events/offload_staging.h"

namespace corvane::core {

class RunError {
 public:
  struct Prompt {
    FrameError error;
  };
  struct Log {
    events::EventLogError error;
  };
  struct Offload {
    events::offload::IoError error;
  };
  // The log does not describe a state the session can continue from.
  struct Resume {
    std::string text;
  };
  // A step of the loop died abnormally (a blocking job threw).
  struct Internal {
    std::string text;
  };
  using Variant = std::variant<Prompt, Log, Offload, Resume, Internal>;

  template <class V>
    requires std::is_constructible_v<Variant, V&&>
  RunError(V&& v) : v_(std::forward<V>(v)) {}  // NOLINT: an error is its variant

  static RunError log(events::EventLogError e) { return Log{std::move(e)}; }
  static RunError resume(std::string text) { return Resume{std::move(text)}; }
  // A projection failure that is the store's read failure is a Log failure; anything else stays Prompt.
  static RunError from_frame(FrameError e);

  const Variant& variant() const { return v_; }
  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&v_);
  }

  // "projecting the prompt: E", "event log error: E", "offloading a tool result: E", "cannot resume
  // session: T", and an internal failure's text as it is.
  std::string message() const;

 private:
  Variant v_;
};

}  // namespace corvane::core
