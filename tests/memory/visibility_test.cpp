// Which long entries an agent, the operator and the consolidation code may act on.
#include "memory/visibility.h"

#include <gtest/gtest.h>

#include "entries_fixture.h"
#include "memory/consolidation_error.h"

namespace visibility_test {

using namespace memory_test;
using Ids = std::vector<std::int64_t>;
namespace queries = corvane::memory::queries;

class VisibilityTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    project_b = add({.scope = "project:b"});
    leader = add({.scope = "role:leader"});
    operator_user = add({.scope = "user", .actor_role = "operator"});
    forgotten = add({.scope = "user", .active = 0});
    short_row = add(short_entry("user"));
    own = add({.scope = "project:a"});
  }
  std::int64_t project_b = 0, leader = 0, operator_user = 0, forgotten = 0, short_row = 0, own = 0;
};

TEST_F(VisibilityTest, ListChecksReturnTheFailingIdsInInputOrder) {
  const std::int64_t missing = 9999;
  struct Case {
    const char* name;
    Ids ids;
    std::string scope;
    Ids agent_fails;
    Ids operator_fails;
  } cases[] = {
      {"another project fails from a project", {project_b, own}, "project:a", {project_b}, {project_b}},
      {"every project passes from role:oru", {project_b, own}, "role:oru", {}, {}},
      {"a role scope passes everywhere", {leader}, "project:zzz", {}, {}},
      {"operator-written entries fail the agent form only", {operator_user}, "project:a", {operator_user}, {}},
      {"missing, forgotten and short ids fail", {missing, forgotten, short_row}, "user",
       {missing, forgotten, short_row}, {missing, forgotten, short_row}},
      {"repeats come back as often as given", {project_b, own, project_b}, "project:a", {project_b, project_b},
       {project_b, project_b}},
      {"an empty list", {}, "project:a", {}, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(store_->long_ids_not_visible_to_agent(c.ids, c.scope).value(), c.agent_fails) << c.name;
    EXPECT_EQ(store_->long_ids_not_visible(c.ids, c.scope).value(), c.operator_fails) << c.name;
    // The consolidation filters return the complement, in input order.
    Ids agent_pass, operator_pass;
    for (auto id : c.ids) {
      if (std::find(c.agent_fails.begin(), c.agent_fails.end(), id) == c.agent_fails.end()) agent_pass.push_back(id);
      if (std::find(c.operator_fails.begin(), c.operator_fails.end(), id) == c.operator_fails.end()) {
        operator_pass.push_back(id);
      }
    }
    EXPECT_EQ(queries::visible_long_ids_agent(*store_, c.ids, c.scope).value(), agent_pass) << c.name;
    EXPECT_EQ(queries::visible_long_ids_oru(*store_, c.ids, c.scope).value(), operator_pass) << c.name;
    EXPECT_EQ(queries::long_ids_unfit_to_supersede(*store_, c.scope, c.ids).value(), c.agent_fails) << c.name;
    EXPECT_EQ(queries::long_ids_unfit_to_relate(*store_, c.scope, c.ids).value(), c.operator_fails) << c.name;
  }
}

TEST_F(VisibilityTest, AnEmptyListNeverWaitsForTheWriter) {
  auto held = store_->lock_writer();
  Ids none;
  std::thread t([&] {
    EXPECT_EQ(queries::visible_long_ids_agent(*store_, none, "user").value(), Ids{});
    EXPECT_EQ(store_->long_ids_not_visible(none, "user").value(), Ids{});
  });
  t.join();
}

TEST_F(VisibilityTest, TheSingleCheckNeverWidensAndLetsForgottenEntriesPass) {
  struct Case {
    std::int64_t id;
    std::string scope;
    bool passes;
  } cases[] = {
      {own, "project:a", true},       {leader, "project:a", true},     {forgotten, "project:a", true},
      {project_b, "project:a", false}, {project_b, "role:oru", false}, {short_row, "user", false},
      {9999, "user", false},
  };
  for (const auto& c : cases) {
    auto r = store_->check_long_entry_visible(c.id, c.scope);
    EXPECT_EQ(r.has_value(), c.passes) << c.id << " from " << c.scope;
    if (!r) {
      EXPECT_EQ(r.error().message(), "sqlite: query returned no rows (code 101)");
    }
  }
}

TEST_F(VisibilityTest, IdChecksFindTheirRowsByKeyNotByWalkingTheLongTier) {
  using corvane::memory::visibility::LongIdCheck;
  auto w = store_->lock_writer();
  for (auto check : {LongIdCheck::Agent, LongIdCheck::Operator}) {
    auto plan = w.connection().prepare("EXPLAIN QUERY PLAN " +
                                       corvane::memory::visibility::long_ids_sql(3, "project:a", check));
    ASSERT_TRUE(plan);
    std::string steps;
    while (plan->step().value() == sqlite::Step::Row) steps += std::string(plan->column_text(3)) + ";";
    EXPECT_EQ(steps, "SEARCH entries USING INTEGER PRIMARY KEY (rowid=?);");
  }
}

TEST(VisibilitySql, TheStatementIsBuiltOnce) {
  using corvane::memory::visibility::LongIdCheck;
  namespace v = corvane::memory::visibility;
  EXPECT_EQ(v::scope_clause("e.scope", "?2"), "(e.scope = ?2 OR e.scope = 'user' OR e.scope LIKE 'role:%')");
  EXPECT_EQ(v::long_ids_sql(2, "project:a", LongIdCheck::Operator),
            "SELECT id FROM entries NOT INDEXED WHERE id IN (?,?) AND tier = 'long' AND active = 1 AND (scope = ? OR scope = "
            "'user' OR scope LIKE 'role:%')");
  EXPECT_EQ(v::long_ids_sql(1, "role:oru", LongIdCheck::Agent),
            "SELECT id FROM entries NOT INDEXED WHERE id IN (?) AND tier = 'long' AND active = 1 AND (scope = ? OR scope = "
            "'user' OR scope LIKE 'role:%' OR scope LIKE 'project:%') AND actor_role != 'operator'");
}

}  // namespace visibility_test
