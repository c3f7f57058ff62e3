#include "memory/session_drain.h"

#include <gtest/gtest.h>

#include "claims_fixture.h"
#include "memory/schema.h"
#include "session_log_fixture.h"

namespace session_drain_test {

using namespace corvane;
using namespace corvane::memory;
using namespace memory_test;

constexpr std::string_view kLog = "s1";

class SessionDrainTest : public ClaimsTest {
 protected:
  std::expected<DrainOutcome, MemoryError> drain() {
    return session_drain::project_into_short_tier(store_, "project:p", CompactString("s1"), kLog, log_.records(),
                                                  clock_);
  }
  std::int64_t count(std::string_view table, std::string_view where = "1") {
    return number("SELECT COUNT(*) FROM " + std::string(table) + " WHERE " + std::string(where));
  }
  // The projected row of the log's event at `seq`, as the cache keys it.
  ProjectedRow row_of(std::int64_t seq, std::string content) {
    ProjectedRow r;
    r.source_event_seq = seq;
    r.source_event_log = CompactString(kLog);
    r.session_id = "s1";
    r.content = std::move(content);
    return r;
  }

  SessionLog log_;
  ManualClock clock_;
};

TEST_F(SessionDrainTest, ALogWithoutMemorableEventsStillAgesAndQueuesTheSessionsRows) {
  add_short(1, "s1", std::nullopt);
  add_short(2, "s1", 1);
  add_short(3, "s2", std::nullopt);
  log_.put(1, ev::EventPayload{ev::payload::LlmCallStarted{}});
  log_.put(2, ev::EventPayload{ev::payload::LlmCallCompleted{}});
  log_.put(3, ev::EventPayload{ev::payload::CallCostResolved{}});

  auto out = drain();
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_EQ(count("entries"), 3);
  EXPECT_EQ(count("entries", "session_id = 's1' AND max_aged = 1"), 2);
  EXPECT_EQ(count("entries", "session_id = 's2' AND max_aged = 0"), 1);
  EXPECT_EQ(ranges("s1"), (std::vector<std::string>{"1..2 queued"}));
  ASSERT_EQ(out->new_claim_ids.size(), 1u);
  EXPECT_EQ(out->queued_claim_ids, out->new_claim_ids);
  EXPECT_EQ(text("SELECT coalesce(origin_compaction_seq, 'null') || '|' || created_at FROM consolidation_claims"),
            "null|" + std::to_string(clock_.now_micros()));
}

TEST_F(SessionDrainTest, DrainingTwiceDoublesNothing) {
  add_claim("c-old", 1, 1, "queued", "s1", "project:p", 0);
  add_short(1, "s1", std::nullopt);
  log_.put(1, operator_prompt(std::string(120'004, 'a')), "oru-1");
  log_.put(2, ev::EventPayload{ev::payload::AgentMessage{bus("question")}});
  log_.put(3, ev::EventPayload{ev::payload::OutboundSend{bus("answer", 2)}});
  log_.put(4, assistant_text("said"));

  auto first = drain();
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_EQ(count("entries", "tier = 'short' AND session_id = 's1'"), 6);
  EXPECT_EQ(count("entries", "max_aged = 1"), 6);
  EXPECT_EQ(count("entries", "embed_call_id = 'moved' AND embedding_present = 0"), 5);
  EXPECT_EQ(count("entry_relations"), 2);
  EXPECT_EQ(count("entry_relations", "relation = 'chunk_of'"), 1);
  EXPECT_EQ(text("SELECT prompt_source || '|' || actor_role FROM entries WHERE chunk_ordinal = 1"),
            "operator:desktop|operator");
  ASSERT_EQ(first->new_claim_ids.size(), 1u);
  EXPECT_EQ(first->queued_claim_ids, (std::vector<CompactString>{"c-old", first->new_claim_ids[0]}));

  auto second = drain();
  ASSERT_TRUE(second.has_value()) << second.error().message();
  EXPECT_EQ(count("entries"), 6);
  EXPECT_EQ(count("entry_relations"), 2);
  EXPECT_TRUE(second->new_claim_ids.empty());
  EXPECT_EQ(second->queued_claim_ids, first->queued_claim_ids);
  EXPECT_EQ(count("consolidation_claims"), 2);
}

TEST_F(SessionDrainTest, ACachedVectorIsUsedOnlyForTheExactContent) {
  log_.put(1, assistant_text("exact text"));
  log_.put(2, assistant_text("changed text"));
  log_.put(3, assistant_text("never staged"));
  const std::vector<ProjectedRow> staged{row_of(1, "exact text"), row_of(2, "changed texT")};
  const std::vector<std::optional<ShortVector>> vectors{ShortVector(EMBEDDING_DIM, 7), ShortVector(EMBEDDING_DIM, 8)};
  const std::vector<std::string> calls{"emb-1", "emb-2"};
  ASSERT_TRUE(store_->stage_short_temps(staged, vectors, calls).has_value());
  exec("INSERT INTO short_temp(source_event_log, source_event_seq, session_id, content_hash, embed_call_id, created_at)"
       " VALUES ('s1', 9, 's1', randomblob(32), 'e', 1)");

  auto out = drain();
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_EQ(text("SELECT group_concat(source_event_seq || ':' || embedding_present, ',') FROM "
                 "(SELECT * FROM entries ORDER BY source_event_seq)"),
            "1:1,2:0,3:0");
  EXPECT_EQ(count("vec_index"), 1);
  EXPECT_EQ(number("SELECT rowid FROM vec_index"), number("SELECT id FROM entries WHERE source_event_seq = 1"));
  // The drained seqs' cache rows are gone; another seq's stays for its own owner.
  EXPECT_EQ(text("SELECT group_concat(source_event_seq) FROM short_temp"), "9");
}

TEST_F(SessionDrainTest, AFailedCommitWritesNothing) {
  add_short(1, "s1", std::nullopt);
  log_.put(1, assistant_text("doomed"));
  exec("CREATE TRIGGER refuse_short BEFORE INSERT ON entries BEGIN SELECT RAISE(ABORT, 'refused by test'); END");

  auto out = drain();
  ASSERT_FALSE(out.has_value());
  EXPECT_TRUE(out.error().is(MemoryError::Kind::Consolidator));
  EXPECT_TRUE(out.error().message().starts_with("consolidator: sqlite: refused by test")) << out.error().message();
  EXPECT_EQ(count("entries"), 1);
  EXPECT_EQ(count("entries", "max_aged = 1"), 0);
  EXPECT_EQ(count("consolidation_claims"), 0);
}

TEST_F(SessionDrainTest, ACacheLookupFailurePassesUnchanged) {
  log_.put(1, assistant_text("t"));
  exec("DROP TABLE short_temp");
  auto out = drain();
  ASSERT_FALSE(out.has_value());
  EXPECT_TRUE(out.error().is(MemoryError::Kind::Sqlite));
  EXPECT_EQ(out.error().message(), "sqlite: no such table: short_temp (code 1)");
  EXPECT_EQ(count("entries"), 0);
}

}  // namespace session_drain_test
