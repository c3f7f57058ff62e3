#pragma once
// Short rows and claims written straight into a real memory.db, for the consolidation claim tests.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "entries_fixture.h"
#include "memory/claims.h"

namespace memory_test {

class ClaimsTest : public StoreTest {
 protected:
  // A short row with a chosen id; `birth` null while unstamped.
  void add_short(std::int64_t id, std::string_view session = "s1", std::optional<std::int64_t> birth = 0,
                 std::string_view pre_status = "unprocessed", int active = 1, std::string_view tier = "short") {
    exec("INSERT INTO entries(id, tier, category, scope, kind, content, content_hash, session_id, actor_role, "
         "created_at, event_ts, active, pre_status, birth_compaction) VALUES (" +
         std::to_string(id) + ", '" + std::string(tier) + "', " + (tier == "short" ? "NULL" : "'fact'") +
         ", 'project:p', 'text', 'row " + std::to_string(id) + "', randomblob(32), '" + std::string(session) +
         "', 'worker', 1, 1, " + std::to_string(active) + ", '" + std::string(pre_status) + "', " +
         (birth ? std::to_string(*birth) : std::string("NULL")) + ")");
  }
  void add_shorts(std::int64_t from, std::int64_t to, std::string_view session = "s1") {
    for (std::int64_t id = from; id <= to; ++id) add_short(id, session);
  }
  // A claim in any state, for setting the scene.
  void add_claim(std::string_view id, std::int64_t lo, std::int64_t hi, std::string_view state = "queued",
                 std::string_view session = "s1", std::string_view scope = "project:p", std::int64_t created = 1) {
    exec("INSERT INTO consolidation_claims(claim_id, project_scope, session_id, short_id_lo, short_id_hi, worker_id, "
         "state, created_at) VALUES ('" +
         std::string(id) + "', '" + std::string(scope) + "', '" + std::string(session) + "', " + std::to_string(lo) +
         ", " + std::to_string(hi) + ", " + (state == "claimed" ? "'w-old'" : "NULL") + ", '" + std::string(state) +
         "', " + std::to_string(created) + ")");
  }
  std::string text(std::string_view sql) {
    auto w = store_->lock_writer();
    return query_text(w.connection(), sql).value_or("<none>");
  }
  std::int64_t number(std::string_view sql) {
    auto w = store_->lock_writer();
    return query_int(w.connection(), sql);
  }
  // "lo..hi" of every claim of the session, by lo.
  std::vector<std::string> ranges(std::string_view session = "s1") {
    auto w = store_->lock_writer();
    auto s = w.connection().prepare(
        "SELECT short_id_lo || '..' || short_id_hi || ' ' || state FROM consolidation_claims WHERE session_id = '" +
        std::string(session) + "' ORDER BY short_id_lo");
    std::vector<std::string> out;
    while (s->step().value() == sqlite::Step::Row) out.emplace_back(s->column_text(0));
    return out;
  }
  std::string pre_status(std::int64_t id) {
    return text("SELECT pre_status FROM entries WHERE id = " + std::to_string(id));
  }
};

}  // namespace memory_test
