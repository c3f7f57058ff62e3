#pragma once
// ClaimHeartbeat: keeps one claimed batch alive while its pre-consolidator runs. Made once per claim and
// handed to the run, which awaits it before every model turn; a failure ends the run with the failure's
// text. Copies share nothing mutable, so the run may keep as many as it likes.
//
//   ClaimHeartbeat beat(store, claim.claim_id, worker);
//   if (auto held = co_await beat(); !held) return fail(held.error());
//
// Each call reads the clock and refreshes claimed_at on the blocking pool, and resumes on the caller's
// executor. Its failure texts:
//   not held:      "claim `<id>` is no longer held by `<worker>` — it lapsed and was re-claimed"
//   store failure: "claim heartbeat could not reach the store: <store error>"
//   task failure:  "claim heartbeat task failed: <what the task threw>"
#include <asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <string>

#include "base/clock.h"
#include "memory/memory_store.h"

namespace corvane::memory {

class ClaimHeartbeat {
 public:
  ClaimHeartbeat(MemoryStore::Ptr store, std::string claim_id, std::string worker_id,
                 std::shared_ptr<const Clock> clock = Clock::system());

  asio::awaitable<std::expected<void, std::string>> operator()() const;

  const std::string& claim_id() const { return claim_id_; }
  const std::string& worker_id() const { return worker_id_; }

 private:
  MemoryStore::Ptr store_;
  std::string claim_id_;
  std::string worker_id_;
  std::shared_ptr<const Clock> clock_;
};

}  // namespace corvane::memory
