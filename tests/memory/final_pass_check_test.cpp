// The final pass's submission check: the commit rules on their own (every refusal text, merges folded into
// their survivors), then the long-id rules on a real memory.db through the blocking pool (overlap, ids not
// retrieved, ids out of reach, store failures), the tool's texts, and that no query runs without long ids.
#include "memory/final_pass_check.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <future>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/async/runtime.h"
#include "entries_fixture.h"
#include "memory/memory_store.h"

namespace final_pass_check_test {

using namespace memory_test;
using corvane::memory::AcceptedSubmission;
using corvane::memory::FinalCommit;
using corvane::memory::FinalPassOutput;
using corvane::memory::KeptDraft;
using corvane::memory::PendingDraft;
using corvane::memory::RetrievedIds;
using corvane::memory::SubmissionError;
namespace final_pass = corvane::memory::final_pass;
namespace final_commit = corvane::memory::final_commit;
using Ids = std::vector<std::int64_t>;
using Checked = std::expected<AcceptedSubmission, SubmissionError>;

const std::vector<PendingDraft>& batch() {
  static const std::vector<PendingDraft> drafts{
      {"d1", "fact", "project:p", "draft one", 0.5, {70, 71}},
      {"d2", "episodic", "user", "draft two", 0.6, {72, 71}},
      {"d3", "fact", "project:p", "draft three", 0.7, {5}},
      {"d4", "procedural", "role:implementer", "draft four", 0.8, {6}},
  };
  return drafts;
}

FinalPassOutput decoded(std::string_view commits) {
  auto out = final_commit::decode_text("{\"commits\": " + std::string(commits) + "}");
  EXPECT_TRUE(out) << commits << ": " << out.error().message();
  return out ? *out : FinalPassOutput{};
}

// The refusal's text, or "" when the commits pass.
std::string refusal(std::string_view commits, std::string_view scope = "project:p",
                    std::vector<std::string> custom = {}) {
  auto kept = final_pass::check_commits(batch(), decoded(commits), scope, custom);
  return kept ? std::string() : kept.error().message();
}

TEST(CheckCommits, RefusalsInTheOrderOfTheRules) {
  const std::string d2_d3_d4 =
      R"({"draft_id":"d2","action":"discard"},{"draft_id":"d3","action":"discard"},{"draft_id":"d4","action":"discard"})";
  const std::string d1_keep = R"({"draft_id":"d1","action":"keep"})";
  struct Case {
    const char* name;
    std::string commits;
    std::string want;
  } cases[] = {
      {"all decided", "[" + d1_keep + "," + d2_d3_d4 + "]", ""},
      {"a draft named twice, even identically", "[" + d1_keep + "," + d1_keep + "," + d2_d3_d4 + "]",
       "final pass: duplicate commit for draft d1"},
      {"an unknown draft", R"([{"draft_id":"d9","action":"keep"}])", "final pass: unknown draft_id d9"},
      {"an action with a capital letter", R"([{"draft_id":"d1","action":"Keep"}])", "final pass: unknown action Keep"},
      {"a merge into a draft kept later",
       R"([{"draft_id":"d2","action":"merge","merged_with":"d1"},{"draft_id":"d1","action":"keep"},)"
       R"({"draft_id":"d3","action":"discard"},{"draft_id":"d4","action":"discard"}])",
       ""},
      {"a merge into a merged draft",
       "[" + d1_keep + R"(,{"draft_id":"d2","action":"merge","merged_with":"d3"},)"
       R"({"draft_id":"d3","action":"merge","merged_with":"d1"},{"draft_id":"d4","action":"discard"}])",
       "final pass: merge target d3 is not a kept survivor"},
      {"a merge into a discarded draft",
       "[" + d1_keep + R"(,{"draft_id":"d2","action":"merge","merged_with":"d3"},)"
       R"({"draft_id":"d3","action":"discard"},{"draft_id":"d4","action":"discard"}])",
       "final pass: merge target d3 is not a kept survivor"},
      {"a merge into a draft no commit names", R"([{"draft_id":"d2","action":"merge","merged_with":"d9"}])",
       "final pass: merge target d9 is not a kept survivor"},
      {"a merge without a target (blank counts as none)",
       R"([{"draft_id":"d2","action":"merge","merged_with":"  "}])", "final pass: merge missing merged_with"},
      {"a merge into itself", R"([{"draft_id":"d1","action":"keep"},{"draft_id":"d2","action":"merge","merged_with":"d2"}])",
       "final pass: merge self-reference"},
      {"a merge with a keep-only field",
       "[" + d1_keep + R"(,{"draft_id":"d2","action":"merge","merged_with":"d1","related_to_long_ids":[4]}])",
       "final pass: the commit for draft d2 merges it but also carries keep-only fields (edited_content, "
       "edited_scope, supersede_long_ids, related_to_drafts, or related_to_long_ids) \u2014 a merge takes only "
       "merged_with"},
      {"a discard with an empty list and a null edit",
       "[" + d1_keep +
           R"(,{"draft_id":"d2","action":"discard","supersede_long_ids":[],"edited_content":null},)"
           R"({"draft_id":"d3","action":"discard"},{"draft_id":"d4","action":"discard"}])",
       ""},
      {"a discard with a list", R"([{"draft_id":"d2","action":"discard","supersede_long_ids":[9]}])",
       "final pass: the commit for draft d2 discards it but also carries other fields \u2014 a discard takes only "
       "draft_id and action"},
      {"a keep naming merged_with", R"([{"draft_id":"d1","action":"keep","merged_with":"d2"}])",
       "final pass: the commit for draft d1 keeps it but also names merged_with \u2014 merged_with belongs to a "
       "merge, not a keep"},
      {"a relation to itself", R"([{"draft_id":"d1","action":"keep","related_to_drafts":["d1"]}])",
       "final pass: related_to_drafts self-reference"},
      {"a relation outside the batch", R"([{"draft_id":"d1","action":"keep","related_to_drafts":["d9"]}])",
       "final pass: related_to_drafts names d9, which is not a draft in this batch"},
      {"a relation to a discarded draft",
       R"([{"draft_id":"d1","action":"keep","related_to_drafts":["d2"]},{"draft_id":"d2","action":"discard"}])",
       "final pass: related_to_drafts names d2, which is not being kept \u2014 a relation can only point at a draft "
       "you are keeping"},
      {"a relation to a draft kept later",
       R"([{"draft_id":"d1","action":"keep","related_to_drafts":["d3"]},{"draft_id":"d3","action":"keep"},)"
       R"({"draft_id":"d2","action":"discard"},{"draft_id":"d4","action":"discard"}])",
       ""},
      {"a draft left undecided", "[" + d1_keep + R"(,{"draft_id":"d2","action":"discard"}])",
       "final pass: commits must cover every pending draft"},
      {"another project's scope", R"([{"draft_id":"d1","action":"keep","edited_scope":"project:q"}])",
       "invalid scope \"project:q\""},
      {"a role that is no agent", R"([{"draft_id":"d1","action":"keep","edited_scope":"role:nobody"}])",
       "invalid scope \"role:nobody\""},
      {"a built-in role and the user scope",
       R"([{"draft_id":"d1","action":"keep","edited_scope":"role:implementer"},)"
       R"({"draft_id":"d2","action":"keep","edited_scope":"user"},)"
       R"({"draft_id":"d3","action":"discard"},{"draft_id":"d4","action":"discard"}])",
       ""},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal(c.commits), c.want) << c.name;
}

TEST(CheckCommits, ScopesFollowTheDrain) {
  const std::string other_project =
      R"([{"draft_id":"d1","action":"keep","edited_scope":"project:q"},{"draft_id":"d2","action":"discard"},)"
      R"({"draft_id":"d3","action":"discard"},{"draft_id":"d4","action":"discard"}])";
  EXPECT_EQ(refusal(other_project, "project:p"), "invalid scope \"project:q\"");
  EXPECT_EQ(refusal(other_project, "role:oru"), "");
  const std::string custom_role =
      R"([{"draft_id":"d1","action":"keep","edited_scope":"role:reviewer-x"},{"draft_id":"d2","action":"discard"},)"
      R"({"draft_id":"d3","action":"discard"},{"draft_id":"d4","action":"discard"}])";
  EXPECT_EQ(refusal(custom_role), "invalid scope \"role:reviewer-x\"");
  EXPECT_EQ(refusal(custom_role, "project:p", {"reviewer-x"}), "");
}

TEST(CheckCommits, ContentIsCountedInCharactersUpToOneThousand) {
  auto with_content = [](std::string content) {
    FinalPassOutput s = decoded(
        R"([{"draft_id":"d1","action":"keep"},{"draft_id":"d2","action":"discard"},)"
        R"({"draft_id":"d3","action":"discard"},{"draft_id":"d4","action":"discard"}])");
    s.commits[0].edited_content = std::move(content);
    return final_pass::check_commits(batch(), s, "project:p", {});
  };
  std::string thousand;
  for (int i = 0; i < 1000; ++i) thousand += "\u00e9";  // two bytes each
  auto ok = with_content(thousand);
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->at(0).content, thousand);
  auto too_long = with_content(thousand + "e");
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().message(), "consolidator content exceeds maximum length (1001 > 1000 characters)");
}

