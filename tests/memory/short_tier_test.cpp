// The short tier's writes: the batch insert, the embedding cache and the compaction count.
#include <gtest/gtest.h>

#include <thread>

#include "base/hash.h"
#include "claims_fixture.h"
#include "memory/memory_store.h"
#include "memory/projector.h"
#include "memory/schema.h"
#include "memory/short_rows.h"
#include "memory/transaction.h"

namespace short_tier_test {

using namespace corvane;
using namespace corvane::memory;
using memory_test::ClaimsTest;

ProjectedRow row(std::optional<std::int64_t> seq, std::string content, std::uint64_t chunk = 0,
                 std::string_view log = "log-a", std::string_view scope = "project:p") {
  ProjectedRow r;
  r.source_event_seq = seq;
  r.content = std::move(content);
  r.scope = scope;
  r.session_id = "s1";
  r.actor_role = "worker";
  if (seq) r.source_event_log = CompactString(log);
  r.chunk_ordinal = chunk;
  r.created_at = 5;
  r.event_ts = 100 + seq.value_or(0);
  r.kind = ShortRowKind::Text;
  return r;
}

ShortVector vec(std::int8_t fill) { return ShortVector(EMBEDDING_DIM, fill); }

class ShortTierTest : public ClaimsTest {
 protected:
  // insert_short_rows in a transaction of its own, committed when it succeeds.
  std::expected<ShortRowsWritten, MemoryError> insert(const std::vector<ProjectedRow>& rows,
                                                      const std::vector<std::optional<ShortVector>>& vectors,
                                                      const std::vector<ProjectedRelation>& relations = {},
                                                      std::optional<std::string_view> call_id = std::nullopt) {
    auto w = store_->lock_writer();
    auto tx = Transaction::begin(w.connection());
    EXPECT_TRUE(tx.has_value());
    auto out = store::insert_short_rows(w.connection(), rows, vectors, relations, call_id);
    if (out) {
      EXPECT_TRUE(tx->commit().has_value());
    }
    return out;
  }
  std::int64_t count(std::string_view table, std::string_view where = "1") {
    return number("SELECT COUNT(*) FROM " + std::string(table) + " WHERE " + std::string(where));
  }
  std::vector<std::optional<ShortVector>> lookup(std::string_view log, const std::vector<ProjectedRow>& rows) {
    auto out = store_->short_temp_embedding(log, rows);
    EXPECT_TRUE(out.has_value()) << out.error().message();
    return out ? *out : std::vector<std::optional<ShortVector>>{};
  }
  void stage(const std::vector<ProjectedRow>& rows, const std::vector<std::optional<ShortVector>>& vectors,
             const std::vector<std::string>& call_ids) {
    auto staged = store_->stage_short_temps(rows, vectors, call_ids);
    ASSERT_TRUE(staged.has_value()) << staged.error().message();
  }
};

TEST_F(ShortTierTest, InsertingABatchTwiceWritesItOnce) {
  const std::vector<ProjectedRow> rows{row(1, "first"), row(2, "second", 0), row(2, "second, cont.", 1)};
  const std::vector<ProjectedRelation> relations{
      {RowRef{RowRef::Row{2}}, RowRef{RowRef::Row{1}}, "chunk_of", 9},
      {RowRef{RowRef::Event{1}}, RowRef{RowRef::Event{2}}, "replies_to", 9},  // the seq's last row: index 2
      {RowRef{RowRef::Event{2}}, RowRef{RowRef::Row{2}}, "chunk_of", 9},      // itself: dropped
      {RowRef{RowRef::Event{1}}, RowRef{RowRef::Event{40}}, "replies_to", 9},  // outside the batch: dropped
      {RowRef{RowRef::Row{0}}, RowRef{RowRef::Row{7}}, "chunk_of", 9},         // no such index: dropped
  };
  const std::vector<std::optional<ShortVector>> vectors(3);
  auto first = insert(rows, vectors, relations, "call-1");
  ASSERT_TRUE(first.has_value()) << first.error().message();
  ASSERT_EQ(first->ids.size(), 3u);
  ASSERT_EQ(first->payloads.size(), 3u);
  EXPECT_EQ(count("entry_relations"), 2);
  EXPECT_EQ(count("entry_relations", "from_id = " + std::to_string(first->ids[0]) +
                                         " AND to_id = " + std::to_string(first->ids[2]) + " AND relation = 'replies_to'"),
            1);
  EXPECT_EQ(text("SELECT embed_call_id FROM entries WHERE id = " + std::to_string(first->ids[1])), "call-1");

  auto second = insert(rows, vectors, relations, "call-2");
  ASSERT_TRUE(second.has_value()) << second.error().message();
  EXPECT_EQ(second->ids, first->ids);
  EXPECT_TRUE(second->payloads.empty());
  EXPECT_EQ(count("entries"), 3);
  EXPECT_EQ(count("entry_relations"), 2);
  EXPECT_EQ(text("SELECT embed_call_id FROM entries WHERE id = " + std::to_string(first->ids[1])), "call-1");
}

TEST_F(ShortTierTest, OnlyRowsWithAVectorSlotAreWrittenAndOnlyGivenVectorsIndexed) {
  const std::vector<ProjectedRow> rows{row(1, "a"), row(2, "b"), row(3, "c")};
  const std::vector<std::optional<ShortVector>> vectors{vec(3), std::nullopt};
  auto out = insert(rows, vectors);
  ASSERT_TRUE(out.has_value()) << out.error().message();
  ASSERT_EQ(out->ids.size(), 2u);
  EXPECT_EQ(count("entries"), 2);
  EXPECT_EQ(count("entries", "source_event_seq = 1 AND embedding_present = 1 AND tier = 'short'"), 1);
  EXPECT_EQ(count("entries", "source_event_seq = 2 AND embedding_present = 0"), 1);
  EXPECT_EQ(count("vec_index"), 1);
  EXPECT_EQ(number("SELECT rowid FROM vec_index"), out->ids[0]);
}

TEST_F(ShortTierTest, PayloadsAnnounceTheInsertedRows) {
  auto r = row(4, "remember this");
  r.kind = ShortRowKind::ToolCall;
  auto out = insert({r}, {std::nullopt});
  ASSERT_TRUE(out.has_value());
  ASSERT_EQ(out->payloads.size(), 1u);
  const auto& p = out->payloads[0];
  EXPECT_EQ(p.entry_id, out->ids[0]);
  EXPECT_EQ(p.content_hash, hash::blake3("remember this"));
  EXPECT_EQ(p.scope, "project:p");
  EXPECT_EQ(p.kind, "tool_call");
  EXPECT_EQ(p.session_id, "s1");
  EXPECT_EQ(p.source_event_log, std::optional<CompactString>("log-a"));
  EXPECT_EQ(p.source_event_seq, 4);
  EXPECT_EQ(text("SELECT kind || '|' || content || '|' || actor_role || '|' || event_ts FROM entries"),
            "tool_call|remember this|worker|104");
}

TEST_F(ShortTierTest, ARefusedRowWithoutSourceFailsTheBatch) {
  // The scope check refuses the row, and the ignoring insert keeps quiet about it.
  auto out = insert({row(1, "ok"), row(std::nullopt, "bad", 0, "", "nowhere")}, {std::nullopt, std::nullopt});
  ASSERT_FALSE(out.has_value());
  EXPECT_TRUE(out.error().is(MemoryError::Kind::Sqlite));
  EXPECT_NE(out.error().message().find("(code 21)"), std::string::npos) << out.error().message();
  EXPECT_EQ(count("entries"), 0);
}

TEST_F(ShortTierTest, RestagingKeepsTheFirstSessionAndTakesTheRest) {
  stage({row(1, "v1")}, {vec(1)}, {"call-1"});
  auto again = row(1, "v2");
  again.session_id = "s-other";
  stage({again}, {vec(2)}, {"call-2"});
  EXPECT_EQ(count("short_temp"), 1);
  EXPECT_EQ(text("SELECT session_id || '|' || embed_call_id FROM short_temp"), "s1|call-2");
  EXPECT_EQ(lookup("log-a", {row(1, "v2")}), (std::vector<std::optional<ShortVector>>{vec(2)}));
  EXPECT_EQ(lookup("log-a", {row(1, "v1")}), (std::vector<std::optional<ShortVector>>{std::nullopt}));
}

TEST_F(ShortTierTest, CacheLookupsMatchExactlyUnderTheGivenLog) {
  stage({row(1, "one"), row(2, "two"), row(3, "three", 1), row(std::nullopt, "no source")},
        {vec(1), std::nullopt, vec(3), vec(4)}, {"c", "c", "c", "c"});
  EXPECT_EQ(count("short_temp"), 3);
  const auto found = lookup("log-a", {row(1, "one"), row(1, "one!"), row(2, "two"), row(3, "three", 1),
                                      row(3, "three", 0), row(std::nullopt, "no source"), row(1, "one", 0, "log-b")});
  const std::vector<std::optional<ShortVector>> expected{vec(1),       std::nullopt, std::nullopt, vec(3),
                                                         std::nullopt, std::nullopt, vec(1)};
  EXPECT_EQ(found, expected);
  EXPECT_EQ(lookup("log-b", {row(1, "one")}), (std::vector<std::optional<ShortVector>>{std::nullopt}));
}

TEST_F(ShortTierTest, StagingTakesTheListsInStep) {
  stage({row(1, "a"), row(2, "b"), row(3, "c")}, {vec(1), vec(2)}, {"x", "y", "z"});
  EXPECT_EQ(count("short_temp"), 2);
  EXPECT_EQ(count("short_temp", "source_event_seq = 3"), 0);
}

TEST_F(ShortTierTest, DeletesGoByLogAndSeq) {
  stage({row(1, "a", 0), row(1, "a2", 1), row(2, "b"), row(1, "other log", 0, "log-b")}, {vec(1), vec(1), vec(2), vec(1)},
        {"c", "c", "c", "c"});
  const std::vector<std::int64_t> seqs{1};
  ASSERT_TRUE(store_->delete_short_temps("log-a", seqs).has_value());
  EXPECT_EQ(count("short_temp", "source_event_log = 'log-a'"), 1);
  EXPECT_EQ(count("short_temp", "source_event_log = 'log-b'"), 1);

  // An empty list must not wait for the writer: this thread holds it while another deletes nothing.
  auto held = store_->lock_writer();
  std::expected<void, MemoryError> nothing;
  std::thread t([&] { nothing = store_->delete_short_temps("log-a", {}); });
  t.join();
  EXPECT_TRUE(nothing.has_value());
}

TEST_F(ShortTierTest, SweepAndCursors) {
  stage({row(0, "zero"), row(1, "a"), row(5, "e"), row(6, "f")}, {vec(1), vec(1), vec(1), vec(1)}, {"c", "c", "c", "c"});
  // No compaction cursor yet: only seqs at or below 0 go.
  ASSERT_TRUE(store_->gc_short_temps("log-a").has_value());
  EXPECT_EQ(count("short_temp"), 3);
  exec("INSERT INTO compaction_processed_seq(source_event_log, cursor) VALUES ('log-a', 5)");
  ASSERT_TRUE(store_->gc_short_temps("log-a").has_value());
  EXPECT_EQ(text("SELECT group_concat(source_event_seq) FROM short_temp"), "6");

  EXPECT_EQ(store_->short_temp_cursor("log-a"), 0);
  ASSERT_TRUE(store_->advance_short_temp_cursor("log-a", 9).has_value());
  ASSERT_TRUE(store_->advance_short_temp_cursor("log-a", 4).has_value());
  EXPECT_EQ(store_->short_temp_cursor("log-a"), 9);
  EXPECT_EQ(store_->short_temp_cursor("log-b"), 0);
}

TEST_F(ShortTierTest, CompactionsAreCountedOncePerSeqAndStampUnstampedRows) {
  add_short(1, "s1", std::nullopt);
  add_short(2, "s1", std::nullopt);
  add_short(3, "s1", 0);
  add_short(4, "s2", std::nullopt);
  exec("UPDATE entries SET max_aged = 1 WHERE id = 2");
  auto birth = [&](std::int64_t id) {
    return text("SELECT coalesce(birth_compaction, 'null') FROM entries WHERE id = " + std::to_string(id));
  };

  auto first = store_->count_compaction("s1", 40, "project:p", 7);
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_EQ(first->count, 1);
  EXPECT_TRUE(first->counted);
  EXPECT_EQ(birth(1), "1");
  EXPECT_EQ(birth(2), "null");  // max-aged: never stamped
  EXPECT_EQ(birth(3), "0");
  EXPECT_EQ(birth(4), "null");
  EXPECT_EQ(text("SELECT project_scope || '|' || count || '|' || last_counted_compaction_seq || '|' || updated_at "
                 "FROM session_compactions"),
            "project:p|1|40|7");

  add_short(5, "s1", std::nullopt);
  for (std::int64_t seq : {40, 12}) {
    auto again = store_->count_compaction("s1", seq, "project:p", 8);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->count, 1);
    EXPECT_FALSE(again->counted);
  }
  EXPECT_EQ(birth(5), "null");

  auto later = store_->count_compaction("s1", 41, "project:other", 9);
  ASSERT_TRUE(later.has_value());
  EXPECT_EQ(later->count, 2);
  EXPECT_EQ(birth(5), "2");
  EXPECT_EQ(text("SELECT project_scope FROM session_compactions WHERE session_id = 's1'"), "project:p");
}

TEST_F(ShortTierTest, ASessionsFirstCountNeedsAPositiveSeq) {
  add_short(1, "s1", std::nullopt);
  for (std::int64_t seq : {0, -3}) {
    auto r = store_->count_compaction("s1", seq, "project:p", 1);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->count, 0);
    EXPECT_FALSE(r->counted);
  }
  EXPECT_EQ(count("session_compactions"), 0);
  EXPECT_EQ(count("entries", "birth_compaction IS NULL"), 1);
}

}  // namespace short_tier_test
