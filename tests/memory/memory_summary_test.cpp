// What the final pass is told long-term memory already holds for a project, and the two purges: which
// rows each deletes, which it keeps, what it counts, and that a failed purge leaves nothing behind.
#include "memory/memory_summary.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>

#include "drafts_fixture.h"
#include "memory/memory_store.h"

namespace memory_summary_test {

using namespace memory_test;
namespace final_pass = corvane::memory::final_pass;
using Texts = std::vector<std::string>;

class SummaryTest : public DraftsTest {
 protected:
  std::string summary(std::string_view scope = "project:p") {
    auto text = final_pass::load_memory_summary(*store_, scope);
    EXPECT_TRUE(text) << text.error().message();
    return text ? *text : std::string();
  }
};

TEST_F(SummaryTest, NothingToShow) { EXPECT_EQ(summary(), "\nrecent_samples:\n"); }

TEST_F(SummaryTest, CountsByCategoryAndTheFiveNewest) {
  const auto a = add({.scope = "user", .category = "fact", .event_ts = 10, .content = "oldest"});
  add({.scope = "project:p", .category = "fact", .event_ts = 20, .content = "second"});
  const auto c = add({.scope = "project:p", .category = "procedural", .event_ts = 30, .content = "run make bench"});
  const auto d = add({.scope = "project:p", .category = "episodic", .event_ts = 40, .content = "a\nline break"});
  const auto e = add({.scope = "user", .category = "episodic", .event_ts = 50, .content = "the user's"});
  const auto f = add({.scope = "project:p", .category = "fact", .event_ts = 60, .content = "sixth"});
  const auto g = add({.scope = "project:p", .category = "fact", .event_ts = 70, .content = "newest"});
  // Left out: a rule, an inactive entry, a short row, another project's and a role's entries.
  add({.scope = "project:p", .category = "rule", .event_ts = 100, .content = "a rule"});
  add({.scope = "project:p", .category = "fact", .active = 0, .event_ts = 90, .content = "forgotten"});
  add(short_entry("project:p", 95));
  const auto q = add({.scope = "project:q", .category = "fact", .event_ts = 99, .content = "elsewhere"});
  add({.scope = "role:implementer", .category = "fact", .event_ts = 98, .content = "a role's"});
  auto line = [](std::int64_t id, std::string_view category, std::string_view scope, std::string_view content) {
    return "- id=" + std::to_string(id) + " category=" + std::string(category) + " scope=" + std::string(scope) +
           " content=" + std::string(content) + "\n";
  };
  EXPECT_EQ(summary(), "episodic: 2 rows\nfact: 4 rows\nprocedural: 1 rows\n\nrecent_samples:\n" +
                           line(g, "fact", "project:p", "newest") + line(f, "fact", "project:p", "sixth") +
                           line(e, "episodic", "user", "the user's") +
                           line(d, "episodic", "project:p", "a\nline break") +
                           line(c, "procedural", "project:p", "run make bench"));
  // Another project sees only the user scope's entries beside its own.
  EXPECT_EQ(summary("project:q"), "episodic: 1 rows\nfact: 2 rows\n\nrecent_samples:\n" +
                                      line(q, "fact", "project:q", "elsewhere") +
                                      line(e, "episodic", "user", "the user's") + line(a, "fact", "user", "oldest"));
}

TEST_F(SummaryTest, AFailingReadGivesNoText) {
  exec("ALTER TABLE entries RENAME TO entries_gone");
  auto text = final_pass::load_memory_summary(*store_, "project:p");
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().message(), "sqlite: no such table: entries (code 1)");
}

// ---- purges ------------------------------------------------------------------------------------------------

class PurgeTest : public DraftsTest {
 protected:
  void SetUp() override {
    DraftsTest::SetUp();
    p_long = add({.scope = "project:p", .session_id = "s1"});
    add({.scope = "project:p", .content = "second", .session_id = "s2"});
    p_short = add(short_in("project:p", "s1"));
    user = add({.scope = "user", .session_id = "s1"});
    add({.scope = "role:implementer", .session_id = "s1"});
    q_long = add({.scope = "project:q", .session_id = "s9"});
    q_short = add(short_in("project:q", "s9"));
    link(p_long, user);
    link(user, q_long);
    for (auto [session, id] : {std::pair{"s1", p_long}, std::pair{"s1", user}, std::pair{"s9", q_long}}) {
      exec("INSERT INTO injected_facts VALUES ('" + std::string(session) + "', " + std::to_string(id) + ", 1)");
    }
    add_lock("dp", "done", "project:p");
    add_lock("dq", "done", "project:q");
    exec("INSERT INTO consolidations VALUES ('dp', 1, 1, 0, 'a', 1), ('dq', 1, 1, 0, 'b', 1)");
    exec("INSERT INTO consolidation_claims(claim_id, project_scope, session_id, short_id_lo, short_id_hi, state, "
         "created_at) VALUES ('c1', 'project:p', 's1', 1, 9, 'done', 1), ('c9', 'project:q', 's9', 1, 9, 'done', 1)");
    add_draft({.id = "p1", .claim_id = "c1"});
    add_draft({.id = "q1", .project_scope = "project:q", .claim_id = "c9"});
    for (const char* session : {"s1", "s2", "s3", "s9"}) {
      exec("INSERT INTO short_temp(source_event_log, source_event_seq, session_id, content_hash, embed_call_id, "
           "created_at) VALUES ('log-" + std::string(session) + "', 1, '" + session + "', randomblob(32), 'call', 1)");
    }
  }
  static EntrySpec short_in(std::string scope, std::string session) {
    EntrySpec e = short_entry(std::move(scope));
    e.session_id = std::move(session);
    return e;
  }
  Texts left(std::string_view table, std::string_view column) {
    return this->column("SELECT " + std::string(column) + " FROM " + std::string(table) + " ORDER BY 1");
  }
  // Every statement the writer runs while `fn` does.
  template <class F>
  Texts traced(F fn) {
    Texts seen;
    {
      auto w = store_->lock_writer();
      sqlite3_trace_v2(w.connection().raw(), SQLITE_TRACE_STMT, &PurgeTest::record, &seen);
    }
    fn();
    auto w = store_->lock_writer();
    sqlite3_trace_v2(w.connection().raw(), 0, nullptr, nullptr);
    return seen;
  }
  // Trigger programs are traced as "-- TRIGGER ..." lines; only the store's own statements count.
  static int record(unsigned, void* seen, void*, void* sql) {
    const std::string_view text = static_cast<const char*>(sql);
    if (!text.starts_with("--")) static_cast<Texts*>(seen)->emplace_back(text);
    return 0;
  }