TEST(CheckCommits, KeptDraftsCarryTheirEditsAndAbsorbMerges) {
  auto kept = final_pass::check_commits(
      batch(),
      decoded(R"([{"draft_id":"d2","action":"merge","merged_with":"d1"},)"
              R"({"draft_id":"d1","action":"keep","edited_content":" \n ","supersede_long_ids":[9,8,9],)"
              R"("related_to_long_ids":[3],"related_to_drafts":["d3"]},)"
              R"({"draft_id":"d3","action":"keep","edited_content":" new text ","edited_scope":"user"},)"
              R"({"draft_id":"d4","action":"discard"}])"),
      "project:p", {});
  ASSERT_TRUE(kept) << kept.error().message();
  const std::vector<KeptDraft> want{
      // A blank edit keeps the draft's own text; 70, 71 with a merged 72, 71 give 70, 71, 72.
      {"d1", "fact", "project:p", "draft one", {70, 71, 72}, {9, 8, 9}, {"d3"}, {3}, "merged", 0.5},
      {"d3", "fact", "user", " new text ", {5}, {}, {}, {}, "kept", 0.7},
  };
  EXPECT_EQ(*kept, want);
  EXPECT_EQ(final_pass::discarded_coverage(batch(), decoded(R"([{"draft_id":"d4","action":"discard"},)"
                                                             R"({"draft_id":"d2","action":"discard"},)"
                                                             R"({"draft_id":"d9","action":"discard"}])")),
            (Ids{6, 72, 71}));
}

