#include "core/waits.h"

#include <utility>

#include "base/async/sleep.h"

namespace corvane::core::wait {

asio::awaitable<void> token_fired(async::CancellationToken token) {
  auto op = token.cancelled();
  (void)co_await std::move(op);
}

asio::awaitable<void> clock_reached(std::shared_ptr<Clock> clock, Clock::steady_time at) {
  auto op = async::sleep_until(std::move(clock), at);
  (void)co_await std::move(op);
}

asio::awaitable<void> next_entry(router::ChatStream* stream,
                                 std::optional<std::optional<router::ChatStreamEntry>>* out) {
  auto op = stream->next();
  out->emplace(co_await std::move(op));
}

}  // namespace corvane::core::wait
