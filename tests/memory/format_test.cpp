// The rules the memory.db format itself enforces: constraints, cascades, triggers and keys.
#include <gtest/gtest.h>

#include <optional>

#include "memory/schema.h"
#include "store_fixture.h"

namespace format_test {

using namespace memory_test;

struct Entry {
  std::string tier = "short";
  std::optional<std::string> category;
  std::string scope = "user";
  std::string content = "alpha";
  std::optional<std::string> hash;  // 32 bytes, or another length to test the check
  std::optional<std::string> log;
  std::optional<std::int64_t> seq;
  std::int64_t chunk = 0;
  std::int64_t active = 1;
};

Entry long_entry(std::string content, std::string scope = "user") {
  Entry e;
  e.tier = "long";
  e.category = "fact";
  e.scope = std::move(scope);
  e.content = content;
  auto d = corvane::hash::blake3(content);
  e.hash = std::string(d.begin(), d.end());
  return e;
}

sqlite::Result<std::int64_t> insert(sqlite::Connection& c, const Entry& e) {
  auto s = c.prepare(
      "INSERT INTO entries(tier, category, scope, kind, content, content_hash, source_event_log, source_event_seq, "
      "chunk_ordinal, session_id, actor_role, created_at, event_ts, active) "
      "VALUES (?1, ?2, ?3, 'text', ?4, ?5, ?6, ?7, ?8, 'sess', 'role', 1, 1, ?9)");
  if (!s) return std::unexpected(s.error());
  auto text_or_null = [&](int i, const std::optional<std::string>& v) {
    return v ? s->bind_text(i, *v) : s->bind_null(i);
  };
  (void)s->bind_text(1, e.tier);
  (void)text_or_null(2, e.category);
  (void)s->bind_text(3, e.scope);
  (void)s->bind_text(4, e.content);
  if (e.hash) {
    (void)s->bind_blob(5, {reinterpret_cast<const std::uint8_t*>(e.hash->data()), e.hash->size()});
  } else {
    (void)s->bind_null(5);
  }
  (void)text_or_null(6, e.log);
  if (e.seq) (void)s->bind_int64(7, *e.seq); else (void)s->bind_null(7);
  (void)s->bind_int64(8, e.chunk);
  (void)s->bind_int64(9, e.active);
  auto r = s->run_no_rows();
  if (!r) return std::unexpected(r.error());
  return query_int(c, "SELECT last_insert_rowid()");
}

std::string vector_literal(int first) {
  std::string v = "[" + std::to_string(first);
  for (std::size_t i = 1; i < corvane::memory::EMBEDDING_DIM; ++i) v += ",1";
  return v + "]";
}

class MemoryFormat : public ::testing::Test {
 protected:
  void SetUp() override {
    register_vec();
    store_ = open_store(dir_ / "memory.db");
    ASSERT_TRUE(store_);
  }
  corvane::testkit::TempDir dir_;
  MemoryStore::Ptr store_;
};

TEST_F(MemoryFormat, EntryConstraintsRefuseMalformedRows) {
  auto w = store_->lock_writer();
  auto& c = w.connection();
  auto with = [](std::function<void(Entry&)> f, Entry e = Entry{}) {
    f(e);
    return e;
  };
  struct Case {
    const char* name;
    Entry e;
    bool ok;
  } cases[] = {
      {"short raw", with([](Entry& e) { e.category = "raw"; e.content = "a1"; }), true},
      {"short NULL category", with([](Entry& e) { e.content = "a2"; }), true},
      {"short with a long category", with([](Entry& e) { e.category = "fact"; }), false},
      {"long fact with hash", long_entry("b1"), true},
      {"long raw", with([](Entry& e) { e.category = "raw"; }, long_entry("b2")), false},
      {"long NULL category", with([](Entry& e) { e.category.reset(); }, long_entry("b3")), false},
      {"long without hash", with([](Entry& e) { e.hash.reset(); }, long_entry("b4")), false},
      {"hash of 31 bytes", with([](Entry& e) { e.hash = std::string(31, 'h'); }), false},
      {"tier other", with([](Entry& e) { e.tier = "mid"; }), false},
      {"log without seq", with([](Entry& e) { e.log = "log-a"; }), false},
      {"seq without log", with([](Entry& e) { e.seq = 4; }), false},
      {"Project: passes LIKE", with([](Entry& e) { e.scope = "Project:x"; e.content = "c1"; }), true},
      {"role scope", with([](Entry& e) { e.scope = "role:oru"; e.content = "c2"; }), true},
      {"unknown scope", with([](Entry& e) { e.scope = "proj:x"; }), false},
      {"negative chunk", with([](Entry& e) { e.log = "log-a"; e.seq = 1; e.chunk = -1; }), false},
  };
  for (const auto& cs : cases) {
    auto r = insert(c, cs.e);
    EXPECT_EQ(r.has_value(), cs.ok) << cs.name << (r ? "" : ": " + r.error().message());
    if (!r) {
      EXPECT_EQ(r.error().code, sqlite::RC_CONSTRAINT) << cs.name;
    }
  }
}

TEST_F(MemoryFormat, DeduplicationKeysAndTheSecondFinalizingDrain) {
  auto w = store_->lock_writer();
  auto& c = w.connection();
  // Only active long rows are deduplicated per scope and content.
  ASSERT_TRUE(insert(c, long_entry("same")).has_value());
  EXPECT_EQ(insert(c, long_entry("same")).error().extended_code, sqlite::RC_CONSTRAINT_UNIQUE);
  EXPECT_TRUE(insert(c, long_entry("same", "project:p")).has_value());
  exec_ok(c, "UPDATE entries SET active = 0 WHERE scope = 'user' AND content = 'same'");
  EXPECT_TRUE(insert(c, long_entry("same")).has_value());
  Entry s1;
  s1.content = "same";
  EXPECT_TRUE(insert(c, s1).has_value());
  EXPECT_TRUE(insert(c, s1).has_value());

  // One row per projected event chunk.
  Entry chunk;
  chunk.log = "log-a";
  chunk.seq = 9;
  ASSERT_TRUE(insert(c, chunk).has_value());
  EXPECT_EQ(insert(c, chunk).error().extended_code, sqlite::RC_CONSTRAINT_UNIQUE);
  chunk.chunk = 1;
  EXPECT_TRUE(insert(c, chunk).has_value());
  chunk.log = "log-b";
  chunk.chunk = 0;
  EXPECT_TRUE(insert(c, chunk).has_value());

  auto drain = [&](std::string id, std::string state) {
    return c.exec("INSERT INTO drain_locks(drain_id, project_scope, state, consolidator_session, claimed_at) "
                  "VALUES ('" + id + "', 'project:p', '" + state + "', 'cons', 1)");
  };
  ASSERT_TRUE(drain("d1", "done").has_value());
  ASSERT_TRUE(drain("d2", "finalizing").has_value());
  EXPECT_EQ(drain("d3", "finalizing").error().extended_code, sqlite::RC_CONSTRAINT_UNIQUE);
  EXPECT_EQ(drain("d4", "open").error().code, sqlite::RC_CONSTRAINT);

  auto draft = [&](std::string id, std::string scope) {
    return c.exec("INSERT INTO consolidation_drafts(draft_id, claim_id, project_scope, category, scope, content, "
                  "confidence, superseded_short_ids, produced_at) VALUES ('" + id + "', 'c', 'project:p', 'fact', '" +
                  scope + "', 'x', 0.5, '[1]', 1)");
  };
  EXPECT_TRUE(draft("f1", "Role:x").has_value());
  EXPECT_EQ(draft("f2", "team:x").error().code, sqlite::RC_CONSTRAINT);
}

TEST_F(MemoryFormat, DeletingAnEntryClearsItsIndexesAndDependants) {
  auto w = store_->lock_writer();
  auto& c = w.connection();
  Entry a;
  a.content = "zebra crossing";
  Entry b;
  b.content = "yak shaving";
  const std::int64_t ia = insert(c, a).value();
  const std::int64_t ib = insert(c, b).value();
  {
    auto s = c.prepare("INSERT INTO vec_index(rowid, embedding, scope, tier, session_id, event_ts)\n"
                       "VALUES (?1, vec_int8(?2), ?3, ?4, ?5, ?6)");
    ASSERT_TRUE(s.has_value()) << s.error().message();
    for (std::int64_t id : {ia, ib}) {
      const std::string v = vector_literal(static_cast<int>(id));
      (void)s->bind_int64(1, id);
      (void)s->bind_text(2, v);
      (void)s->bind_text(3, "user");
      (void)s->bind_text(4, "short");
      (void)s->bind_text(5, "sess");
      (void)s->bind_int64(6, 1);
      auto r = s->run_no_rows();
      ASSERT_TRUE(r.has_value()) << r.error().message();
      s->reset();
    }
  }
  const std::string ids = std::to_string(ia) + ", " + std::to_string(ib);
  exec_ok(c, "INSERT INTO entry_relations(from_id, to_id, relation, created_at) VALUES (" + ids + ", 'related_to', 1), (" +
                 std::to_string(ib) + ", " + std::to_string(ia) + ", 'replies_to', 1)");
  exec_ok(c, "INSERT INTO injected_facts VALUES ('sess', " + std::to_string(ia) + ", 1), ('sess', " +
                 std::to_string(ib) + ", 1)");
  exec_ok(c, "INSERT INTO entry_audit(entry_id, action, actor, scope, tier, created_at) VALUES (" + std::to_string(ia) +
                 ", 'forget', 'op', 'user', 'short', 1)");
  EXPECT_EQ(c.exec("INSERT INTO entry_relations(from_id, to_id, relation, created_at) VALUES (" + std::to_string(ia) +
                   ", " + std::to_string(ia) + ", 'related_to', 1)")
                .error()
                .code,
            sqlite::RC_CONSTRAINT);

  exec_ok(c, "DELETE FROM entries WHERE id = " + std::to_string(ia));
  EXPECT_EQ(query_int(c, "SELECT count(*) FROM fts WHERE fts MATCH 'zebra'"), 0);
  EXPECT_EQ(query_int(c, "SELECT count(*) FROM fts WHERE fts MATCH 'yak'"), 1);
  EXPECT_EQ(query_int(c, "SELECT group_concat(rowid) FROM vec_index"), ib);
  EXPECT_EQ(query_int(c, "SELECT count(*) FROM entry_relations"), 0);
  EXPECT_EQ(query_int(c, "SELECT group_concat(entry_id) FROM injected_facts"), ib);
  EXPECT_EQ(query_int(c, "SELECT count(*) FROM entry_audit"), 0);

  // A content update re-indexes the row; any other update leaves its postings as they are.
  exec_ok(c, "UPDATE entries SET content = 'walrus tusk' WHERE id = " + std::to_string(ib));
  EXPECT_EQ(query_int(c, "SELECT count(*) FROM fts WHERE fts MATCH 'yak'"), 0);
  EXPECT_EQ(query_int(c, "SELECT rowid FROM fts WHERE fts MATCH 'walrus'"), ib);
  exec_ok(c, "UPDATE entries SET recall_count = 3, scope = 'role:x' WHERE id = " + std::to_string(ib));
  EXPECT_EQ(query_int(c, "SELECT rowid FROM fts WHERE fts MATCH 'walrus'"), ib);
  EXPECT_EQ(query_text(c, "SELECT sql FROM sqlite_master WHERE name = 'fts_after_update_content'")
                .value_or("")
                .find("AFTER UPDATE OF content ON entries") != std::string::npos,
            true);
  // The postings agree with the rows they index.
  exec_ok(c, "INSERT INTO fts(fts, rank) VALUES ('integrity-check', 1)");
}

TEST_F(MemoryFormat, IdsOfDeletedTopEntriesAreNeverHandedOutAgain) {
  auto w = store_->lock_writer();
  auto& c = w.connection();
  Entry e;
  e.content = "one";
  const std::int64_t first = insert(c, e).value();
  e.content = "two";
  const std::int64_t top = insert(c, e).value();
  exec_ok(c, "DELETE FROM entries WHERE id = " + std::to_string(top));
  e.content = "three";
  EXPECT_GT(insert(c, e).value(), top);
  EXPECT_GT(top, first);
}

TEST_F(MemoryFormat, TheCompactionOutboxIsKeyedByLogAndSeq) {
  auto w = store_->lock_writer();
  auto& c = w.connection();
  auto stage = [&](std::string log) {
    return c.exec("INSERT INTO compaction_outbox(source_event_log, compaction_event_seq, state, created_at) VALUES ('" +
                  log + "', 57, 'staged', 1)");
  };
  ASSERT_TRUE(stage("a").has_value());
  EXPECT_TRUE(stage("b").has_value());
  auto again = stage("a");
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().extended_code & 0xff, sqlite::RC_CONSTRAINT);
  EXPECT_EQ(query_text(c, "SELECT pending_events || pending_scheduler_events || events_persisted FROM compaction_outbox "
                          "WHERE source_event_log = 'b'"),
            "[][]0");
  EXPECT_EQ(c.exec("INSERT INTO compaction_outbox(source_event_log, compaction_event_seq, state, created_at) "
                   "VALUES (NULL, 58, 'staged', 1)")
                .error()
                .code,
            sqlite::RC_CONSTRAINT);
}

}  // namespace format_test
