#pragma once
// Drafts, drain locks and consolidation records written straight into a real memory.db, for the drain,
// final-pass and purge tests.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "entries_fixture.h"

namespace memory_test {

struct DraftSpec {
  std::string id;
  std::string project_scope = "project:p";
  std::int64_t produced_at = 1;
  std::string state = "pending";
  std::optional<std::string> drain_id = std::nullopt;
  std::string covers = "[1]";  // the stored text, as written
  std::string claim_id = "c1";
  std::string confidence = "0.5";  // an SQL literal: 1 stores an integer
};

class DraftsTest : public StoreTest {
 protected:
  void add_draft(const DraftSpec& d) {
    exec("INSERT INTO consolidation_drafts(draft_id, claim_id, project_scope, category, scope, content, confidence, "
         "superseded_short_ids, produced_at, state, drain_id) VALUES ('" +
         d.id + "', '" + d.claim_id + "', '" + d.project_scope + "', 'fact', '" + d.project_scope + "', 'draft " +
         d.id + "', " + d.confidence + ", '" + d.covers + "', " + std::to_string(d.produced_at) + ", '" + d.state +
         "', " + (d.drain_id ? "'" + *d.drain_id + "'" : std::string("NULL")) + ")");
  }
  // `n` pending drafts of `scope` named <prefix>0.. with produced_at from `first_at` upwards.
  void add_pending(int n, std::string_view prefix = "d", std::string_view scope = "project:p",
                   std::int64_t first_at = 1) {
    for (int i = 0; i < n; ++i) {
      add_draft({.id = std::string(prefix) + std::to_string(i), .project_scope = std::string(scope),
                 .produced_at = first_at + i});
    }
  }
  void add_lock(std::string_view drain_id, std::string_view state, std::string_view scope = "project:p") {
    exec("INSERT INTO drain_locks(drain_id, project_scope, state, consolidator_session, claimed_at) VALUES ('" +
         std::string(drain_id) + "', '" + std::string(scope) + "', '" + std::string(state) + "', 'final-1', 1)");
  }
  std::string text(std::string_view sql) {
    auto w = store_->lock_writer();
    return query_text(w.connection(), sql).value_or("<none>");
  }
  std::int64_t number(std::string_view sql) {
    auto w = store_->lock_writer();
    return query_int(w.connection(), sql);
  }
  // Each row's first column as text ("NULL" for null), in the query's order.
  std::vector<std::string> column(std::string_view sql) {
    auto w = store_->lock_writer();
    auto s = w.connection().prepare(sql);
    EXPECT_TRUE(s.has_value()) << sql;
    std::vector<std::string> out;
    while (s && s->step().value() == sqlite::Step::Row) {
      out.emplace_back(s->column_is_null(0) ? std::string("NULL") : std::string(s->column_text(0)));
    }
    return out;
  }
};

}  // namespace memory_test