  std::int64_t p_long = 0, p_short = 0, user = 0, q_long = 0, q_short = 0;
};

TEST_F(PurgeTest, AProjectPurgeForgetsTheProjectAndItsSessionsStaging) {
  const Texts sessions{"s1", "s2"};
  auto deleted = store_->purge_project("project:p", sessions);
  ASSERT_TRUE(deleted) << deleted.error().message();
  EXPECT_EQ(*deleted, 3);
  EXPECT_EQ(left("entries", "scope"), (Texts{"project:q", "project:q", "role:implementer", "user"}));
  EXPECT_EQ(left("consolidations", "drain_id"), Texts{"dq"});
  EXPECT_EQ(left("drain_locks", "drain_id"), Texts{"dq"});
  EXPECT_EQ(left("consolidation_claims", "claim_id"), Texts{"c9"});
  EXPECT_EQ(left("consolidation_drafts", "draft_id"), Texts{"q1"});
  EXPECT_EQ(left("short_temp", "session_id"), (Texts{"s3", "s9"}));
  EXPECT_EQ(left("entry_relations", "from_id || '-' || to_id"), Texts{std::to_string(user) + "-" + std::to_string(q_long)});
  EXPECT_EQ(left("injected_facts", "entry_id"), (Texts{std::to_string(user), std::to_string(q_long)}));
  EXPECT_EQ(number("SELECT COUNT(*) FROM fts"), 4);
}

TEST_F(PurgeTest, AnEmptySessionListRunsNoStagingStatement) {
  const Texts none;
  const Texts statements = traced([&] { ASSERT_EQ(store_->purge_project("project:p", none).value(), 3); });
  // The index tables run statements of their own as well; the purge's are among them.
  EXPECT_NE(std::find(statements.begin(), statements.end(), "DELETE FROM entries WHERE scope = ?1"), statements.end());
  for (const auto& s : statements) EXPECT_EQ(s.find("short_temp"), std::string::npos) << s;
  EXPECT_EQ(left("short_temp", "session_id"), (Texts{"s1", "s2", "s3", "s9"}));
}

TEST_F(PurgeTest, AFailedPurgeLeavesEverything) {
  exec("DROP TABLE short_temp");
  const Texts sessions{"s1"};
  auto failed = store_->purge_project("project:p", sessions);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "sqlite: no such table: short_temp (code 1)");
  EXPECT_EQ(number("SELECT COUNT(*) FROM entries"), 7);
  EXPECT_EQ(left("drain_locks", "drain_id"), (Texts{"dp", "dq"}));
  EXPECT_EQ(left("consolidation_drafts", "draft_id"), (Texts{"p1", "q1"}));

  auto session = store_->purge_session("s1");
  ASSERT_FALSE(session);
  EXPECT_EQ(left("consolidation_drafts", "draft_id"), (Texts{"p1", "q1"}));
  EXPECT_EQ(number("SELECT COUNT(*) FROM entries"), 7);
}

TEST_F(PurgeTest, ASessionPurgeForgetsItsWorkingMemoryButKeepsClaimsAndLongEntries) {
  auto deleted = store_->purge_session("s1");
  ASSERT_TRUE(deleted) << deleted.error().message();
  EXPECT_EQ(*deleted, 1);
  EXPECT_EQ(number("SELECT COUNT(*) FROM entries WHERE id = " + std::to_string(p_short)), 0);
  EXPECT_EQ(number("SELECT COUNT(*) FROM entries"), 6);
  EXPECT_EQ(left("consolidation_drafts", "draft_id"), Texts{"q1"});
  EXPECT_EQ(left("consolidation_claims", "claim_id"), (Texts{"c1", "c9"}));
  EXPECT_EQ(left("injected_facts", "session_id"), Texts{"s9"});
  EXPECT_EQ(left("short_temp", "session_id"), (Texts{"s2", "s3", "s9"}));
  EXPECT_EQ(store_->purge_session("s1").value(), 0);
}

}  // namespace memory_summary_test
