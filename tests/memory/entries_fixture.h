#pragma once
// Entries and relations written straight into a real memory.db, for the query tests.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "events/sqlite.h"
#include "memory/memory_store.h"
#include "store_fixture.h"

namespace memory_test {

struct EntrySpec {
  std::string scope = "user";
  std::string tier = "long";
  std::optional<std::string> category = "fact";  // short rows: leave it out (or "raw")
  std::string actor_role = "worker";
  int active = 1;
  std::int64_t event_ts = 1;
  std::string content = "an entry";
  std::string kind = "text";
  std::optional<std::string> prompt_source = std::nullopt;
  std::int64_t recall_count = 0;
  std::string session_id = "session-1";
};

// Inserts one entry (a fresh random content hash, so equal contents never clash) and returns its id.
inline std::int64_t insert_entry(sqlite::Connection& c, const EntrySpec& e) {
  auto s = c.prepare(
      "INSERT INTO entries(tier, category, scope, kind, content, content_hash, session_id, actor_role, "
      "prompt_source, created_at, event_ts, active, recall_count) "
      "VALUES (?1, ?2, ?3, ?4, ?5, randomblob(32), ?11, ?6, ?7, ?8, ?8, ?9, ?10) RETURNING id");
  EXPECT_TRUE(s.has_value()) << s.error().message();
  (void)s->bind_text(1, e.tier);
  e.category ? (void)s->bind_text(2, *e.category) : (void)s->bind_null(2);
  (void)s->bind_text(3, e.scope);
  (void)s->bind_text(4, e.kind);
  (void)s->bind_text(5, e.content);
  (void)s->bind_text(6, e.actor_role);
  e.prompt_source ? (void)s->bind_text(7, *e.prompt_source) : (void)s->bind_null(7);
  (void)s->bind_int64(8, e.event_ts);
  (void)s->bind_int64(9, e.active);
  (void)s->bind_int64(10, e.recall_count);
  (void)s->bind_text(11, e.session_id);
  auto step = s->step();
  EXPECT_TRUE(step.has_value()) << step.error().message();
  return s->column_int64(0).value();
}

inline EntrySpec short_entry(std::string scope, std::int64_t event_ts = 1) {
  EntrySpec e;
  e.scope = std::move(scope);
  e.tier = "short";
  e.category.reset();
  e.event_ts = event_ts;
  return e;
}

inline void relate(sqlite::Connection& c, std::int64_t from, std::int64_t to, std::string_view relation = "related_to") {
  exec_ok(c, "INSERT INTO entry_relations(from_id, to_id, relation, created_at) VALUES (" + std::to_string(from) +
                 ", " + std::to_string(to) + ", '" + std::string(relation) + "', 1)");
}

// A store in a temporary folder; writer() gives the writer connection under its lock for fixture writes.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    register_vec();
    store_ = open_store(dir_ / "memory.db");
    ASSERT_TRUE(store_);
  }
  std::int64_t add(const EntrySpec& e) {
    auto w = store_->lock_writer();
    return insert_entry(w.connection(), e);
  }
  void link(std::int64_t from, std::int64_t to, std::string_view relation = "related_to") {
    auto w = store_->lock_writer();
    relate(w.connection(), from, to, relation);
  }
  void exec(std::string_view sql) {
    auto w = store_->lock_writer();
    exec_ok(w.connection(), sql);
  }

  corvane::testkit::TempDir dir_;
  MemoryStore::Ptr store_;
};

}  // namespace memory_test
