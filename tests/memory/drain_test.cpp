// Final-pass drains on a real memory.db: how many drafts open a drain and which it reserves, one drain in
// flight per scope (also under racing threads), reading a drain's drafts back, and the two aborts.
#include "memory/drain.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/clock.h"
#include "drafts_fixture.h"
#include "memory/claims.h"
#include "memory/memory_store.h"

namespace drain_test {

using namespace memory_test;
using corvane::ManualClock;
using corvane::memory::DrainLock;
using corvane::memory::PendingDraft;
namespace final_pass = corvane::memory::final_pass;

class DrainTest : public DraftsTest {
 protected:
  std::optional<DrainLock> open(std::string_view scope = "project:p") {
    auto lock = final_pass::open_drain(*store_, scope, "final-1", clock);
    EXPECT_TRUE(lock.has_value()) << lock.error().message();
    return lock ? *lock : std::nullopt;
  }
  std::vector<std::string> reserved_by(std::string_view drain_id) {
    return column("SELECT draft_id FROM consolidation_drafts WHERE drain_id = '" + std::string(drain_id) +
                  "' ORDER BY produced_at");
  }
  ManualClock clock;
};

TEST_F(DrainTest, TenWaitingDraftsOpenADrainAndNineDoNot) {
  add_pending(9);
  EXPECT_EQ(open(), std::nullopt);
  EXPECT_EQ(number("SELECT COUNT(*) FROM drain_locks"), 0);
  EXPECT_EQ(number("SELECT COUNT(*) FROM consolidation_drafts WHERE drain_id IS NOT NULL"), 0);

  add_draft({.id = "d9", .produced_at = 10});
  const auto lock = open();
  ASSERT_TRUE(lock);
  EXPECT_EQ(lock->project_scope, "project:p");
  EXPECT_EQ(lock->consolidator_session, "final-1");
  auto id = corvane::Uuid::parse(lock->drain_id);
  ASSERT_TRUE(id) << lock->drain_id;
  EXPECT_EQ(id->to_string(), lock->drain_id);  // hyphenated lower case
  EXPECT_EQ(id->bytes[6] >> 4, 7);
  EXPECT_EQ(text("SELECT state || ' ' || consolidator_session || ' ' || claimed_at FROM drain_locks"),
            "finalizing final-1 " + std::to_string(clock.now_micros()));
  EXPECT_EQ(reserved_by(lock->drain_id).size(), 10u);
}

TEST_F(DrainTest, ReservesTheFiftyOldestThenTheNextFiftyOnceDone) {
  // Inserted newest first, so only produced_at can put them in order.
  for (int i = 119; i >= 0; --i) add_draft({.id = "d" + std::to_string(i), .produced_at = 1000 + i});
  const auto first = open();
  ASSERT_TRUE(first);
  const auto taken = reserved_by(first->drain_id);
  ASSERT_EQ(taken.size(), 50u);
  EXPECT_EQ(taken.front(), "d0");
  EXPECT_EQ(taken.back(), "d49");
  EXPECT_EQ(*store_->pending_draft_count("project:p"), 70);

  EXPECT_EQ(open(), std::nullopt) << "a second drain while the first is finalizing";
  EXPECT_EQ(number("SELECT COUNT(*) FROM drain_locks"), 1);
  EXPECT_EQ(*store_->pending_draft_count("project:p"), 70);

  exec("UPDATE drain_locks SET state = 'done'");
  const auto second = open();
  ASSERT_TRUE(second);
  const auto next = reserved_by(second->drain_id);
  ASSERT_EQ(next.size(), 50u);
  EXPECT_EQ(next.front(), "d50");
  EXPECT_EQ(next.back(), "d99");
}

TEST_F(DrainTest, OtherScopesSettledAndReservedDraftsAreNeverCountedOrTaken) {
  add_pending(9);
  add_pending(20, "o", "project:other");
  add_draft({.id = "kept", .state = "kept"});
  add_draft({.id = "merged", .state = "merged"});
  add_draft({.id = "elsewhere", .drain_id = "old-drain"});
  EXPECT_EQ(*store_->pending_draft_count("project:p"), 9);
  EXPECT_EQ(open(), std::nullopt);

  // With the lock taken directly (the count is the caller's check), still only the scope's waiting ones.
  ASSERT_TRUE(store_->take_drain_lock("drain-x", "project:p", "final-1", 5));
  EXPECT_EQ(reserved_by("drain-x").size(), 9u);
  EXPECT_EQ(column("SELECT draft_id || ' ' || state || ' ' || IFNULL(drain_id, 'NULL') FROM consolidation_drafts "
                   "WHERE draft_id IN ('kept', 'merged', 'elsewhere', 'o0') ORDER BY draft_id"),
            (std::vector<std::string>{"elsewhere pending old-drain", "kept kept NULL", "merged merged NULL",
                                      "o0 pending NULL"}));
}

TEST_F(DrainTest, ASecondLockOfTheScopeFailsOnTheIndexAndReservesNothing) {
  add_pending(3);
  ASSERT_TRUE(store_->take_drain_lock("a", "project:p", "final-1", 1));
  exec("UPDATE consolidation_drafts SET drain_id = NULL");
  auto again = store_->take_drain_lock("b", "project:p", "final-2", 2);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(),
            "sqlite: UNIQUE constraint failed: drain_locks.project_scope (code 2067)");
  auto reused = store_->take_drain_lock("a", "project:q", "final-2", 2);
  ASSERT_FALSE(reused);
  EXPECT_EQ(reused.error().message(), "sqlite: UNIQUE constraint failed: drain_locks.drain_id (code 1555)");
  EXPECT_EQ(number("SELECT COUNT(*) FROM consolidation_drafts WHERE drain_id IS NOT NULL"), 0);
  EXPECT_EQ(number("SELECT COUNT(*) FROM drain_locks"), 1);
}

