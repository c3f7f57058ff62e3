#include "tools/skill_resolver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>

#include "testkit/temp_dir.h"
#include "tools/definition.h"

namespace corvane::tools::skill_resolver_test {
namespace {

namespace fs = std::filesystem;

std::string skill(std::string_view roles, std::string_view body, std::string_view description = "d") {
  return "---\ndescription: " + std::string(description) + (roles.empty() ? "" : "\nroles: " + std::string(roles)) +
         "\n---\n" + std::string(body) + "\n";
}

class Scopes : public ::testing::Test {
 protected:
  testkit::TempDir dir;
  fs::path global = dir / "skills";
  fs::path project = dir / "project-skills";
  fs::path output = dir / "builtin-skills";
  std::shared_ptr<const SkillResolver> resolver = SkillResolver::create(global, project, output);
};

TEST_F(Scopes, ProjectOverGlobalOverBuiltIn) {
  testkit::write_file(global / "security-audit" / "SKILL.md", skill("[planner]", "global audit"));
  testkit::write_file(global / "shared" / "SKILL.md", skill("", "global shared"));
  testkit::write_file(project / "shared" / "SKILL.md", skill("", "project shared"));

  EXPECT_EQ(resolver->load("shared", "anyone"), "project shared");
  // The global skill replaces the built-in whole, roles included: auditors no longer see it.
  EXPECT_EQ(resolver->load("security-audit", "planner"), "global audit");
  EXPECT_EQ(resolver->load("security-audit", "auditor"), std::nullopt);
  EXPECT_EQ(resolver->load("nonexistent", "auditor"), std::nullopt);

  const auto catalog = resolver->catalog("planner");
  const auto has = [&](std::string_view name) {
    return std::any_of(catalog.begin(), catalog.end(), [&](const auto& entry) { return entry.first == name; });
  };
  EXPECT_TRUE(has("security-audit"));
  EXPECT_TRUE(has("feature-planning"));
  EXPECT_FALSE(has("write-tests")) << "scoped to test writers";
  EXPECT_TRUE(std::is_sorted(catalog.begin(), catalog.end()));
  EXPECT_EQ(std::adjacent_find(catalog.begin(), catalog.end(),
                               [](const auto& a, const auto& b) { return a.first == b.first; }),
            catalog.end())
      << "a replaced built-in is listed once";
  const auto auditor = resolver->catalog("auditor");
  EXPECT_TRUE(std::none_of(auditor.begin(), auditor.end(), [](const auto& e) { return e.first == "security-audit"; }))
      << "the catalog lists the replacement's roles, not the built-in's";
  EXPECT_TRUE(std::any_of(auditor.begin(), auditor.end(), [](const auto& e) { return e.first == "correctness-audit"; }));
}

TEST_F(Scopes, RolesMatchExactly) {
  EXPECT_NE(resolver->load("security-audit", "auditor"), std::nullopt);
  EXPECT_EQ(resolver->load("security-audit", "Auditor"), std::nullopt);
  EXPECT_EQ(resolver->catalog("Auditor").size(), 0u);
}

TEST_F(Scopes, BuiltInCompanionsAreWrittenOutWithAFooter) {
  const auto with_reference = resolver->load("write-tests", "implementer");
  ASSERT_TRUE(with_reference.has_value());
  EXPECT_TRUE(with_reference->ends_with("\n\n---\n\nSkill files: this skill ships companion files at `" +
                                        (output / "write-tests").string() +
                                        "`. When the instructions above reference one (e.g. REFERENCE.md), Read it "
                                        "from that directory."));
  EXPECT_TRUE(testkit::read_file(output / "write-tests" / "REFERENCE.md").starts_with("# Patterns"));
  EXPECT_TRUE(testkit::read_file(output / "write-tests" / "SKILL.md").starts_with("---\nname: write-tests"));

  const auto alone = resolver->load("systematic-debugging", "bug-hunter");
  ASSERT_TRUE(alone.has_value());
  EXPECT_EQ(alone->find("Skill files:"), std::string::npos);
  EXPECT_FALSE(fs::exists(output / "systematic-debugging"));
}

TEST_F(Scopes, OnDiskCompanionsGetAFooterPointingAtTheirFolder) {
  testkit::write_file(project / "lint" / "SKILL.md", skill("", "run the linter"));
  EXPECT_EQ(resolver->load("lint", "x"), "run the linter");
  testkit::write_file(project / "lint" / "REFERENCE.md", "rules");
  const auto loaded = resolver->load("lint", "x");
  ASSERT_TRUE(loaded.has_value());
  EXPECT_NE(loaded->find("`" + (project / "lint").string() + "`"), std::string::npos);
}

TEST_F(Scopes, UnusableFoldersAndFilesAreSkipped) {
  testkit::write_file(global / "blank" / "SKILL.md", "---\nname: blank\n---\n   \n");
  testkit::write_file(global / "not-utf8" / "SKILL.md", std::string("---\n---\nbody \xff\n"));
  testkit::write_file(dir / "elsewhere" / "SKILL.md", skill("", "linked"));
  fs::create_directories(global);
  fs::create_directory_symlink(dir / "elsewhere", global / "linked");
  testkit::write_file(global / "renamed-folder" / "SKILL.md", "---\nname: real-name\n---\nbody\n");
  const auto index = skill_resolver::build_index(PromptTree{}, global, std::nullopt);
  std::vector<std::string> names;
  for (const auto& [name, s] : index) names.push_back(name);
  EXPECT_EQ(names, std::vector<std::string>{"real-name"});
  EXPECT_EQ(std::get<SkillOrigin::OnDisk>(index.at("real-name").origin.value).folder, global / "renamed-folder");
}

TEST(AgentDefinitions, StoreScopesAndReservedNames) {
  testkit::TempDir dir;
  const auto global = dir / "agents";
  const auto project = dir / "project-agents";
  testkit::write_file(global / "helper" / "AGENT.md", "---\ndescription: global\ntools: [Read]\n---\nglobal helper\n");
  testkit::write_file(project / "helper" / "AGENT.md", "---\ndescription: project\nroles: [leader]\n---\nproject helper\n");
  testkit::write_file(global / "leader" / "AGENT.md", "---\n---\nI am not a custom agent\n");
  testkit::write_file(global / "plain" / "AGENT.md", "One sentence.\n");
  const auto store = AgentDefinitionStore::create(global, project);

  const auto helper = store->lookup("helper", "leader");
  ASSERT_TRUE(helper.has_value());
  EXPECT_EQ(helper->instructions, "project helper");
  EXPECT_EQ(helper->tools, std::nullopt);
  EXPECT_EQ(helper->kind, "helper");
  EXPECT_EQ(store->lookup("helper", "planner"), std::nullopt);
  EXPECT_EQ(store->lookup("leader", "leader"), std::nullopt);
  EXPECT_EQ(store->list("planner"), (std::vector<NameAndDescription>{{"plain", ""}}));

  // The interface lists the reserved folder too: it is a file the user can see and fix.
  const auto listed = definition::load_agent_definitions(global);
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(listed[0].name, "helper");
  EXPECT_EQ(listed[1].name, "leader");
  EXPECT_EQ(listed[2].name, "plain");

  for (const auto* name : {"leader", "oru", "worker", "operator"}) {
    AgentDefinition agent{name, "", {}, {}, "body", ""};
    EXPECT_EQ(definition::write_agent_definition(global, agent).error().code(), "reserved_name") << name;
  }
  SkillDefinition skill{"leader", "", {}, "skills may use it", ""};
  EXPECT_TRUE(definition::write_skill_definition(dir / "skills", skill).has_value());
}

TEST(AgentDefinitions, WritingKeepsUnmodelledKeysAndChecksInOrder) {
  testkit::TempDir dir;
  testkit::write_file(dir / "agents" / "reviewer" / "AGENT.md",
      "---\nname: reviewer\nmodel: fast\ntags:\n- a\ndescription: says \"hi\"\n---\n\nReview things.\n");
  auto listed = definition::load_agent_definitions(dir / "agents");
  ASSERT_EQ(listed.size(), 1u);
  auto agent = listed[0];
  EXPECT_EQ(agent.unmodeled_frontmatter, "model: \"fast\"\ntags:\n- \"a\"\n");
  agent.description = "line one\nsays \"hi\"";
  agent.roles = {"leader", "auditor"};
  ASSERT_TRUE(definition::write_agent_definition(dir / "agents", agent));
  EXPECT_EQ(testkit::read_file(dir / "agents" / "reviewer" / "AGENT.md"),
            "---\nname: reviewer\ndescription: \"line one says 'hi'\"\nroles: [leader, auditor]\nmodel: \"fast\"\n"
            "tags:\n- \"a\"\n---\n\nReview things.\n");
  const auto again = definition::load_agent_definitions(dir / "agents");
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].unmodeled_frontmatter, agent.unmodeled_frontmatter);

  struct Case {
    AgentDefinition agent;
    std::string_view code;
  };
  const Case cases[] = {
      {{"bad name", "", {"x y"}, {}, "", ""}, "invalid_name"},
      {{"ok", "", {"x y"}, {"a.b"}, "", ""}, "invalid_field"},
      {{"ok", "", {}, {"a.b"}, "", ""}, "invalid_field"},
      {{"ok", "", {}, {}, "  \n", ""}, "empty_body"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(definition::write_agent_definition(dir / "agents", c.agent).error().code(), c.code) << c.agent.name;
  }
}

}  // namespace
}  // namespace corvane::tools::skill_resolver_test
