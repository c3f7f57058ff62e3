// Many workers on one project scope at once: takes, heartbeats, finishes, failures and fresh queueing
// interleave, and the store still never has more than ten claims of the scope claimed nor a short row in
// two live claims.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "claims_fixture.h"
#include "memory/claims.h"
#include "memory/memory_store.h"

namespace claims_race_test {

using namespace memory_test;
namespace claims = corvane::memory::claims;

constexpr int kThreads = 16;
constexpr int kSessions = 16;
constexpr int kRowsPerSession = 30;  // two claims each: 20 and 10

// Rows in two live claims at once, read on a pooled reader (a committed snapshot).
std::int64_t doubly_claimed_rows(MemoryStore& store) {
  return store.with_reader([](sqlite::Connection& c) {
    return query_int(c,
                     "SELECT COUNT(*) FROM entries e WHERE (SELECT COUNT(*) FROM consolidation_claims c WHERE "
                     "c.session_id = e.session_id AND c.state IN ('queued', 'claimed') AND e.id BETWEEN "
                     "c.short_id_lo AND c.short_id_hi) > 1");
  });
}

TEST_F(ClaimsTest, SixteenWorkersNeverExceedTheScopeLimitNorShareARow) {
  std::int64_t id = 1;
  for (int s = 0; s < kSessions; ++s) {
    for (int r = 0; r < kRowsPerSession; ++r) add_short(id++, "s" + std::to_string(s));
  }
  // Half the sessions are queued up front; the workers queue the rest while others run.
  for (int s = 0; s < kSessions / 2; ++s) {
    ASSERT_TRUE(store_->queue_compaction_claims("s" + std::to_string(s), std::nullopt, "project:p", 1, 1));
  }

  std::atomic<int> held{0};
  std::atomic<int> most_held{0};
  std::atomic<int> next_session{kSessions / 2};
  std::atomic<int> finished{0};
  std::atomic<bool> fault{false};
  std::atomic<std::int64_t> clock{10};

  auto work = [&](int t) {
    const std::string worker = claims::worker_id("project:p");
    for (int round = 0; !fault; ++round) {
      const int s = next_session.fetch_add(1);
      if (s < kSessions && !store_->queue_compaction_claims("s" + std::to_string(s), std::nullopt, "project:p", 2,
                                                            clock.fetch_add(1))) {
        fault = true;
      }
      auto taken = store_->take_next_claim("project:p", worker, clock.fetch_add(1));
      if (!taken) {
        fault = true;
        break;
      }
      if (!*taken) {
        const auto live = store_->with_reader([](sqlite::Connection& c) {
          return query_int(c, "SELECT COUNT(*) FROM consolidation_claims WHERE state IN ('queued', 'claimed')");
        });
        if (live == 0 && next_session >= kSessions) break;
        std::this_thread::yield();
        continue;
      }
      const int now_held = ++held;
      for (int seen = most_held; now_held > seen && !most_held.compare_exchange_weak(seen, now_held);) {
      }
      const auto claim = **taken;
      auto batch = store_->claim_short_batch(claim);
      auto beat = store_->heartbeat_claim(claim.claim_id, worker, clock.fetch_add(1));
      if (!batch || !beat || !*beat || doubly_claimed_rows(*store_) != 0) fault = true;
      --held;  // before the store lets go, so the store's count never trails this one
      if ((t + round) % 3 == 0) {
        if (!store_->fail_claim(claim.claim_id, worker, clock.fetch_add(1))) fault = true;
      } else {
        std::vector<std::int64_t> ids;
        for (const auto& row : *batch) ids.push_back(row.id);
        auto done = store_->finish_claim(claim, worker, {}, clock.fetch_add(1), ids);
        if (!done || !*done) fault = true;
        ++finished;
      }
    }
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) threads.emplace_back(work, t);
  for (auto& th : threads) th.join();

  ASSERT_FALSE(fault);
  EXPECT_LE(most_held.load(), 10);
  EXPECT_GT(most_held.load(), 1) << "the workers did overlap";
  EXPECT_EQ(doubly_claimed_rows(*store_), 0);
  EXPECT_EQ(number("SELECT COUNT(*) FROM consolidation_claims WHERE state IN ('queued', 'claimed')"), 0);
  EXPECT_EQ(number("SELECT COUNT(*) FROM consolidation_claims WHERE state = 'done'"), finished.load());
  // Every row of a done claim was judged; only rows of failed claims stay unprocessed.
  EXPECT_EQ(number("SELECT COUNT(*) FROM entries e WHERE pre_status = 'unprocessed' AND NOT EXISTS (SELECT 1 FROM "
                   "consolidation_claims c WHERE c.session_id = e.session_id AND c.state = 'failed' AND e.id BETWEEN "
                   "c.short_id_lo AND c.short_id_hi)"),
            0);
}

}  // namespace claims_race_test
