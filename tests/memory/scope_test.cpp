// Scope keys, the reader scope sets, their filter texts and the two write-permission tests.
#include "memory/scope.h"

#include <gtest/gtest.h>

namespace scope_test {

using namespace corvane::memory;
using L = std::vector<std::string>;

const auto kProject = corvane::Uuid::parse("0190F5A2-7C3B-7D4E-8F00-0123456789AB").value();

TEST(Scope, ProjectKeysRoundTripAndOtherKeysAreNotProjects) {
  EXPECT_EQ(scope::project_scope(kProject), "project:0190f5a2-7c3b-7d4e-8f00-0123456789ab");
  EXPECT_EQ(scope::parse_project_scope(scope::project_scope(kProject)), kProject);
  EXPECT_EQ(scope::parse_project_scope("project:0190F5A2-7C3B-7D4E-8F00-0123456789AB"), kProject);
  for (const char* key : {"project:", "role:oru", "user", "project:not-a-uuid", "project",
                          "Project:0190f5a2-7c3b-7d4e-8f00-0123456789ab",
                          "project:0190f5a2-7c3b-7d4e-8f00-0123456789ab "}) {
    EXPECT_EQ(scope::parse_project_scope(key), std::nullopt) << key;
  }
}

TEST(Scope, ReadSetsAndTheirFilterTexts) {
  const std::string p = scope::project_scope(kProject);
  struct Case {
    const char* name;
    ScopeSet set;
    L scopes;
    ScopeWidening widen;
    std::string filter;
  } cases[] = {
      {"agent in a project", scope::agent_read_scopes(p, "implementer"), {"user", p, "role:implementer"},
       ScopeWidening::AsGiven, "user," + p + ",role:implementer"},
      {"agent whose own scope is user", scope::agent_read_scopes("user", "planner"), {"user", "role:planner"},
       ScopeWidening::AsGiven, "user,role:planner"},
      {"agent whose own scope is its role", scope::agent_read_scopes("role:planner", "planner"),
       {"user", "role:planner"}, ScopeWidening::AsGiven, "user,role:planner"},
      {"operator", scope::oru_read_scopes(), {"user", "role:oru"}, ScopeWidening::AsGiven, "user,role:oru"},
      {"RecallProject", scope::project_read_scopes(kProject), {p}, ScopeWidening::AsGiven, p},
      {"user consolidation", scope::consolidator_read_scopes("user"), {"user"}, ScopeWidening::AddRoles,
       "user,role:*"},
      {"operator consolidation", scope::consolidator_read_scopes("role:oru"), {"role:oru", "user"},
       ScopeWidening::AddRolesAndProjects, "role:oru,user,role:*,project:*"},
      {"project consolidation", scope::consolidator_read_scopes(p), {p, "user"}, ScopeWidening::AddRoles,
       p + ",user,role:*"},
      {"empty and unwidened", ScopeSet{}, {}, ScopeWidening::AsGiven, ""},
      {"empty but widened", ScopeSet{{}, ScopeWidening::AddRolesAndProjects}, {}, ScopeWidening::AddRolesAndProjects,
       "role:*,project:*"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.set.scopes, c.scopes) << c.name;
    EXPECT_EQ(c.set.widen, c.widen) << c.name;
    EXPECT_EQ(c.set.filter_text(), c.filter) << c.name;
  }
}

TEST(Scope, DesktopWritesArePermittedForUserOwnAndRoleScopes) {
  struct Case {
    const char* key;
    const char* own;
    bool permitted;
  } cases[] = {
      {"user", "project:a", true},      {"project:a", "project:a", true}, {"role:x", "project:a", true},
      {"role:anything", "user", true},  {"role:", "project:a", false},    {"project:b", "project:a", false},
      {"project:a", "role:oru", false}, {"User", "project:a", false},     {"", "project:a", false},
  };
  for (const auto& c : cases) EXPECT_EQ(scope::is_permitted(c.key, c.own), c.permitted) << c.key << " / " << c.own;
}

TEST(Scope, ConsolidationScopesFollowTheirOwnRules) {
  const L custom{"reviewer-bot"};
  struct Case {
    const char* key;
    const char* own;
    bool allowed;
  } cases[] = {
      {"user", "project:a", true},
      {"role:oru", "project:a", true},              // the persona's name is reserved
      {"role:implementer", "user", true},           // a built-in type
      {"role:reviewer-bot", "project:a", true},     // a custom agent of this context
      {"role:stranger", "role:stranger", false},    // unknown role, even as the own scope
      {"role:", "role:oru", false},
      {"project:b", "role:oru", true},              // the operator's consolidation reaches every project
      {"project:", "role:oru", true},
      {"projects", "role:oru", false},
      {"project:b", "project:a", false},
      {"project:a", "project:a", true},
      {"user2", "user2", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(scope::consolidation_scope_allowed(c.key, c.own, custom), c.allowed) << c.key << " / " << c.own;
  }
}

}  // namespace scope_test
