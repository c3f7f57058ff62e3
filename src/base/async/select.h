#pragma once
// Waiting on the first of several of the kit's waits. Each wait stores its own result, so a wait that
// got its value in the same moment as another one ended is not lost: the caller sees every result that
// came, not only the first.
//
//   std::optional<std::expected<void, AsyncError>> stopped;
//   std::optional<std::expected<Job, AsyncError>> job;
//   std::vector<asio::awaitable<void>> ops;
//   ops.push_back(corvane::async::store_result(stop.cancelled(), &stopped));
//   ops.push_back(corvane::async::store_result(jobs.receive_async(), &job));
//   co_await corvane::async::first_of(std::move(ops));
//   if (job && *job) run(**job);                       // taken even when `stop` fired first
#include <asio/awaitable.hpp>

#include <cstddef>
#include <expected>
#include <optional>
#include <utility>
#include <vector>

#include "base/async/error.h"

namespace corvane::async {

// Runs every op side by side on the caller's executor; the first to end cancels the others (through
// their cancellation slots). Returns that first op's index once every op has ended. `ops` must not be
// empty. A cancellation of the caller reaches every op.
asio::awaitable<std::size_t> first_of(std::vector<asio::awaitable<void>> ops);

// Runs every op on the caller's executor with at most `max_in_flight` of them running at once (0 counts
// as 1): each op starts, in list order, as soon as a running one ends. Returns once every op has ended;
// an empty list returns at once. A cancellation of the caller reaches the running ops, and the ops not
// yet started are then still started and see it.
asio::awaitable<void> all_of(std::vector<asio::awaitable<void>> ops, std::size_t max_in_flight);

// Awaits `op` and stores its result in `*out`, which must outlive the wait.
template <class X>
asio::awaitable<void> store_result(asio::awaitable<std::expected<X, AsyncError>> op,
                                   std::optional<std::expected<X, AsyncError>>* out) {
  out->emplace(co_await std::move(op));
}

}  // namespace corvane::async