TEST(SubmissionTexts, CountsReachAndFailures) {
  auto accepted = [](std::size_t kept, Ids superseded) {
    AcceptedSubmission a;
    a.kept.resize(kept);
    a.supersede_ids = std::move(superseded);
    return a;
  };
  EXPECT_EQ(final_pass::accepted_text(1, accepted(1, {})),
            "Recorded decisions for 1 draft: 1 kept or merged, 0 existing memories superseded. This drain is complete.");
  EXPECT_EQ(final_pass::accepted_text(1, accepted(1, {4})),
            "Recorded decisions for 1 draft: 1 kept or merged, 1 existing memory superseded. This drain is complete.");
  EXPECT_EQ(final_pass::accepted_text(2, accepted(1, {4, 4})),
            "Recorded decisions for 2 drafts: 1 kept or merged, 2 existing memories superseded. This drain is complete.");
  EXPECT_EQ(final_pass::drain_reach_text("project:p"),
            "this project (`project:p`), the global `user` scope, or a `role:` scope \u2014 never another project's");
  EXPECT_EQ(final_pass::drain_reach_text("role:oru"),
            "your own scope (`role:oru`), the global `user` scope, any `role:` scope, or any project's scope");
  EXPECT_EQ(final_pass::tool_failure_text(SubmissionError::rejected("no")), "no");
}

