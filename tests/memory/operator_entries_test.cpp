// Operator entries on a real memory.db: the checks and preparation before the store, the create and
// update transactions with their vectors, forgetting and restoring with the audit trail, deleting,
// snapshots and their restore, and the visible scopes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "embedding_rig.h"
#include "memory/operator_entries.h"
#include "memory/rows.h"
#include "memory/vec_index.h"
#include "router/quantize_error.h"

namespace memory_test::operator_entries_test {

namespace op = corvane::memory::operator_;
using corvane::memory::MemoryError;
using corvane::memory::PreparedOperatorEntry;
using corvane::testkit::FakeEmbedder;
using Prepared = std::expected<PreparedOperatorEntry, MemoryError>;

const std::string kProject = "project:0190a5a4-7b6c-7d8e-9f00-112233445566";
const std::string kOther = "project:0190a5a4-7b6c-7d8e-9f00-665544332211";

std::string message_of(const std::expected<void, MemoryError>& r) { return r ? "ok" : r.error().message(); }

TEST(OperatorChecks, CategoryAndContent) {
  struct Case {
    std::string category;
    std::string content;
    std::string result;
  };
  std::string long_blanks = "  " + std::string(32'765, 'a') + "  ";  // 32,769 characters
  std::string emoji;
  for (int i = 0; i < 32'768; ++i) emoji += "\xF0\x9F\x98\x80";  // 131,072 bytes
  const Case cases[] = {
      {"fact", "a", "ok"},
      {"Fact", "a", "invalid category Fact"},
      {"rules", "a", "invalid category rules"},
      {"", "a", "invalid category "},
      {"Fact", "   ", "invalid category Fact"},  // the category is checked first
      {"rule", "   \n", "content must not be empty"},
      {"episodic", "\t\u00A0\u2003 ", "content must not be empty"},
      {"procedural", long_blanks, "content exceeds maximum length (32769 > 32768 characters)"},
      {"fact", std::string(32'768, 'b'), "ok"},
      {"fact", emoji, "ok"},
      {"fact", "  a  ", "ok"},
  };
  for (const auto& c : cases) {
    auto r = op::check_category(c.category);
    if (r) r = op::check_content(c.content);
    EXPECT_EQ(message_of(r), c.result) << c.category << " / " << c.content.size() << " bytes";
  }
}

class OperatorEntries : public EmbeddingTest {
 protected:
  Prepared prepare(corvane::memory::OperatorEntryInput in) {
    return driver_.run<Prepared>([&]() -> asio::awaitable<Prepared> {
      auto op = op::prepare_entry(*calls_, in);
      auto out = co_await std::move(op);
      co_return out;
    });
  }
  PreparedOperatorEntry prepared(const std::string& scope, const std::string& content,
                                 const std::string& category = "fact") {
    auto p = prepare({std::nullopt, "operator", scope, category, content});
    EXPECT_TRUE(p.has_value()) << p.error().message();
    return *p;
  }
  std::string q(std::string_view sql) {
    auto w = store_->lock_writer();
    return query_text(w.connection(), sql).value_or("<none>");
  }
  std::string vec_meta(std::int64_t id) {
    return q("SELECT scope || '|' || tier || '|' || session_id || '|' || event_ts FROM vec_index WHERE rowid = " +
             std::to_string(id));
  }
  std::int64_t n(std::string_view sql) { return std::stoll(q(sql)); }
};

TEST_F(OperatorEntries, PreparationSettlesConfidenceHashEmbeddingAndTime) {
  auto fact = prepare({std::nullopt, "operator", "user", "fact", "  a  "});
  ASSERT_TRUE(fact.has_value()) << fact.error().message();
  EXPECT_EQ(fact->confidence, 1.0);
  EXPECT_EQ(fact->content_hash, corvane::hash::blake3("  a  "));
  EXPECT_EQ(fact->embedding,
            corvane::router::embedding::quantize_int8(FakeEmbedder::vector_of("  a  ")).value());
  EXPECT_EQ(fact->created_at, clock_->now_micros());

  auto rule = prepare({0.4, "operator", kProject, "rule", "never push on friday"});
  ASSERT_TRUE(rule.has_value());
  EXPECT_FALSE(rule->confidence.has_value()) << "a rule has no confidence, even when one is given";
  auto given = prepare({0.4, "operator", "role:implementer", "episodic", "x"});
  EXPECT_EQ(given->confidence, 0.4);

  embedder_->set(FakeEmbedder::S().all_zero());
  auto zero = prepare({std::nullopt, "operator", "user", "fact", "zeros"});
  ASSERT_TRUE(zero.has_value());
  EXPECT_FALSE(zero->embedding.has_value());
}

TEST_F(OperatorEntries, AFailedCheckOrEmbeddingEndsThePreparation) {
  const auto calls_before = embedder_->calls();
  auto bad = prepare({std::nullopt, "operator", "user", "Fact", "x"});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "invalid category Fact");
  auto blank = prepare({std::nullopt, "operator", "user", "fact", " \n "});
  EXPECT_EQ(blank.error().message(), "content must not be empty");
  EXPECT_EQ(embedder_->calls(), calls_before) << "nothing is embedded for an entry that fails a check";

  embedder_->set(FakeEmbedder::S().refuse(503));
  auto refused = prepare({std::nullopt, "operator", "user", "fact", "x"});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), MemoryError::Kind::Router);
}

TEST_F(OperatorEntries, CreateWritesTheLongEntryAndItsVectorOrNone) {
  const auto p = prepared(kProject, "the build uses ninja");
  auto id = store_->create_operator_entry_tx("fact", kProject, "the build uses ninja", p);
  ASSERT_TRUE(id.has_value()) << id.error().message();
  const std::string where = " FROM entries WHERE id = " + std::to_string(*id);
  EXPECT_EQ(q("SELECT tier || '|' || kind || '|' || session_id || '|' || actor_role || '|' || active || '|' || "
              "embedding_present || '|' || confidence || '|' || (created_at = event_ts)" + where),
            "long|text|operator-panel|operator|1|1|1.0|1");
  EXPECT_EQ(vec_meta(*id), kProject + "|long|operator-panel|" + std::to_string(p.created_at));
  EXPECT_EQ(n("SELECT count(*) FROM fts WHERE fts MATCH 'ninja'"), 1);

  PreparedOperatorEntry bare = prepared("user", "no vector here", "rule");
  bare.embedding.reset();
  auto id2 = store_->create_operator_entry_tx("rule", "user", "no vector here", bare);
  ASSERT_TRUE(id2.has_value());
  EXPECT_EQ(q("SELECT embedding_present || '|' || ifnull(confidence, 'null') FROM entries WHERE id = " +
              std::to_string(*id2)),
            "0|null");
  EXPECT_EQ(vec_meta(*id2), "<none>");

  const auto event = op::authored_event(*id, kProject, "fact", p.content_hash);
  const auto* a = std::get_if<corvane::events::payload::OperatorMemoryAuthored>(&event.v);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->entry_id, *id);
  EXPECT_EQ(a->scope.view(), kProject);
  EXPECT_EQ(a->category.view(), "fact");
  EXPECT_EQ(a->content_hash, p.content_hash);
}

TEST_F(OperatorEntries, UpdateRewritesVisibleEntriesAndLeavesOthersAlone) {
  EntrySpec role;
  role.scope = "role:implementer";
  role.actor_role = "consolidator";
  role.session_id = "consolidator:project:x";
  const auto role_id = add(role);
  EntrySpec other;
  other.scope = kOther;
  const auto other_id = add(other);

  const auto p = prepared(kProject, "moved and edited");
  ASSERT_TRUE(store_->update_operator_entry_tx(role_id, kProject, "procedural", "moved and edited", kProject, p)
                  .has_value());
  EXPECT_EQ(q("SELECT category || '|' || content || '|' || scope || '|' || actor_role || '|' || session_id FROM "
              "entries WHERE id = " + std::to_string(role_id)),
            "procedural|moved and edited|" + kProject + "|operator|operator-panel");
  EXPECT_EQ(vec_meta(role_id), kProject + "|long|operator-panel|" + std::to_string(p.created_at));

  const std::string before = q("SELECT content || scope FROM entries WHERE id = " + std::to_string(other_id));
  auto hidden = store_->update_operator_entry_tx(other_id, kProject, "fact", "stolen", kProject, p);
  ASSERT_FALSE(hidden.has_value());
  EXPECT_EQ(hidden.error().message(), "entry not found or not visible in scope");
  EXPECT_EQ(q("SELECT content || scope FROM entries WHERE id = " + std::to_string(other_id)), before);

  PreparedOperatorEntry bare = p;
  bare.embedding.reset();
  ASSERT_TRUE(store_->update_operator_entry_tx(role_id, kProject, "fact", "no vector now", kProject, bare).has_value());
  EXPECT_EQ(vec_meta(role_id), "<none>");
  EXPECT_EQ(n("SELECT embedding_present FROM entries WHERE id = " + std::to_string(role_id)), 0);
}

TEST_F(OperatorEntries, ForgetAndRestoreLeaveOneAuditRowEach) {
  EntrySpec role;
  role.scope = "role:implementer";
  const auto role_id = add(role);
  const auto short_id = add(short_entry(kProject));
  EntrySpec other;
  other.scope = kOther;
  const auto other_id = add(other);

  struct Case {
    const char* name;
    std::int64_t id;
    bool active;
    bool ok;
  };
  const Case cases[] = {
      {"a short entry", short_id, false, false},
      {"another project's entry", other_id, false, false},
      {"a missing entry", 999'999, false, false},
      {"a role entry, forgotten", role_id, false, true},
      {"forgotten again", role_id, false, true},
      {"restored", role_id, true, true},
  };
  std::int64_t now = 1000;
  for (const auto& c : cases) {
    auto r = store_->set_entry_active(c.id, kProject, c.active, "operator", ++now);
    EXPECT_EQ(message_of(r), c.ok ? "ok" : "entry not found or not visible in scope") << c.name;
  }
  EXPECT_EQ(n("SELECT active FROM entries WHERE id = " + std::to_string(role_id)), 1);
  EXPECT_EQ(q("SELECT group_concat(entry_id || ':' || action || ':' || actor || ':' || scope || ':' || tier || ':' || "
              "created_at, ' ') FROM (SELECT * FROM entry_audit ORDER BY id)"),
            std::to_string(role_id) + ":forget:operator:role:implementer:long:1004 " + std::to_string(role_id) +
                ":forget:operator:role:implementer:long:1005 " + std::to_string(role_id) +
                ":restore:operator:role:implementer:long:1006");
  EXPECT_EQ(n("SELECT active FROM entries WHERE id = " + std::to_string(other_id)), 1);
}

TEST_F(OperatorEntries, DeleteTakesOnlyVisibleOperatorEntriesWithEverythingHangingOnThem) {
  EntrySpec agent;
  agent.scope = kProject;
  const auto agent_id = add(agent);
  auto del = store_->delete_operator_entry(agent_id, kProject);
  EXPECT_EQ(message_of(del), "entry not found or not visible in scope");
  EXPECT_EQ(n("SELECT count(*) FROM entries WHERE id = " + std::to_string(agent_id)), 1);

  const auto p = prepared(kProject, "operator wrote this");
  const auto id = store_->create_operator_entry_tx("fact", kProject, "operator wrote this", p).value();
  ASSERT_TRUE(store_->set_entry_active(id, kProject, false, "operator", 5).has_value());
  EXPECT_EQ(message_of(store_->delete_operator_entry(id, kOther)), "entry not found or not visible in scope");
  ASSERT_TRUE(store_->delete_operator_entry(id, kProject).has_value());
  EXPECT_EQ(n("SELECT count(*) FROM entries WHERE id = " + std::to_string(id)), 0);
  EXPECT_EQ(n("SELECT count(*) FROM entry_audit"), 0);
  EXPECT_EQ(n("SELECT count(*) FROM vec_index WHERE rowid = " + std::to_string(id)), 0);
  EXPECT_EQ(n("SELECT count(*) FROM fts WHERE fts MATCH 'operator'"), 0);
}

TEST_F(OperatorEntries, ASnapshotPutsTheEntryBackScopeAndVectorIncluded) {
  EntrySpec user;
  user.content = "original words";
  const auto id = add(user);  // no vector row
  auto snap = store_->operator_entry_snapshot(id, kProject);
  ASSERT_TRUE(snap.has_value()) << snap.error().message();
  EXPECT_FALSE(snap->embedding.has_value());
  EXPECT_EQ(snap->scope, "user");
  EXPECT_EQ(snap->content, "original words");
  auto missing = store_->operator_entry_snapshot(999'999, kProject);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "entry not found or not visible in scope");

  // The edit moves it into the project and gives it a vector; the restore undoes both.
  const auto p = prepared(kProject, "edited words");
  ASSERT_TRUE(store_->update_operator_entry_tx(id, kProject, "fact", "edited words", kProject, p).has_value());
  ASSERT_NE(vec_meta(id), "<none>");
  ASSERT_TRUE(store_->restore_operator_entry(id, kProject, *snap).has_value());
  EXPECT_EQ(q("SELECT scope || '|' || content || '|' || actor_role || '|' || embedding_present FROM entries WHERE id = " +
              std::to_string(id)),
            "user|original words|worker|0");
  EXPECT_EQ(vec_meta(id), "<none>");

  // A snapshot with a vector brings that vector back, with the snapshot's scope and time beside it.
  ASSERT_TRUE(store_->update_operator_entry_tx(id, kProject, "fact", "edited words", kProject, p).has_value());
  auto with_vector = store_->operator_entry_snapshot(id, kProject).value();
  ASSERT_EQ(with_vector.embedding->size(), 1024u);
  ASSERT_TRUE(store_->restore_operator_entry(id, kProject, *snap).has_value());
  ASSERT_TRUE(store_->restore_operator_entry(id, kProject, with_vector).has_value());
  EXPECT_EQ(vec_meta(id), kProject + "|long|operator-panel|" + std::to_string(p.created_at));

  // A vector of the wrong width fails the whole restore.
  auto wrong = *snap;
  wrong.embedding = corvane::memory::rows::Bytes(1023, 1);
  auto failed = store_->restore_operator_entry(id, kProject, wrong);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message().find("sqlite: vec_index row " + std::to_string(id) + ": embedding is 1023 wide"), 0u);
  EXPECT_EQ(q("SELECT scope || '|' || content FROM entries WHERE id = " + std::to_string(id)), kProject + "|edited words");
  EXPECT_NE(vec_meta(id), "<none>");

  EXPECT_EQ(message_of(store_->restore_operator_entry(id, kOther, *snap)), "entry not found or not visible in scope");
}

TEST_F(OperatorEntries, VisibleScopesListEachScopeOnceAndOnlyWithActiveLongEntries) {
  for (const auto& s : {std::string("user"), std::string("user"), std::string("role:a"), kProject, kOther}) {
    EntrySpec e;
    e.scope = s;
    add(e);
  }
  EntrySpec gone;
  gone.scope = "role:b";
  gone.active = 0;
  add(gone);
  add(short_entry("role:c"));
  auto scopes = store_->visible_long_scopes(kProject);
  ASSERT_TRUE(scopes.has_value());
  std::sort(scopes->begin(), scopes->end());
  EXPECT_EQ(*scopes, (std::vector<std::string>{kProject, "role:a", "user"}));
}

}  // namespace memory_test::operator_entries_test
