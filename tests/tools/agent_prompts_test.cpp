#include "tools/agent_prompts.h"

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "base/utf8.h"
#include "tools/embedded_files.h"
#include "tools/prompt_tree.h"
#include "tools/role_rules.h"

namespace corvane::tools::agent_prompts_test {
namespace {

namespace fs = std::filesystem;
using events::AgentType;

std::string_view file(std::string_view path) {
  const auto* entry = prompt_tree::find(prompt_tree::agent_prompts(), path);
  return entry == nullptr ? std::string_view() : entry->bytes;
}

std::string trimmed(std::string_view s) { return std::string(utf8::trim_white_space(s)); }

std::string core_with(std::string_view line) {
  std::string core(file("core.md"));
  core.replace(core.find("{workspace-context}"), std::string_view("{workspace-context}").size(), line);
  return std::string(core.substr(0, core.find_last_not_of(" \n\t") + 1));
}

std::vector<AgentType> all_types() {
  std::vector<AgentType> out;
  for (std::size_t i = 0; i < AgentType::kCount; ++i) out.push_back(AgentType::from_index(i));
  return out;
}

std::vector<std::string> joined(const std::vector<std::string_view>& names) {
  return {names.begin(), names.end()};
}

TEST(EmbeddedTrees, MatchTheSourceFoldersByteForByte) {
  struct Tree {
    std::span<const embedded::EmbeddedFile> files;
    const char* folder;
  };
  for (const auto& tree : {Tree{embedded::agent_prompt_files(), "prompts"},
                           Tree{embedded::builtin_skill_files(), "builtin-skills"}}) {
    const fs::path root = fs::path(CORVANE_SOURCE_DIR) / "src" / "tools" / tree.folder;
    std::size_t on_disk = 0;
    for (const auto& entry : fs::recursive_directory_iterator(root)) on_disk += entry.is_regular_file() ? 1 : 0;
    EXPECT_EQ(tree.files.size(), on_disk) << tree.folder;
    for (const auto& f : tree.files) {
      std::ifstream in(root / std::string(f.path), std::ios::binary);
      const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
      EXPECT_EQ(f.bytes, bytes) << f.path;
    }
  }
}

TEST(PromptTree, FindsFoldersAndFilesByTheirComponents) {
  const auto& tree = prompt_tree::agent_prompts();
  ASSERT_EQ(tree.root.size(), 5u);
  const auto* phases = prompt_tree::find(tree, "phases");
  ASSERT_NE(phases, nullptr);
  EXPECT_TRUE(phases->is_folder());
  EXPECT_EQ(phases->children.size(), 10u);
  const auto* core = prompt_tree::find(tree, "core.md");
  ASSERT_NE(core, nullptr);
  EXPECT_FALSE(core->is_folder());
  EXPECT_NE(prompt_tree::find(tree, "agents/leader.md"), nullptr);
  EXPECT_EQ(prompt_tree::find(tree, "agents/nobody.md"), nullptr);
  EXPECT_EQ(prompt_tree::find(tree, "leader.md"), nullptr) << "a name matches only at its full path";
  EXPECT_EQ(prompt_tree::find(PromptTree{}, "core.md"), nullptr);
  EXPECT_NE(prompt_tree::find(prompt_tree::builtin_skills(), "write-tests/REFERENCE.md"), nullptr);
}

TEST(AgentPrompts, ComposesCoreLifecycleAndRole) {
  const auto core = core_with(agent_prompts::kProjectWorkspaceLine);
  const auto persistent = trimmed(file("lifecycle/persistent.md"));
  const auto one_shot = trimmed(file("lifecycle/one-shot.md"));
  struct Case {
    const char* name;
    std::string got;
    std::string expected;
  };
  const Case cases[] = {
      {"leader persistent", agent_prompts::builtin_role_prompt(AgentType::Leader, false),
       core + "\n\n" + persistent + "\n\n" + trimmed(file("agents/leader.md"))},
      {"observer persistent has no lifecycle", agent_prompts::builtin_role_prompt(AgentType::Observer, false),
       core + "\n\n" + trimmed(file("agents/observer.md"))},
      {"observer one-shot", agent_prompts::builtin_role_prompt(AgentType::Observer, true),
       core + "\n\n" + one_shot + "\n\n" + trimmed(file("agents/observer.md"))},
      {"custom one-shot role trimmed", agent_prompts::one_shot_prompt("\n\n  Do the thing.\n"),
       core + "\n\n" + one_shot + "\n\nDo the thing."},
      {"persona", agent_prompts::oru_prompt(),
       core_with(agent_prompts::kWholeMachineLine) + "\n\n" + trimmed(file("oru.md"))},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.expected) << c.name;
  EXPECT_EQ(agent_prompts::compose_prompt(false, std::nullopt, "R"), core + "\n\nR");
  EXPECT_TRUE(core.starts_with(std::string(file("core.md")).substr(0, 40))) << "the core keeps its leading text";
}

TEST(AgentPrompts, EveryBuiltInTypeComposesWithoutOutlineTraces) {
  for (const auto type : all_types()) {
    for (const bool one_shot : {false, true}) {
      const auto prompt = agent_prompts::fill_placeholders(agent_prompts::builtin_role_prompt(type, one_shot),
                                                           "/work/app", "linux", "/tmp/scratch", fs::path("/root"));
      EXPECT_EQ(prompt.find('{'), std::string::npos) << type.as_str() << ": a placeholder left unfilled";
      EXPECT_NE(prompt.find("# Your role: "), std::string::npos) << type.as_str();
    }
  }
}

TEST(AgentPrompts, FillsPlaceholdersInOrder) {
  struct Case {
    const char* name;
    std::string prompt;
    std::string workspace;
    std::string scratch;
    std::optional<fs::path> home;
    std::string expected;
  };
  const Case cases[] = {
      {"all four", "{workspace}|{os}|{scratch}|{home-context}", "/w", "/s", fs::path("/h"),
       "/w|linux|/s|- Home directory: /h"},
      {"no home leaves an empty line", "a\n{home-context}\nb", "/w", "/s", std::nullopt, "a\n\nb"},
      {"empty workspace", std::string(agent_prompts::kProjectWorkspaceLine), "", "/s", std::nullopt,
       "- Workspace: Your working directory is the project at . Write and Edit are confined to it; Read, Grep, and "
       "Glob may inspect other readable paths. Shell execution starts in the project but is policy-gated, not "
       "OS-sandboxed."},
      // A later placeholder inside an earlier value is replaced too; an earlier one inside a later value stays.
      {"later inside earlier", "{workspace}", "{os}", "/s", std::nullopt, "linux"},
      {"earlier inside later", "{scratch}", "/w", "{workspace}", std::nullopt, "{workspace}"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(agent_prompts::fill_placeholders(c.prompt, c.workspace, "linux", c.scratch, c.home), c.expected)
        << c.name;
  }
  const auto persona = agent_prompts::fill_placeholders(agent_prompts::oru_prompt(), "/w", "linux", "/s", std::nullopt);
  EXPECT_NE(persona.find(agent_prompts::kWholeMachineLine), std::string::npos);
}

TEST(AgentPrompts, PhaseBlocksAreTenSharedEntriesInNameOrder) {
  const auto blocks = agent_prompts::phase_blocks();
  std::vector<std::string> keys;
  for (const auto& [key, text] : *blocks) keys.emplace_back(key.view());
  EXPECT_EQ(keys, (std::vector<std::string>{"audit", "design", "documentation", "exploration", "implementation",
                                            "integration", "planning", "review", "tests", "verification"}));
  EXPECT_EQ(blocks.get(), agent_prompts::phase_blocks().get());
  EXPECT_TRUE(blocks->at("review").starts_with("## Current phase: Review"));
}

TEST(AgentTypeLists, PeersAndSpawnableSubagents) {
  const auto types = all_types();
  EXPECT_EQ(joined(drive_peer::peer_type_names(types, false)),
            (std::vector<std::string>{"designer", "planner", "implementer", "auditor", "documenter", "ui-designer"}));
  EXPECT_EQ(joined(drive_peer::peer_type_names(types, true)), std::vector<std::string>{"all-rounder"});

  struct Case {
    const char* role;
    std::vector<std::string> names;
  };
  const Case cases[] = {
      {"leader",
       {"plan-verifier-gaps", "plan-verifier-scope-creep", "design-verifier-gaps", "design-verifier-scope-creep",
        "explorer", "cheap-coder", "researcher", "design-reviewer", "plan-reviewer-overengineering",
        "plan-reviewer-gaps", "plan-reviewer-contracts", "plan-reviewer-industry-standards", "party-pooper",
        "detective", "bug-hunter"}},
      {"implementer", {"explorer", "cheap-coder"}},
      {"inspector", {"verifier", "explorer", "cheap-coder", "detective"}},
      {"Leader", {"explorer", "cheap-coder"}},  // names compare exactly
  };
  for (const auto& c : cases) EXPECT_EQ(joined(subagent::spawnable_type_names(types, c.role)), c.names) << c.role;
  for (const auto* role : {"orchestrator", "leader", "all-rounder", "oru"}) {
    for (const auto& name : subagent::spawnable_type_names(types, role)) {
      EXPECT_NE(name, "adjudicator");
      EXPECT_NE(name, "workflow-reviewer");
    }
  }
}

TEST(RoleRules, MayTargetTable) {
  struct Case {
    AgentType target;
    const char* caller;
    bool allowed;
  };
  const Case cases[] = {
      {AgentType::Verifier, "inspector", true},       {AgentType::Verifier, "leader", false},
      {AgentType::Verifier, "oru", false},            {AgentType::DesignReviewer, "leader", true},
      {AgentType::DesignReviewer, "all-rounder", false}, {AgentType::BugHunter, "orchestrator", true},
      {AgentType::BugHunter, "planner", false},       {AgentType::Researcher, "oru", true},
      {AgentType::Implementer, "anyone-custom", true}, {AgentType::AuditRunner, "auditor", true},
      {AgentType::Detective, "inspector", true},      {AgentType::PartyPooper, "inspector", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(role_rules::may_target(c.target, c.caller), c.allowed) << c.target.as_str() << " by " << c.caller;
  }
}

}  // namespace
}  // namespace corvane::tools::agent_prompts_test
