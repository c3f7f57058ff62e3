#pragma once
// For memory's .cpp units only: one router call raced against its limit on the calls' clock, the
// answer mapped to MemoryError (RecallTimedOut with the stage, or the Router kind). Instantiates the
// deadline kit, so it stays out of public headers.
#include <asio/awaitable.hpp>
#include <asio/this_coro.hpp>

#include <chrono>
#include <expected>
#include <memory>
#include <string_view>
#include <utility>

#include "base/async/sleep.h"
#include "base/clock.h"
#include "memory/memory_error.h"
#include "router/router_error.h"

namespace corvane::memory::detail {

// The deadline kit races waits whose errors are its own: the router's answer rides as the value, unless
// the call failed because the deadline cancelled it. A successful answer is kept whatever happened
// meanwhile, so a call that is ready when the limit passes counts as finished.
template <class T>
asio::awaitable<std::expected<std::expected<T, router::RouterError>, async::AsyncError>> lift_router_answer(
    asio::awaitable<std::expected<T, router::RouterError>> op) {
  std::expected<T, router::RouterError> answer = co_await std::move(op);
  if (!answer) {
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none)
      co_return std::unexpected(async::AsyncError{async::AsyncError::Kind::cancelled});
  }
  co_return answer;
}

// `stage` must be a literal ("embed", "rerank"): the error keeps the view.
template <class T>
asio::awaitable<std::expected<T, MemoryError>> router_call_within(std::shared_ptr<Clock> clock,
                                                                  std::chrono::seconds limit,
                                                                  asio::awaitable<std::expected<T, router::RouterError>> op,
                                                                  std::string_view stage) {
  using Answer = std::expected<T, router::RouterError>;
  auto lifted = lift_router_answer<T>(std::move(op));
  const auto now = clock->now_steady();
  std::expected<Answer, async::AsyncError> outcome =
      std::unexpected(async::AsyncError{async::AsyncError::Kind::cancelled});
  if (Clock::steady_time::max() - now < limit) {
    // A deadline past the clock's range is no deadline.
    outcome = co_await std::move(lifted);
  } else {
    const auto at = now + std::chrono::duration_cast<Clock::steady_time::duration>(limit);
    auto raced = async::with_deadline<Answer>(std::move(clock), at, std::move(lifted));
    outcome = co_await std::move(raced);
  }
  if (!outcome) {
    if (outcome.error().kind == async::AsyncError::Kind::timed_out)
      co_return std::unexpected(MemoryError::RecallTimedOut{stage});
    co_return std::unexpected(MemoryError::BackgroundTask{outcome.error().message()});
  }
  if (!*outcome) co_return std::unexpected(MemoryError(std::move(*outcome).error()));
  co_return std::move(**outcome);
}

}  // namespace corvane::memory::detail
