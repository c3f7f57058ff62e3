// The built-in skills are prose, but the skill resolver reads their frontmatter to decide which roles see
// which skill, and the Skill tool lists their descriptions. These tests pin the frontmatter, the role sets
// and the companion files on the committed text.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "base/ascii.h"
#include "base/utf8.h"
#include "testkit/temp_dir.h"
#include "tools/skill_resolver.h"

namespace corvane::tools::builtin_skills_text_test {
namespace {

namespace fs = std::filesystem;

const fs::path kRoot = fs::path(CORVANE_SOURCE_DIR) / "src" / "tools" / "builtin-skills";

std::string trimmed(std::string_view s) { return std::string(ascii::trim(s)); }

struct Frontmatter {
  std::vector<std::string> keys;  // in file order
  std::map<std::string, std::string> values;
  std::string body;
};

// The definition-file form: "---" opens and closes the block; "key: value" split at the first colon.
std::optional<Frontmatter> parse(const std::string& text) {
  std::istringstream in(text);
  std::string line;
  if (!std::getline(in, line) || trimmed(line) != "---") return std::nullopt;
  Frontmatter out;
  bool closed = false;
  while (std::getline(in, line)) {
    if (trimmed(line) == "---") {
      closed = true;
      break;
    }
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    const auto key = trimmed(std::string_view(line).substr(0, colon));
    out.keys.push_back(key);
    out.values[key] = trimmed(std::string_view(line).substr(colon + 1));
  }
  if (!closed) return std::nullopt;
  std::ostringstream rest;
  rest << in.rdbuf();
  out.body = trimmed(rest.str());
  return out;
}

// "[a, b, c]" → {a, b, c}; anything else is not a flow list.
std::optional<std::set<std::string>> flow_list(std::string_view value) {
  if (value.size() < 2 || value.front() != '[' || value.back() != ']') return std::nullopt;
  std::set<std::string> items;
  std::string_view rest = value.substr(1, value.size() - 2);
  while (!rest.empty()) {
    const auto comma = rest.find(',');
    const auto item = trimmed(rest.substr(0, comma));
    if (!item.empty()) items.insert(item);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return items;
}

const std::set<std::string> kAuditRoles = {"orchestrator", "workflow-reviewer", "leader", "auditor", "audit-runner",
                                           "all-rounder"};
const std::set<std::string> kPlanningRoles = {"planner", "plan-reviewer-overengineering", "plan-reviewer-gaps",
                                              "plan-reviewer-contracts", "plan-reviewer-industry-standards"};
const std::set<std::string> kTestRoles = {"orchestrator", "leader", "auditor", "audit-runner", "implementer",
                                          "cheap-coder"};

std::set<std::string> data_visualization_roles() {
  std::set<std::string> roles = {"orchestrator", "leader", "researcher", "implementer", "cheap-coder"};
  roles.insert(kPlanningRoles.begin(), kPlanningRoles.end());
  return roles;
}

struct SkillRow {
  std::string name;
  std::set<std::string> roles;
  bool reference;
};

const std::vector<SkillRow>& skills() {
  static const std::vector<SkillRow> rows = {
      {"android-best-practices-audit", kAuditRoles, true},
      {"android-correctness-audit", kAuditRoles, true},
      {"android-security-audit", kAuditRoles, true},
      {"backward-compat-audit", kAuditRoles, true},
      {"behavior-audit", kAuditRoles, true},
      {"best-practices-audit", kAuditRoles, true},
      {"bug-fix-planning", kPlanningRoles, true},
      {"code-comment-audit", kAuditRoles, true},
      {"correctness-audit", kAuditRoles, true},
      {"data-visualization", data_visualization_roles(), true},
      {"dependency-audit", kAuditRoles, true},
      {"feature-planning", kPlanningRoles, true},
      {"implementation-audit", kAuditRoles, true},
      {"ios-best-practices-audit", kAuditRoles, true},
      {"ios-correctness-audit", kAuditRoles, true},
      {"ios-security-audit", kAuditRoles, true},
      {"literature-review", {"orchestrator", "leader", "researcher"}, true},
      {"migration-audit", kAuditRoles, true},
      {"nonsense-audit", kAuditRoles, true},
      {"performance-audit", kAuditRoles, true},
      {"project-planning", kPlanningRoles, true},
      {"refactor-planning", kPlanningRoles, false},
      {"rust-best-practices-audit", kAuditRoles, true},
      {"rust-correctness-audit", kAuditRoles, true},
      {"rust-security-audit", kAuditRoles, true},
      {"security-audit", kAuditRoles, true},
      {"setup-cd", {"orchestrator", "leader"}, true},
      {"setup-ci", {"orchestrator", "leader"}, true},
      {"systematic-debugging", {"bug-hunter"}, false},
      {"test-coverage-audit", kAuditRoles, false},
      {"test-quality-audit", kAuditRoles, false},
      {"ui-audit", kAuditRoles, true},
      {"write-tests", kTestRoles, true},
      {"write-tests-android", kTestRoles, true},
      {"write-tests-deno", kTestRoles, true},
      {"write-tests-e2e", kTestRoles, true},
      {"write-tests-frontend", kTestRoles, true},
      {"write-tests-pgtap", kTestRoles, true},
      {"write-tests-rust", kTestRoles, true},
      {"write-tests-swift", kTestRoles, true},
  };
  return rows;
}

TEST(BuiltinSkillsText, TheTreeHoldsTheFortySkillsAndAReadme) {
  ASSERT_EQ(skills().size(), 40u);
  std::set<std::string> expected;
  for (const auto& skill : skills()) expected.insert(skill.name);
  std::set<std::string> folders;
  for (const auto& entry : fs::directory_iterator(kRoot)) {
    if (entry.is_directory()) {
      folders.insert(entry.path().filename().string());
    } else {
      EXPECT_EQ(entry.path().filename(), "README.md") << "stray file at the root: " << entry.path();
    }
  }
  EXPECT_EQ(folders, expected);
  EXPECT_FALSE(testkit::read_file(kRoot / "README.md").empty());
}

TEST(BuiltinSkillsText, EachSkillDeclaresExactlyItsNameRolesAndDescription) {
  for (const auto& skill : skills()) {
    SCOPED_TRACE(skill.name);
    const auto text = testkit::read_file(kRoot / skill.name / "SKILL.md");
    ASSERT_TRUE(utf8::is_valid(text));
    const auto parsed = parse(text);
    ASSERT_TRUE(parsed.has_value()) << "no frontmatter";
    EXPECT_EQ(parsed->keys, (std::vector<std::string>{"name", "roles", "description"}));
    EXPECT_EQ(parsed->values.at("name"), skill.name);
    const auto roles = flow_list(parsed->values.at("roles"));
    ASSERT_TRUE(roles.has_value()) << "roles is not a flow list";
    EXPECT_EQ(*roles, skill.roles);
    const auto& description = parsed->values.at("description");
    EXPECT_FALSE(description.empty());
    EXPECT_FALSE(description.starts_with("[")) << "a description must be text, not a list";
    EXPECT_GT(parsed->body.size(), 500u) << "a procedure, not a stub";
  }
}

TEST(BuiltinSkillsText, CompanionFilesExistExactlyWhereTheBodiesReferToThem) {
  int with_reference = 0;
  for (const auto& skill : skills()) {
    SCOPED_TRACE(skill.name);
    std::set<std::string> files;
    for (const auto& entry : fs::directory_iterator(kRoot / skill.name)) files.insert(entry.path().filename().string());
    const std::set<std::string> expected = skill.reference ? std::set<std::string>{"SKILL.md", "REFERENCE.md"}
                                                           : std::set<std::string>{"SKILL.md"};
    EXPECT_EQ(files, expected);
    const auto body = testkit::read_file(kRoot / skill.name / "SKILL.md");
    EXPECT_EQ(body.find("REFERENCE.md") != std::string::npos, skill.reference);
    if (skill.reference) {
      ++with_reference;
      const auto reference = testkit::read_file(kRoot / skill.name / "REFERENCE.md");
      EXPECT_TRUE(utf8::is_valid(reference));
      EXPECT_GT(reference.size(), 500u);
    }
  }
  EXPECT_EQ(with_reference, 36);
}

// Through the real definition reader and the resolver: each role sees exactly the skills of its sets.
TEST(BuiltinSkillsText, EachRolesCatalogueListsExactlyItsSkills) {
  testkit::TempDir dir;
  const auto resolver = SkillResolver::create(dir / "skills", std::nullopt, dir / "out");
  std::set<std::string> roles;
  for (const auto& skill : skills()) roles.insert(skill.roles.begin(), skill.roles.end());
  roles.insert("documenter");  // sees none
  for (const auto& role : roles) {
    std::set<std::string> expected;
    for (const auto& skill : skills()) {
      if (skill.roles.contains(role)) expected.insert(skill.name);
    }
    std::set<std::string> listed;
    for (const auto& [name, description] : resolver->catalog(role)) {
      listed.insert(name);
      EXPECT_FALSE(description.empty()) << name;
    }
    EXPECT_EQ(listed, expected) << role;
  }
}

TEST(BuiltinSkillsText, CarryNoOutlineTracesOrMachinePaths) {
  for (const auto& entry : fs::recursive_directory_iterator(kRoot)) {
    if (!entry.is_regular_file()) continue;
    const auto text = testkit::read_file(entry.path());
    for (const auto* trace : {"TODO", "TBD", "FIXME", "/home/", "/Users/", "C:\\", "lorem"}) {
      EXPECT_EQ(text.find(trace), std::string::npos) << entry.path() << " holds " << trace;
    }
    EXPECT_TRUE(text.ends_with("\n")) << entry.path();
  }
}

}  // namespace
}  // namespace corvane::tools::builtin_skills_text_test
