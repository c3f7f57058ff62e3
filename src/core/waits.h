#pragma once
// The loop's waits as plain void awaitables, so any few of them can be raced with async::first_of: a
// token firing, a moment on a clock, the next entry of a model stream.
#include <asio/awaitable.hpp>

#include <memory>
#include <optional>

#include "base/async/cancellation.h"
#include "base/clock.h"
#include "router/chat_stream.h"

namespace corvane::core::wait {

// Ends once `token` is cancelled (at once if it is), or when the wait itself is cancelled.
asio::awaitable<void> token_fired(async::CancellationToken token);

// Ends once `clock` reaches `at`, or when the wait itself is cancelled.
asio::awaitable<void> clock_reached(std::shared_ptr<Clock> clock, Clock::steady_time at);

// Stores the stream's next entry in `*out` (an inner none: the stream is over); `*out` stays empty when
// the wait is cancelled first. `stream` and `out` must outlive the wait.
asio::awaitable<void> next_entry(router::ChatStream* stream,
                                 std::optional<std::optional<router::ChatStreamEntry>>* out);

}  // namespace corvane::core::wait