TEST(RetrievedIdsSet, MissingKeepsOrderAndRepeatsUnderConcurrentInserts) {
  auto set = RetrievedIds::make();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([set, t] {
      for (std::int64_t i = 0; i < 500; ++i) set->insert(i * 4 + t);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(set->size(), 2000u);
  EXPECT_TRUE(set->contains(1999));
  EXPECT_EQ(set->missing(Ids{7, 2000, 3, 2001, 2000}), (Ids{2000, 2001, 2000}));
}

// ---- the long-id rules on a real store -----------------------------------------------------------------

class LongIdRules : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    own = add({.scope = "project:p"});
    user = add({.scope = "user"});
    role = add({.scope = "role:implementer"});
    by_operator = add({.scope = "project:p", .actor_role = "operator"});
    other_project = add({.scope = "project:q"});
    inactive = add({.scope = "project:p", .active = 0});
    short_row = add(short_entry("project:p"));
    auto w = store_->lock_writer();
    sqlite3_trace_v2(w.connection().raw(), SQLITE_TRACE_STMT, &LongIdRules::on_statement, &statements);
  }

  static int on_statement(unsigned, void* counter, void*, void*) {
    ++*static_cast<std::atomic<int>*>(counter);
    return 0;
  }

  // One pending draft d1, kept with the given long ids; the rest of the context as the session had it.
  Checked check(Ids supersede, Ids related, std::string_view scope = "project:p") {
    FinalPassOutput s;
    s.commits.push_back(FinalCommit{"d1", "keep", {}, {}, {}, std::move(supersede), {}, std::move(related)});
    return run(final_pass::check_submission(context(scope), std::move(s)));
  }
  std::shared_ptr<const final_pass::SubmissionContext> context(std::string_view scope) {
    return std::make_shared<const final_pass::SubmissionContext>(final_pass::SubmissionContext{
        {{"d1", "fact", std::string(scope), "draft one", 0.5, {1}}}, std::string(scope), {}, retrieved, store_});
  }
  Checked run(asio::awaitable<Checked> op) {
    std::promise<Checked> done;
    auto result = done.get_future();
    auto shared = std::make_shared<asio::awaitable<Checked>>(std::move(op));
    corvane::async::spawn(rt.executor(), "final_pass_check_test", [&done, shared]() -> asio::awaitable<void> {
      done.set_value(co_await std::move(*shared));
    });
    return result.get();
  }
  std::string refusal(const Checked& c) { return c ? std::string() : final_pass::tool_failure_text(c.error()); }
  void retrieve_all() { retrieved->insert(Ids{own, user, role, by_operator, other_project, inactive, short_row}); }

  std::int64_t own = 0, user = 0, role = 0, by_operator = 0, other_project = 0, inactive = 0, short_row = 0;
  RetrievedIds::Ptr retrieved = RetrievedIds::make();
  std::atomic<int> statements = 0;
  corvane::async::Runtime rt;
};

TEST_F(LongIdRules, AcceptsIdsInReachAndCountsThem) {
  retrieve_all();
  auto ok = check({own, user}, {role, by_operator});
  ASSERT_TRUE(ok) << refusal(ok);
  EXPECT_EQ(ok->supersede_ids, (Ids{own, user}));
  EXPECT_EQ(ok->related_ids, (Ids{role, by_operator}));
  EXPECT_EQ(final_pass::accepted_text(1, *ok),
            "Recorded decisions for 1 draft: 1 kept or merged, 2 existing memories superseded. This drain is complete.");
  EXPECT_EQ(statements, 2);
}

TEST_F(LongIdRules, OverlapIsRefusedBeforeAnythingIsAsked) {
  auto both = check({7, 8}, {9, 7, 8});
  EXPECT_EQ(refusal(both),
            "related_to_long_ids [7, 8] are also being superseded in this submission. A deleted memory cannot remain a "
            "relation target: remove the relation or do not supersede that memory.");
  EXPECT_EQ(statements, 0);
}

TEST_F(LongIdRules, IdsNotRetrievedAreRefusedWithoutAQuery) {
  retrieved->insert(own);
  EXPECT_EQ(refusal(check({own, 999, 998, 999}, {})),
            "supersede_long_ids [999, 998, 999] were not retrieved this pass. A supersede is a deletion, so you may "
            "only name a row you have actually read: search for it with SearchMemory (or walk to it with "
            "MemoryNeighbors) and read it first, then supersede the id you saw \u2014 or drop the supersede and just "
            "keep the draft.");
  EXPECT_EQ(statements, 0);
  EXPECT_EQ(refusal(check({}, {own, 999})),
            "related_to_long_ids [999] were not retrieved this pass. Search for each existing memory with "
            "SearchMemory, or walk to it with MemoryNeighbors, before recording the relationship.");
  EXPECT_EQ(statements, 0);
}

