// Permission rules: the check and its order, the built-ins, the loader's seeding, id filling and
// dropping, the JSON form and labels.
#include "settings/document/permission_rule.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "base/json/roads.h"
#include "base/uuid.h"
#include "settings/document/settings_load.h"

namespace corvane::settings::permission_rule_test {

using K = PermissionRuleError::Kind;

PermissionRule rule(std::optional<std::string> tool, std::optional<std::string> specifier, std::string reason = "why",
                    RuleMode mode = RuleMode::Ask, AskApprover approver = AskApprover::Operator) {
  return PermissionRule{"id", std::move(tool), std::move(specifier), true, mode, approver, std::move(reason)};
}

struct CheckRow {
  PermissionRule rule;
  std::optional<K> fails;  // none: passes
};

TEST(PermissionRuleCheck, StepsRunInOrderAndTheFirstFailureDecides) {
  const std::vector<CheckRow> rows = {
      {rule(std::nullopt, std::nullopt, "   "), K::EmptyReason},  // the reason before the missing tool
      {rule("*", std::nullopt), K::EmptyTool},
      {rule(" ", std::nullopt), K::EmptyTool},
      {rule(std::nullopt, "rm *"), K::EmptyTool},
      {rule(" *", std::nullopt), std::nullopt},  // "*" is compared as stored
      {rule("mcp__*__*", std::nullopt), std::nullopt},
      {rule("Bash", "  ", "why", RuleMode::Deny, AskApprover::Leader), K::ApproverOnlyForAsk},  // before the specifier
      {rule("Bash", std::nullopt, "why", RuleMode::Deny), std::nullopt},
      {rule("Bash", "  "), K::EmptySpecifier},
      {rule("WebFetch", "domain:"), K::EmptyDomain},
      {rule("WebFetch", "domain:   "), K::EmptyDomain},
      {rule("WebFetch", "domain:api.github.com"), std::nullopt},
      {rule("WebFetch", "api.github.com"), K::WebFetchScopeMustBeDomain},
      {rule("WebFetch", "command:curl x"), K::CommandPrefixFootgun},
      {rule("WebFetch", std::nullopt), std::nullopt},
      {rule("Bash", "domain:x.com"), K::DomainSpecifierRequiresWebFetch},
      {rule("Bash", "command:rm"), K::CommandPrefixFootgun},
      {rule("Bash", "command"), std::nullopt},
      {rule("Bash", " command:rm"), std::nullopt},  // prefixes are tested on the untrimmed text
      {rule("Read", "src/[a"), K::InvalidPathGlob},
      {rule("Glob", "{a,b"), K::InvalidPathGlob},
      {rule("Edit", "a}"), K::InvalidPathGlob},
      {rule("Write", "**/*.{rs,toml}"), std::nullopt},
      {rule("Grep", "[]x]/?.txt"), std::nullopt},
      {rule("read", "src/[a"), std::nullopt},  // only the five exact names are path tools
      {rule("Bash", "git push:*"), std::nullopt},
  };
  for (const CheckRow& row : rows) {
    SCOPED_TRACE(row.rule.label() + " reason=" + row.rule.reason);
    auto ok = row.rule.validate();
    if (!row.fails) {
      EXPECT_TRUE(ok) << ok.error().message();
    } else {
      ASSERT_FALSE(ok);
      EXPECT_EQ(ok.error().kind, *row.fails) << ok.error().debug();
    }
  }
}

TEST(PermissionRuleCheck, TextsAndDebugForms) {
  auto glob = rule("Read", "src/[a").validate();
  ASSERT_FALSE(glob);
  EXPECT_EQ(glob.error().message(), "not a valid path glob for Read: unclosed character class; missing ']'");
  EXPECT_EQ(glob.error().debug(), R"(InvalidPathGlob { tool: "Read", message: "unclosed character class; missing ']'" })");
  for (const char* spec : {"domain:", "x"}) {
    auto e = rule("WebFetch", spec).validate();
    ASSERT_FALSE(e);
    EXPECT_NE(e.error().message().find("WebFetch(domain:api.github.com)"), std::string::npos);
  }
  auto dom = rule("Bash", "domain:x").validate();
  EXPECT_EQ(dom.error().message(), "a domain: scope is only valid on WebFetch, e.g. WebFetch(domain:api.github.com)");
  EXPECT_EQ(dom.error().debug(), "DomainSpecifierRequiresWebFetch");
}

TEST(PermissionRuleBuiltins, AllFiftyTwoPassWithUniquePairsAndFreshIds) {
  const auto rules = permission_rules::builtin_rules();
  ASSERT_EQ(rules.size(), 52u);
  std::set<std::pair<std::optional<std::string>, std::optional<std::string>>> pairs;
  std::set<std::string> ids;
  for (const PermissionRule& r : rules) {
    EXPECT_TRUE(r.validate()) << r.label();
    EXPECT_TRUE(r.enabled);
    EXPECT_EQ(r.mode, RuleMode::Ask);
    EXPECT_TRUE(Uuid::parse(r.id)) << r.id;
    pairs.emplace(r.tool, r.specifier);
    ids.insert(r.id);
  }
  EXPECT_EQ(pairs.size(), 52u);
  EXPECT_EQ(ids.size(), 52u);
  EXPECT_EQ(rules.front().label(), "Bash(git commit:*)");
  EXPECT_EQ(rules.front().approver, AskApprover::Leader);
  EXPECT_EQ(rules[48].label(), "PowerShell(*Remove-Item *-Recurse*)");
  EXPECT_EQ(rules.back().label(), "mcp__*__execute*");
  EXPECT_EQ(rules.back().approver, AskApprover::Operator);
}

TEST(PermissionRuleLoad, SeedingKeepsTheUsersRuleOnABuiltinPairFirst) {
  auto loaded = settings::load_text(
      R"({"permission_rules":[{"id":"mine","tool":"Bash","specifier":"git push:*","mode":"deny","reason":"never"}]})",
      "/d");
  ASSERT_TRUE(loaded) << loaded.error().message();
  const auto& rules = loaded->settings.permission_rules;
  ASSERT_EQ(rules.size(), 52u);
  EXPECT_EQ(rules.front().id, "mine");
  EXPECT_EQ(rules.front().mode, RuleMode::Deny);
  EXPECT_TRUE(loaded->settings.permission_rules_seeded);
  // The other 51 follow in table order.
  std::vector<std::string> expected;
  for (const auto& b : permission_rules::builtin_rules()) {
    if (b.label() != "Bash(git push:*)") expected.push_back(b.label());
  }
  std::vector<std::string> got;
  for (std::size_t i = 1; i < rules.size(); ++i) got.push_back(rules[i].label());
  EXPECT_EQ(got, expected);

  auto seeded = settings::load_text(R"({"permission_rules":[],"permission_rules_seeded":true})", "/d");
  ASSERT_TRUE(seeded);
  EXPECT_TRUE(seeded->settings.permission_rules.empty()) << "deleted built-ins stay deleted";
}

TEST(PermissionRuleLoad, BlankIdsGetDistinctFreshIdsAndOthersAreKept) {
  auto loaded = settings::load_text(
      R"({"permission_rules_seeded":true,"permission_rules":[)"
      R"({"tool":"Bash","reason":"a"},{"id":"  ","tool":"Bash","reason":"b"},{"id":"not-a-uuid","tool":"Bash","reason":"c"}]})",
      "/d");
  ASSERT_TRUE(loaded);
  const auto& rules = loaded->settings.permission_rules;
  ASSERT_EQ(rules.size(), 3u);
  EXPECT_TRUE(Uuid::parse(rules[0].id));
  EXPECT_TRUE(Uuid::parse(rules[1].id));
  EXPECT_NE(rules[0].id, rules[1].id);
  EXPECT_EQ(rules[2].id, "not-a-uuid");
}

struct FormRow {
  std::string input;
  std::string result;  // "=" and the compact writing, or the refusal
};

TEST(PermissionRuleForm, ReadsEveryShapeAndWritesAllSevenMembers) {
  const std::string defaults =
      R"(={"id":"","tool":null,"specifier":null,"enabled":true,"mode":"deny","approver":"operator","reason":""})";
  const std::vector<FormRow> rows = {
      {"{}", defaults},
      {"[]", defaults},
      {R"({"tool":null,"specifier":null,"other":[1,2]})", defaults},
      {R"({"mode":"ask"})",
       R"(={"id":"","tool":null,"specifier":null,"enabled":true,"mode":"ask","approver":"operator","reason":""})"},
      {R"({"mode":{"ask":null},"approver":"leader"})",
       R"(={"id":"","tool":null,"specifier":null,"enabled":true,"mode":"ask","approver":"leader","reason":""})"},
      {R"(["i","Bash","git *"])",
       R"(={"id":"i","tool":"Bash","specifier":"git *","enabled":true,"mode":"deny","approver":"operator","reason":""})"},
      {R"(["i",null,null,true,"deny","operator","r","extra"])", "invalid length 8, expected fewer elements in array"},
      {R"({"mode":"allow"})", "unknown variant `allow`, expected `deny` or `ask`"},
      {R"({"approver":"Operator"})",
       "unknown variant `Operator`, expected one of `leader`, `orchestrator`, `operator`"},
      {R"({"mode":{"ask":1}})", "invalid type: integer `1`, expected unit"},
      {R"({"mode":{"ask":null,"deny":null}})", "invalid value: map, expected map with a single key"},
      {R"({"mode":1})", "invalid type: integer `1`, expected string or map"},
      {R"({"enabled":null})", "invalid type: null, expected a boolean"},
      {R"({"id":null})", "invalid type: null, expected a string"},
      {R"("Bash")", "invalid type: string \"Bash\", expected struct PermissionRule"},
  };
  for (const FormRow& row : rows) {
    SCOPED_TRACE(row.input);
    auto r = json::from_document<PermissionRule>(row.input);
    EXPECT_EQ(r ? "=" + json::to_json(*r) : r.error().message(), row.result);
  }
}

TEST(PermissionRuleForm, Labels) {
  EXPECT_EQ(rule("Bash", "git commit:*").label(), "Bash(git commit:*)");
  EXPECT_EQ(rule("mcp__*__*delete*", std::nullopt).label(), "mcp__*__*delete*");
  EXPECT_EQ(rule(std::nullopt, "rm *").label(), "(no tool)(rm *)");
  EXPECT_EQ(rule(std::nullopt, std::nullopt).label(), "(no tool)");
}

}  // namespace corvane::settings::permission_rule_test
