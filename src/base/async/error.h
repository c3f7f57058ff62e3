#pragma once
// The one error type of the async kit: why a wait ended without its result.
#include <cstdint>
#include <string>

namespace corvane::async {

struct AsyncError {
  enum class Kind : std::uint8_t {
    cancelled,       // the waiter's cancellation slot fired (or its coroutine was already cancelled)
    closed,          // the other side closed or went away; nothing more will arrive
    sender_dropped,  // a one-shot sender was destroyed without sending a value
    timed_out,       // a timed wait reached its deadline
    full,            // try_send on a channel with no free slot (or with senders already waiting)
    empty,           // try_receive on a channel with nothing queued
  };

  Kind kind;

  std::string message() const;
  friend bool operator==(const AsyncError&, const AsyncError&) = default;
};

}  // namespace corvane::async
