// Consolidation claims on a real memory.db: queueing and its split, the per-scope take limit, heartbeats,
// batches, finishing and failing, and what a holder that lost its claim can no longer do.
#include "memory/claims.h"

#include <gtest/gtest.h>

#include "base/hash.h"
#include "claims_fixture.h"
#include "memory/memory_store.h"

namespace claims_test {

using namespace memory_test;
using corvane::memory::ClaimRange;
using corvane::memory::ClaimRecord;
using corvane::memory::PreMemoryDraft;
using Ids = std::vector<std::int64_t>;
namespace claims = corvane::memory::claims;

TEST(SplitIntoRanges, CutsAtTwentyIdsAndAroundLiveRanges) {
  Ids forty_five;
  for (std::int64_t i = 1; i <= 45; ++i) forty_five.push_back(i);
  struct Case {
    const char* name;
    Ids eligible;
    std::vector<ClaimRange> live;
    std::vector<ClaimRange> want;
  } cases[] = {
      {"no ids give no ranges", {}, {}, {}},
      {"45 ids give 20, 20 and 5", forty_five, {}, {{1, 20}, {21, 40}, {41, 45}}},
      {"a live range between two ids cuts", {1, 5}, {{2, 4}}, {{1, 1}, {5, 5}}},
      {"a live range beyond both does not", {1, 5}, {{7, 9}}, {{1, 5}}},
      {"a live range 10..12 splits 5, 6, 15", {5, 6, 15}, {{10, 12}}, {{5, 6}, {15, 15}}},
      {"a live range before the first id does not", {5, 6}, {{1, 3}}, {{5, 6}}},
      // Overlapping the open range is not lying between: only a range wholly inside the gap cuts.
      {"a live range reaching into the gap's end does not", {1, 5}, {{3, 5}}, {{1, 5}}},
      {"a live range starting at the last id does not", {1, 5}, {{1, 3}}, {{1, 5}}},
      {"every gap with a live range cuts", {1, 3, 5, 7}, {{2, 2}, {6, 6}}, {{1, 1}, {3, 5}, {7, 7}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(claims::split_into_ranges(c.eligible, c.live), c.want) << c.name;
  }
}

TEST(StoredShortIds, RoundTripAndRefusals) {
  EXPECT_EQ(claims::stored_short_ids(Ids{12, 13, 20}), "[12,13,20]");
  EXPECT_EQ(claims::stored_short_ids(Ids{}), "[]");
  auto ids = claims::read_stored_short_ids("[12,13,20]");
  ASSERT_TRUE(ids);
  EXPECT_EQ(*ids, (Ids{12, 13, 20}));
  EXPECT_EQ(*claims::read_stored_short_ids("[-1]"), Ids{-1});
  for (const char* bad : {"12,13", "[1.0]", "[\"1\"]", "{}", "[9223372036854775808]", ""}) {
    EXPECT_FALSE(claims::read_stored_short_ids(bad)) << bad;
  }
}

TEST(WorkerId, NamesTheScopeAndAFreshVersion7Uuid) {
  const std::string a = claims::worker_id("project:p");
  const std::string b = claims::worker_id("project:p");
  ASSERT_TRUE(a.starts_with("consolidator:project:p:"));
  const std::string uuid = a.substr(std::string("consolidator:project:p:").size());
  ASSERT_EQ(uuid.size(), 36u);
  EXPECT_EQ(uuid[14], '7');
  EXPECT_NE(a, b);
}

TEST_F(ClaimsTest, QueueingFortyFiveRowsGivesThreeClaims) {
  add_shorts(1, 45);
  add_shorts(46, 47, "s2");  // another session's rows stay out
  auto ids = store_->queue_compaction_claims("s1", std::nullopt, "project:p", 40, 1000);
  ASSERT_TRUE(ids) << ids.error().message();
  ASSERT_EQ(ids->size(), 3u);
  EXPECT_EQ(ranges(), (std::vector<std::string>{"1..20 queued", "21..40 queued", "41..45 queued"}));
  EXPECT_EQ(number("SELECT COUNT(*) FROM consolidation_claims WHERE origin_compaction_seq = 40 AND created_at = 1000 "
                   "AND failures = 0 AND worker_id IS NULL AND project_scope = 'project:p'"),
            3);
  auto again = store_->claims_for_compaction("project:p", 40);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->size(), 3u);
  EXPECT_TRUE(store_->claims_for_compaction("project:other", 40)->empty());
  // Everything is covered now: queueing again adds nothing.
  auto none = store_->queue_compaction_claims("s1", std::nullopt, "project:p", 41, 1001);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST_F(ClaimsTest, QueueingLeavesLiveClaimsAloneAndSplitsAroundThem) {
  for (std::int64_t id : {5, 6, 10, 11, 12, 15}) add_short(id);
  add_claim("live", 10, 12, "claimed");
  add_claim("over", 5, 6, "done");  // finished claims block nothing
  ASSERT_TRUE(store_->queue_compaction_claims("s1", std::nullopt, "project:p", std::nullopt, 7));
  EXPECT_EQ(ranges(), (std::vector<std::string>{"5..6 done", "5..6 queued", "10..12 claimed", "15..15 queued"}));
  EXPECT_EQ(number("SELECT COUNT(*) FROM consolidation_claims WHERE origin_compaction_seq IS NULL"), 4);
}

TEST_F(ClaimsTest, BornBeforeQueuesOnlyRowsBornEarlier) {
  add_short(1, "s1", 3);
  add_short(2, "s1", 4);
  add_short(3, "s1", std::nullopt);
  add_short(4, "s1", 3, "kept");
  add_short(5, "s1", 3, "unprocessed", 0);
  ASSERT_TRUE(store_->queue_compaction_claims("s1", 4, "project:p", 9, 1));
  EXPECT_EQ(ranges(), std::vector<std::string>{"1..1 queued"});
}

TEST_F(ClaimsTest, TakeStopsAtTenClaimedPerScopeOldestFirst) {
  for (int i = 0; i < 9; ++i) add_claim("c" + std::to_string(i), 100 + i, 100 + i, "claimed");
  add_claim("newer", 1, 1, "queued", "s1", "project:p", 20);
  add_claim("older", 2, 2, "queued", "s1", "project:p", 10);
  add_claim("elsewhere", 3, 3, "queued", "s2", "project:q", 5);

  auto first = store_->take_next_claim("project:p", "w1", 500);
  ASSERT_TRUE(first && *first) << "nine claimed: one more may be taken";
  EXPECT_EQ((*first)->claim_id, "older");
  EXPECT_EQ(text("SELECT worker_id || ' ' || claimed_at || ' ' || state FROM consolidation_claims WHERE claim_id = "
                 "'older'"),
            "w1 500 claimed");

  auto second = store_->take_next_claim("project:p", "w2", 501);
  ASSERT_TRUE(second);
  EXPECT_FALSE(*second) << "ten claimed: nothing although one is queued";
  EXPECT_EQ(text("SELECT state FROM consolidation_claims WHERE claim_id = 'newer'"), "queued");

  auto other = store_->take_next_claim("project:q", "w3", 502);
  ASSERT_TRUE(other && *other) << "another scope is unaffected";
  EXPECT_EQ(**other, (ClaimRecord{"elsewhere", "project:q", "s2", 3, 3}));
  auto empty = store_->take_next_claim("project:q", "w3", 503);
  ASSERT_TRUE(empty);
  EXPECT_FALSE(*empty);
}

TEST_F(ClaimsTest, BatchHoldsOnlyTheSessionsUnprocessedActiveShortRows) {
  add_short(1);
  add_short(2, "s1", 0, "kept");
  add_short(3, "s2");
  add_short(4, "s1", 0, "unprocessed", 0);
  add_short(5, "s1", 0, "unprocessed", 1, "long");
  add_short(6);
  exec("UPDATE entries SET prompt_source = 'operator', kind = 'prompt', scope = 'user' WHERE id = 6");
  add_short(7);  // beyond the range
  auto batch = store_->claim_short_batch(ClaimRecord{"c", "project:p", "s1", 1, 6});
  ASSERT_TRUE(batch) << batch.error().message();
  ASSERT_EQ(batch->size(), 2u);
  EXPECT_EQ((*batch)[0], (corvane::memory::ShortBatchRow{1, "row 1", "text", "project:p", std::nullopt}));
  EXPECT_EQ((*batch)[1], (corvane::memory::ShortBatchRow{6, "row 6", "prompt", "user", "operator"}));
}

class HeldClaimTest : public ClaimsTest {
 protected:
  void SetUp() override {
    ClaimsTest::SetUp();
    add_shorts(1, 6);
    ASSERT_TRUE(store_->queue_compaction_claims("s1", std::nullopt, "project:p", 3, 10));
    auto taken = store_->take_next_claim("project:p", "w1", 20);
    ASSERT_TRUE(taken && *taken);
    claim = **taken;
  }
  std::string state() {
    return text("SELECT state || ' ' || failures || ' ' || ifnull(worker_id, '-') || ' ' || ifnull(claimed_at, '-') || "
                "' ' || ifnull(finished_at, '-') FROM consolidation_claims WHERE claim_id = '" + claim.claim_id + "'");
  }
  // A stale reclaim, as the recovery sweep performs it.
  void lapse() {
    exec("UPDATE consolidation_claims SET state = 'queued', worker_id = NULL, claimed_at = NULL WHERE claim_id = '" +
         claim.claim_id + "'");
  }
  ClaimRecord claim;
};

PreMemoryDraft draft(std::string content, Ids covers, std::string scope = "project:p") {
  return PreMemoryDraft{"fact", std::move(scope), std::move(content), 0.75, std::move(covers)};
}

TEST_F(HeldClaimTest, HeartbeatRefreshesOnlyForTheHolder) {
  auto held = store_->heartbeat_claim(claim.claim_id, "w1", 30);
  ASSERT_TRUE(held);
  EXPECT_TRUE(*held);
  EXPECT_EQ(state(), "claimed 0 w1 30 -");
  auto other = store_->heartbeat_claim(claim.claim_id, "w2", 40);
  ASSERT_TRUE(other);
  EXPECT_FALSE(*other);
  lapse();
  EXPECT_FALSE(*store_->heartbeat_claim(claim.claim_id, "w1", 50)) << "queued again, though nobody took it yet";
}

TEST_F(HeldClaimTest, FinishWritesDraftsMarksRowsAndEndsTheClaim) {
  const std::vector<PreMemoryDraft> drafts = {draft("first", {1, 2}), draft("second", {2, 3}, "user")};
  auto done = store_->finish_claim(claim, "w1", drafts, 99, Ids{4, 5, 6, 3});
  ASSERT_TRUE(done) << done.error().message();
  ASSERT_TRUE(*done);
  ASSERT_EQ((*done)->size(), 2u);
  const auto& p = (**done)[1];
  EXPECT_EQ(p.claim_id.view(), claim.claim_id);
  EXPECT_EQ(p.category.view(), "fact");
  EXPECT_EQ(p.scope.view(), "user");
  EXPECT_EQ(p.content_hash, corvane::hash::blake3(std::string_view("second")));
  EXPECT_EQ(text("SELECT group_concat(superseded_short_ids || ' ' || scope || ' ' || state || ' ' || produced_at || "
                 "' ' || confidence, '; ') FROM (SELECT * FROM consolidation_drafts ORDER BY content)"),
            "[1,2] project:p pending 99 0.75; [2,3] user pending 99 0.75");
  EXPECT_EQ(text("SELECT draft_id FROM consolidation_drafts WHERE content = 'second'"), p.draft_id.view());
  // Row 3 is covered and also discarded: covered wins.
  for (std::int64_t id : {1, 2, 3}) EXPECT_EQ(pre_status(id), "kept") << id;
  for (std::int64_t id : {4, 5, 6}) EXPECT_EQ(pre_status(id), "discarded") << id;
  EXPECT_EQ(state(), "done 0 w1 20 99");

  auto again = store_->finish_claim(claim, "w1", drafts, 100, {});
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again) << "a done claim is no longer held";
  EXPECT_EQ(number("SELECT COUNT(*) FROM consolidation_drafts"), 2);
}

TEST_F(HeldClaimTest, FinishWithNoDraftsDiscardsEveryRow) {
  auto done = store_->finish_claim(claim, "w1", {}, 99, Ids{1, 2, 3, 4, 5, 6});
  ASSERT_TRUE(done && *done);
  EXPECT_TRUE((*done)->empty());
  EXPECT_EQ(number("SELECT COUNT(*) FROM entries WHERE pre_status = 'discarded'"), 6);
  EXPECT_EQ(state(), "done 0 w1 20 99");
}

TEST_F(HeldClaimTest, FinishReplacesUndrainedDraftsOfAnEarlierAttempt) {
  exec("INSERT INTO consolidation_drafts(draft_id, claim_id, project_scope, category, scope, content, confidence, "
       "superseded_short_ids, produced_at, drain_id) VALUES ('old', '" + claim.claim_id +
       "', 'project:p', 'fact', 'user', 'old', 0.5, '[1]', 1, NULL), ('drained', '" + claim.claim_id +
       "', 'project:p', 'fact', 'user', 'drained', 0.5, '[1]', 1, 'd1')");
  ASSERT_TRUE(store_->finish_claim(claim, "w1", std::vector{draft("new", {1})}, 99, Ids{2, 3, 4, 5, 6}));
  EXPECT_EQ(text("SELECT group_concat(content, ',') FROM (SELECT content FROM consolidation_drafts ORDER BY content)"),
            "drained,new");
}

TEST_F(HeldClaimTest, AHolderWhoseClaimLapsedChangesNothing) {
  lapse();
  const std::string before = state();
  auto done = store_->finish_claim(claim, "w1", std::vector{draft("x", {1})}, 99, Ids{2, 3, 4, 5, 6});
  ASSERT_TRUE(done);
  EXPECT_FALSE(*done);
  ASSERT_TRUE(store_->fail_claim(claim.claim_id, "w1", 100));
  ASSERT_TRUE(claims::mark_failed(*store_, claim.claim_id, "w1", 101));
  EXPECT_EQ(state(), before);
  EXPECT_EQ(number("SELECT COUNT(*) FROM consolidation_drafts"), 0);
  EXPECT_EQ(number("SELECT COUNT(*) FROM entries WHERE pre_status <> 'unprocessed'"), 0);
  // A lapse is no failure: the claim can be taken again with its count untouched.
  auto retaken = store_->take_next_claim("project:p", "w2", 110);
  ASSERT_TRUE(retaken && *retaken);
  EXPECT_EQ(state(), "claimed 0 w2 110 -");
}

TEST_F(HeldClaimTest, TheThirdFailedAttemptFailsTheClaim) {
  ASSERT_TRUE(store_->fail_claim(claim.claim_id, "w1", 30));
  EXPECT_EQ(state(), "queued 1 - - -");
  ASSERT_TRUE(*store_->take_next_claim("project:p", "w2", 40));
  ASSERT_TRUE(store_->fail_claim(claim.claim_id, "w2", 50));
  EXPECT_EQ(state(), "queued 2 - - -");
  ASSERT_TRUE(*store_->take_next_claim("project:p", "w3", 60));
  ASSERT_TRUE(store_->fail_claim(claim.claim_id, "w3", 70));
  EXPECT_EQ(state(), "failed 3 - - 70");
  auto none = store_->take_next_claim("project:p", "w4", 80);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  // The failed claim's rows are unprocessed and no longer covered: the next queueing takes them up again.
  auto requeued = store_->queue_compaction_claims("s1", std::nullopt, "project:p", std::nullopt, 90);
  ASSERT_TRUE(requeued);
  EXPECT_EQ(requeued->size(), 1u);
  EXPECT_EQ(ranges(), (std::vector<std::string>{"1..6 failed", "1..6 queued"}));
}

TEST_F(HeldClaimTest, AnEmptyBatchFailsTheClaimAtOnceWithItsCountKept) {
  exec("UPDATE consolidation_claims SET failures = 1");
  exec("UPDATE entries SET active = 0");
  auto batch = store_->claim_short_batch(claim);
  ASSERT_TRUE(batch);
  ASSERT_TRUE(batch->empty());
  ASSERT_TRUE(claims::mark_failed(*store_, claim.claim_id, "w1", 30));
  EXPECT_EQ(state(), "failed 1 w1 20 30");
}

TEST_F(HeldClaimTest, AFailedFinishRollsEverythingBack) {
  // The drafts table refuses a scope outside its three forms; the draft before it was already inserted.
  const std::vector<PreMemoryDraft> drafts = {draft("fine", {1}), draft("refused", {2}, "nowhere")};
  auto done = store_->finish_claim(claim, "w1", drafts, 99, Ids{3, 4, 5, 6});
  ASSERT_FALSE(done);
  EXPECT_TRUE(done.error().message().starts_with("sqlite: ")) << done.error().message();
  EXPECT_EQ(state(), "claimed 0 w1 20 -");
  EXPECT_EQ(number("SELECT COUNT(*) FROM consolidation_drafts"), 0);
  EXPECT_EQ(number("SELECT COUNT(*) FROM entries WHERE pre_status <> 'unprocessed'"), 0);
}

TEST_F(ClaimsTest, SetShortPreStatusTouchesOnlyTheSessionsUnprocessedShortRows) {
  add_short(1);
  add_short(2, "s2");
  add_short(3, "s1", 0, "discarded");
  add_short(4, "s1", 0, "unprocessed", 1, "long");
  {
    auto w = store_->lock_writer();
    ASSERT_TRUE(corvane::memory::store::set_short_pre_status(w.connection(), "s1", Ids{1, 2, 3, 4}, "kept"));
    ASSERT_TRUE(corvane::memory::store::set_short_pre_status(w.connection(), "s1", Ids{}, "kept"));
  }
  EXPECT_EQ(pre_status(1), "kept");
  EXPECT_EQ(pre_status(2), "unprocessed");
  EXPECT_EQ(pre_status(3), "discarded");
  EXPECT_EQ(pre_status(4), "unprocessed");
}

TEST_F(ClaimsTest, UnclaimedIdsSkipRowsInsideALiveRangeEvenAcrossGaps) {
  add_short(1);
  add_short(2, "s2");  // a gap of another session's row inside the claim's range
  add_short(3);
  add_short(4);
  add_claim("live", 1, 3, "queued");
  add_claim("gone", 4, 4, "failed");
  auto w = store_->lock_writer();
  auto ids = corvane::memory::store::unclaimed_short_ids(w.connection(), "s1", std::nullopt);
  ASSERT_TRUE(ids);
  EXPECT_EQ(*ids, Ids{4});
  auto live = corvane::memory::store::live_claim_ranges(w.connection(), "s1");
  ASSERT_TRUE(live);
  EXPECT_EQ(*live, (std::vector<ClaimRange>{{1, 3}}));
}

}  // namespace claims_test
