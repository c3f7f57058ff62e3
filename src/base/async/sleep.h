#pragma once
// Sleeps and deadlines on the injectable clock. On a ManualClock they fire when the clock is advanced
// to or past their time (no real waiting); on any other clock they use a real steady timer.
//
//   co_await corvane::async::sleep_for(clock, std::chrono::seconds(1));
//   auto permit = co_await corvane::async::with_timeout(clock, 120s, pool.acquire());   // timed_out
//   auto r = co_await (op() || corvane::async::sleep_for(clock, 5s));                   // in .cpp units
#include <asio/awaitable.hpp>
#include <asio/this_coro.hpp>

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <utility>

#include "base/async/error.h"
#include "base/async/select.h"
#include "base/clock.h"

namespace corvane::async {

// Completes once the clock's steady time reaches `at` (at once if it has). Error: `cancelled`.
asio::awaitable<std::expected<void, AsyncError>> sleep_until(std::shared_ptr<Clock> clock, Clock::steady_time at);
asio::awaitable<std::expected<void, AsyncError>> sleep_for(std::shared_ptr<Clock> clock, std::chrono::nanoseconds d);

namespace detail {
// Runs `op` against a sleep until `at`; whichever ends first cancels the other. True when the deadline
// ended first.
asio::awaitable<bool> race_deadline(asio::awaitable<void> op, std::shared_ptr<Clock> clock, Clock::steady_time at);
}  // namespace detail

// Runs one of the kit's waits with a deadline. The wait's own result wins whenever it has one (a value
// obtained at the very moment of the deadline is returned, not dropped); a wait cut short by the
// deadline gives `timed_out`.
template <class X>
asio::awaitable<std::expected<X, AsyncError>> with_deadline(std::shared_ptr<Clock> clock, Clock::steady_time at,
                                                            asio::awaitable<std::expected<X, AsyncError>> op) {
  auto cs = co_await asio::this_coro::cancellation_state;
  if (cs.cancelled() != asio::cancellation_type::none) co_return std::unexpected(AsyncError{AsyncError::Kind::cancelled});
  std::optional<std::expected<X, AsyncError>> out;
  bool expired = co_await detail::race_deadline(store_result<X>(std::move(op), &out), std::move(clock), at);
  if (out && (out->has_value() || out->error().kind != AsyncError::Kind::cancelled || !expired))
    co_return std::move(*out);
  co_return std::unexpected(AsyncError{expired ? AsyncError::Kind::timed_out : AsyncError::Kind::cancelled});
}

template <class X>
asio::awaitable<std::expected<X, AsyncError>> with_timeout(std::shared_ptr<Clock> clock, std::chrono::nanoseconds d,
                                                           asio::awaitable<std::expected<X, AsyncError>> op) {
  auto at = clock->now_steady() + std::chrono::duration_cast<Clock::steady_time::duration>(d);
  return with_deadline<X>(std::move(clock), at, std::move(op));
}

}  // namespace corvane::async
