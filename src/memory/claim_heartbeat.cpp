#include "memory/claim_heartbeat.h"

#include <exception>

#include "base/async/runtime.h"

namespace corvane::memory {

namespace {

using Beat = std::expected<void, std::string>;

std::string not_held(const std::string& claim_id, const std::string& worker_id) {
  return "claim `" + claim_id + "` is no longer held by `" + worker_id + "` \u2014 it lapsed and was re-claimed";
}

// A plain function, not a coroutine: the job is built before any coroutine frame exists (g++ 12 freed
// captures of a job lambda built inside a coroutine from its by-value parameters).
asio::awaitable<Beat> beat_on_pool(MemoryStore::Ptr store, std::string claim_id, std::string worker_id,
                                   std::shared_ptr<const Clock> clock) {
  return async::run_blocking([store = std::move(store), claim_id = std::move(claim_id),
                              worker_id = std::move(worker_id), clock = std::move(clock)]() -> Beat {
    auto held = store->heartbeat_claim(claim_id, worker_id, clock->now_micros());
    if (!held) return std::unexpected("claim heartbeat could not reach the store: " + held.error().message());
    if (!*held) return std::unexpected(not_held(claim_id, worker_id));
    return {};
  });
}

// Waits for the pool job; a job that threw (or was torn down) is the task's failure, not the store's.
asio::awaitable<Beat> awaited(asio::awaitable<Beat> op) {
  std::string failure;
  try {
    co_return co_await std::move(op);
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown exception";
  }
  co_return std::unexpected("claim heartbeat task failed: " + failure);
}

}  // namespace

ClaimHeartbeat::ClaimHeartbeat(MemoryStore::Ptr store, std::string claim_id, std::string worker_id,
                               std::shared_ptr<const Clock> clock)
    : store_(std::move(store)),
      claim_id_(std::move(claim_id)),
      worker_id_(std::move(worker_id)),
      clock_(std::move(clock)) {}

asio::awaitable<Beat> ClaimHeartbeat::operator()() const {
  return awaited(beat_on_pool(store_, claim_id_, worker_id_, clock_));
}

}  // namespace corvane::memory
