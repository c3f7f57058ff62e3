// The claim heartbeat on the blocking pool: held, lapsed, an unreachable store and a failing task, each
// with the text the pre-consolidator's run ends with.
#include "memory/claim_heartbeat.h"

#include <gtest/gtest.h>

#include <future>
#include <stdexcept>

#include "base/async/runtime.h"
#include "claims_fixture.h"

namespace claim_heartbeat_test {

using namespace memory_test;
using corvane::memory::ClaimHeartbeat;
using Beat = std::expected<void, std::string>;

Beat beat_once(corvane::async::Runtime& rt, const ClaimHeartbeat& beat) {
  std::promise<Beat> done;
  auto result = done.get_future();
  corvane::async::spawn(rt.executor(), "heartbeat_test", [&done, beat]() -> asio::awaitable<void> {
    auto op = beat();
    done.set_value(co_await std::move(op));
  });
  return result.get();
}

class BrokenClock final : public corvane::Clock {
 public:
  system_time now_system() const override { throw std::runtime_error("clock unreadable"); }
  steady_time now_steady() const override { return {}; }
};

class HeartbeatTest : public ClaimsTest {
 protected:
  void SetUp() override {
    ClaimsTest::SetUp();
    add_shorts(1, 3);
    ASSERT_TRUE(store_->queue_compaction_claims("s1", std::nullopt, "project:p", 1, 1));
    auto taken = store_->take_next_claim("project:p", "consolidator:project:p:w1", 2);
    ASSERT_TRUE(taken && *taken);
    claim_id = (*taken)->claim_id;
  }
  std::string claim_id;
  std::shared_ptr<corvane::ManualClock> clock = std::make_shared<corvane::ManualClock>();
  corvane::async::Runtime rt;
};

TEST_F(HeartbeatTest, HeldThenLapsedThenUnreachable) {
  const ClaimHeartbeat beat(store_, claim_id, "consolidator:project:p:w1", clock);
  auto held = beat_once(rt, beat);
  ASSERT_TRUE(held) << held.error();
  EXPECT_EQ(number("SELECT claimed_at FROM consolidation_claims"), clock->now_micros());

  ASSERT_TRUE(store_->fail_claim(claim_id, "consolidator:project:p:w1", 3));
  auto lapsed = beat_once(rt, beat);
  ASSERT_FALSE(lapsed);
  EXPECT_EQ(lapsed.error(), "claim `" + claim_id +
                                "` is no longer held by `consolidator:project:p:w1` \u2014 it lapsed and was re-claimed");

  exec("DROP TABLE consolidation_claims");
  auto unreachable = beat_once(rt, beat);
  ASSERT_FALSE(unreachable);
  EXPECT_EQ(unreachable.error(),
            "claim heartbeat could not reach the store: sqlite: no such table: consolidation_claims (code 1)");
}

TEST_F(HeartbeatTest, AFailingTaskIsNotAStoreFailure) {
  const ClaimHeartbeat beat(store_, claim_id, "consolidator:project:p:w1", std::make_shared<BrokenClock>());
  auto failed = beat_once(rt, beat);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "claim heartbeat task failed: clock unreadable");
  EXPECT_EQ(number("SELECT claimed_at FROM consolidation_claims"), 2);
}

}  // namespace claim_heartbeat_test