TEST_F(LongIdRules, OperatorRowsMayBeRelatedButNotSuperseded) {
  retrieve_all();
  EXPECT_EQ(refusal(check({by_operator}, {})),
            "supersede_long_ids [" + std::to_string(by_operator) +
                "] cannot be superseded by this drain. A supersede may only name a long-tier row that is active, "
                "machine-authored, and in a scope this drain can search: this project (`project:p`), the global "
                "`user` scope, or a `role:` scope \u2014 never another project's. An operator-authored row and an "
                "id that does not exist are refused as well. Retrieve the row and check it before superseding it "
                "\u2014 or drop the supersede and just keep the draft.");
  EXPECT_TRUE(check({}, {by_operator}));
}

TEST_F(LongIdRules, AnotherProjectIsOutOfReachExceptForTheOperatorsDrain) {
  retrieve_all();
  auto project = check({other_project, own, inactive}, {});
  EXPECT_TRUE(refusal(project).starts_with("supersede_long_ids [" + std::to_string(other_project) + ", " +
                                           std::to_string(inactive) + "] cannot be superseded by this drain."))
      << refusal(project);
  EXPECT_TRUE(check({other_project}, {}, "role:oru"));
  auto oru = check({short_row}, {}, "role:oru");
  EXPECT_EQ(refusal(oru),
            "supersede_long_ids [" + std::to_string(short_row) +
                "] cannot be superseded by this drain. A supersede may only name a long-tier row that is active, "
                "machine-authored, and in a scope this drain can search: your own scope (`role:oru`), the global "
                "`user` scope, any `role:` scope, or any project's scope. An operator-authored row and an id that "
                "does not exist are refused as well. Retrieve the row and check it before superseding it \u2014 or "
                "drop the supersede and just keep the draft.");
  retrieved->insert(4242);
  EXPECT_EQ(refusal(check({}, {other_project, 4242, inactive})),
            "related_to_long_ids [" + std::to_string(other_project) + ", 4242, " + std::to_string(inactive) +
                "] do not name active long-term memories in a scope this drain can search. Retrieve valid targets "
                "and use their ids; operator-authored memories are allowed because relating does not modify them.");
}

TEST_F(LongIdRules, AClosedStoreIsNotTheSubmissionsFault) {
  retrieve_all();
  {
    auto w = store_->lock_writer();
    ASSERT_TRUE(w.connection().close());
  }
  const std::string suffix =
      " \u2014 this is not a problem with your submission. Try once more; if it fails again, stop.";
  for (const auto& [supersede, related] : {std::pair<Ids, Ids>{{own}, {}}, std::pair<Ids, Ids>{{}, {own}}}) {
    auto failed = check(supersede, related);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind(), SubmissionError::Kind::Store);
    EXPECT_EQ(refusal(failed), "could not validate the submission: sqlite: bad parameter or other API misuse "
                               "(code 21)" + suffix);
  }
}

TEST_F(LongIdRules, ArgumentsOfTheWrongShapeAreRefusedWithTheExpectedShape) {
  auto as_text = run(final_pass::check_arguments(context("project:p"), nlohmann::json("keep everything")));
  EXPECT_EQ(refusal(as_text),
            "the submitted arguments do not match the expected shape: invalid type: string \"keep everything\", "
            "expected struct FinalPassOutput. Expected `commits`, each with a draft_id and an action of \"keep\", "
            "\"merge\", or \"discard\".");
  auto no_commits = run(final_pass::check_arguments(context("project:p"), nlohmann::json::object()));
  EXPECT_TRUE(refusal(no_commits).starts_with(
      "the submitted arguments do not match the expected shape: missing field `commits`"))
      << refusal(no_commits);
  auto good = run(final_pass::check_arguments(
      context("project:p"), nlohmann::json::parse(R"({"commits":[{"draft_id":"d1","action":"discard"}]})")));
  ASSERT_TRUE(good) << refusal(good);
  EXPECT_EQ(good->discarded_covers, Ids{1});
  EXPECT_TRUE(good->kept.empty());
  EXPECT_EQ(statements, 0);
}

}  // namespace final_pass_check_test