TEST_F(DrainTest, EightThreadsRacingForOneScopeGetOneDrain) {
  add_pending(30);
  std::atomic<int> opened = 0, none = 0, failed = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      auto lock = final_pass::open_drain(*store_, "project:p", "final-1", clock);
      if (!lock) {
        ++failed;
      } else if (*lock) {
        ++opened;
      } else {
        ++none;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(opened, 1);
  EXPECT_EQ(none, 7);
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(number("SELECT COUNT(*) FROM drain_locks WHERE state = 'finalizing'"), 1);
  EXPECT_EQ(number("SELECT COUNT(DISTINCT drain_id) FROM consolidation_drafts"), 1);
  EXPECT_EQ(number("SELECT COUNT(*) FROM consolidation_drafts WHERE drain_id IS NOT NULL"), 30);
}

TEST_F(DrainTest, DrainDraftsReadsPendingOnesOldestFirst) {
  add_lock("dr", "finalizing");
  add_draft({.id = "late", .produced_at = 9, .drain_id = "dr", .covers = "[7,8]"});
  add_draft({.id = "early", .produced_at = 2, .drain_id = "dr", .covers = "[]", .confidence = "1"});
  add_draft({.id = "settled", .produced_at = 1, .state = "kept", .drain_id = "dr"});
  add_draft({.id = "other", .produced_at = 1, .drain_id = "dr2"});
  auto drafts = store_->drain_drafts("dr");
  ASSERT_TRUE(drafts) << drafts.error().message();
  const std::vector<PendingDraft> want{
      {"early", "fact", "project:p", "draft early", 1.0, {}},
      {"late", "fact", "project:p", "draft late", 0.5, {7, 8}},
  };
  EXPECT_EQ(*drafts, want);
  EXPECT_EQ(store_->drain_drafts("no-such-drain").value(), std::vector<PendingDraft>{});
}

TEST_F(DrainTest, AStoredIdListThatIsNotJsonFailsTheWholeLoad) {
  add_draft({.id = "good", .produced_at = 1, .drain_id = "dr", .covers = "[7,8]"});
  add_draft({.id = "bad", .produced_at = 2, .drain_id = "dr", .covers = "x"});
  auto drafts = store_->drain_drafts("dr");
  ASSERT_FALSE(drafts);
  auto decoder = corvane::memory::claims::read_stored_short_ids("x");
  ASSERT_FALSE(decoder);
  EXPECT_EQ(drafts.error().message(), "sqlite: " + decoder.error().message() + " (code 1)");
  EXPECT_TRUE(drafts.error().message().starts_with("sqlite: expected value")) << drafts.error().message();
}

TEST_F(DrainTest, AbortDrainReleasesOnlyPendingDraftsAndIsSafeToRepeat) {
  add_lock("dr", "finalizing");
  add_draft({.id = "waiting", .drain_id = "dr"});
  add_draft({.id = "merged", .state = "merged", .drain_id = "dr"});
  ASSERT_TRUE(store_->abort_drain(50, "dr"));
  EXPECT_EQ(text("SELECT state || ' ' || finished_at FROM drain_locks"), "aborted 50");
  EXPECT_EQ(column("SELECT draft_id || ' ' || state || ' ' || IFNULL(drain_id, 'NULL') FROM consolidation_drafts "
                   "ORDER BY draft_id"),
            (std::vector<std::string>{"merged merged dr", "waiting pending NULL"}));

  // Retried after success: the lock is no longer finalizing, so nothing moves, not even a draft that a
  // later drain has reserved since.
  exec("UPDATE consolidation_drafts SET drain_id = 'dr' WHERE draft_id = 'waiting'");
  ASSERT_TRUE(store_->abort_drain(60, "dr"));
  EXPECT_EQ(text("SELECT state || ' ' || finished_at FROM drain_locks"), "aborted 50");
  EXPECT_EQ(text("SELECT IFNULL(drain_id, 'NULL') FROM consolidation_drafts WHERE draft_id = 'waiting'"), "dr");
}

TEST_F(DrainTest, AbortOfADoneOrUnknownLockChangesNothing) {
  add_lock("done", "done");
  add_draft({.id = "d", .drain_id = "done"});
  ASSERT_TRUE(store_->abort_drain(50, "done"));
  ASSERT_TRUE(store_->abort_drain(50, "unknown"));
  EXPECT_EQ(text("SELECT state || ' ' || IFNULL(finished_at, 'NULL') FROM drain_locks"), "done NULL");
  EXPECT_EQ(text("SELECT drain_id FROM consolidation_drafts"), "done");
}

TEST_F(DrainTest, BootRecoveryReturnsEveryDraftOfFinalizingDrainsToPending) {
  EXPECT_EQ(store_->abort_finalizing_drains(10).value(), 0);
  add_lock("a", "finalizing", "project:a");
  add_lock("b", "finalizing", "project:b");
  add_lock("c", "done", "project:c");
  add_draft({.id = "a1", .project_scope = "project:a", .state = "merged", .drain_id = "a"});
  add_draft({.id = "a2", .project_scope = "project:a", .state = "discarded", .drain_id = "a"});
  add_draft({.id = "b1", .project_scope = "project:b", .drain_id = "b"});
  add_draft({.id = "c1", .project_scope = "project:c", .state = "kept", .drain_id = "c"});
  EXPECT_EQ(store_->abort_finalizing_drains(70).value(), 2);
  EXPECT_EQ(column("SELECT drain_id || ' ' || state || ' ' || IFNULL(finished_at, 'NULL') FROM drain_locks "
                   "ORDER BY drain_id"),
            (std::vector<std::string>{"a aborted 70", "b aborted 70", "c done NULL"}));
  EXPECT_EQ(column("SELECT draft_id || ' ' || state || ' ' || IFNULL(drain_id, 'NULL') FROM consolidation_drafts "
                   "ORDER BY draft_id"),
            (std::vector<std::string>{"a1 pending NULL", "a2 pending NULL", "b1 pending NULL", "c1 kept c"}));
}

TEST_F(DrainTest, ConsolidatedDrainIdsListsFinishedDrains) {
  EXPECT_EQ(store_->consolidated_drain_ids().value(), std::vector<std::string>{});
  add_lock("x", "done");
  exec("INSERT INTO consolidations VALUES ('x', 3, 2, 1, 'memory_archive/x.jsonl.gz', 9)");
  EXPECT_EQ(store_->consolidated_drain_ids().value(), std::vector<std::string>{"x"});
}

TEST_F(DrainTest, CollectIdSetCollapsesRepeats) {
  auto w = store_->lock_writer();
  auto s = w.connection().prepare("SELECT 5 UNION ALL SELECT 5 UNION ALL SELECT 9");
  ASSERT_TRUE(s);
  auto set = final_pass::load::collect_id_set(*s);
  ASSERT_TRUE(set);
  EXPECT_EQ(*set, (corvane::memory::IdSet{5, 9}));
  auto t = w.connection().prepare("SELECT 5 UNION ALL SELECT 'x'");
  ASSERT_TRUE(t);
  EXPECT_FALSE(final_pass::load::collect_id_set(*t));
}

}  // namespace drain_test
