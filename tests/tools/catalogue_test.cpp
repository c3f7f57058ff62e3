// The built-in tool catalogue: its names and types, every text against the reviewed copy, the gate
// classes, and the three descriptions composed when their tool is made.
#include "tools/catalogue.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/utf8.h"
#include "tools/catalogue_golden.h"

namespace corvane::tools::catalogue_test {
namespace {

using catalogue::GateClass;
using catalogue::Listed;

TEST(Catalogue, SixtySixNamesCarriedBySixtyFiveTypes) {
  const auto entries = catalogue::entries();
  ASSERT_EQ(entries.size(), catalogue::kNameCount);
  std::set<std::string_view> names;
  std::set<std::string_view> types;
  for (const auto& e : entries) {
    EXPECT_TRUE(names.insert(e.name).second) << "twice: " << e.name;
    types.insert(e.type);
    EXPECT_EQ(catalogue::find(e.name), &e) << e.name;
  }
  EXPECT_EQ(names.size(), 66u);
  EXPECT_EQ(types.size(), catalogue::kTypeCount);
  EXPECT_EQ(types.size(), 65u);
  // The one type with two names.
  EXPECT_EQ(catalogue::find("Ack")->type, catalogue::find("SendMessage")->type);
  for (const auto& e : entries) {
    if (e.name != "Ack") {
      EXPECT_EQ(e.type, e.name);
    }
  }
  // The second copies of TaskStop, InspectLog, SearchMemory, WebSearch and WebFetch read the same row.
  for (const auto* twin : {"TaskStop", "InspectLog", "SearchMemory", "WebSearch", "WebFetch"}) {
    ASSERT_NE(catalogue::find(twin), nullptr) << twin;
  }
  // Lookups are exact.
  EXPECT_EQ(catalogue::find("sendmessage"), nullptr);
  EXPECT_EQ(catalogue::find("Bash "), nullptr);
  EXPECT_EQ(catalogue::description("NoSuchTool"), "");
}

TEST(Catalogue, EveryTextIsTheReviewedCopyButTheEngineClauses) {
  // What the tools search with is RE2, not the engine the texts were first written for.
  const std::map<std::string_view, std::pair<std::string, std::string>> engine_clauses = {
      {"Grep", {"(Rust regex syntax), powered by ripgrep.", "(RE2 syntax), powered by the built-in search."}},
      {"Retrieve", {"with a Rust regular expression;", "with a linear-time RE2 regular expression;"}},
  };
  const auto entries = catalogue::entries();
  ASSERT_EQ(std::size(catalogue_golden::kTexts), entries.size());
  std::vector<std::string_view> changed;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto& [name, golden] = catalogue_golden::kTexts[i];
    ASSERT_EQ(entries[i].name, name) << "order at row " << i;
    std::string expected(golden);
    if (auto it = engine_clauses.find(name); it != engine_clauses.end()) {
      const auto at = expected.find(it->second.first);
      ASSERT_NE(at, std::string::npos) << name;
      expected.replace(at, it->second.first.size(), it->second.second);
    }
    EXPECT_EQ(entries[i].description, expected) << name;
    if (entries[i].description != golden) changed.push_back(name);
    EXPECT_TRUE(utf8::is_valid(entries[i].description)) << name;
    EXPECT_EQ(entries[i].description.find('\r'), std::string_view::npos) << name;
    EXPECT_FALSE(entries[i].description.ends_with('\n')) << name;
  }
  EXPECT_EQ(changed, (std::vector<std::string_view>{"Grep", "Retrieve"}));

  EXPECT_TRUE(catalogue::description("Grep").starts_with(
      "Search file contents with a regular expression (RE2 syntax), powered by the built-in search. `output_mode` "));
  // Typographic characters and inner line breaks are the text's own.
  EXPECT_NE(catalogue::description("Retrieve").find("(a `blake3-\u2026` string)"), std::string_view::npos);
  EXPECT_NE(catalogue::description("Bash").find("not remembered \u2014 pass `cwd`"), std::string_view::npos);
  EXPECT_NE(catalogue::description("Glob").find("`**/*.rs`"), std::string_view::npos);
  for (const auto* name : {"TodoWrite", "DesignAuthor", "WorkflowVerdict", "AskUserQuestion", "RecordMemorySummary"}) {
    EXPECT_NE(catalogue::description(name).find("\n\n"), std::string_view::npos) << name;
  }
  EXPECT_NE(catalogue::description("AskUserQuestion").find("(1\u20134 questions, asked together)"),
            std::string_view::npos);
  EXPECT_NE(catalogue::description("Monitor").find("on a Windows machine with no Git for Windows installed"),
            std::string_view::npos);
}

TEST(Catalogue, GateClasses) {
  const std::pair<std::string_view, GateClass> rows[] = {
      {"Skill", GateClass::Nothing},           {"Bash", GateClass::Own},
      {"Monitor", GateClass::Own},             {"TaskOutput", GateClass::Nothing},
      {"TaskStop", GateClass::OpaqueSideEffect}, {"Read", GateClass::Own},
      {"Rewind", GateClass::Own},              {"Ack", GateClass::OpaqueSideEffect},
      {"SendMessage", GateClass::OpaqueSideEffect}, {"InspectLog", GateClass::Nothing},
      {"ArchiveProject", GateClass::OpaqueSideEffect}, {"DeleteProject", GateClass::Own},
      {"ListProjects", GateClass::Nothing},    {"OpenDesignDocument", GateClass::Nothing},
      {"RecordMemorySummary", GateClass::Nothing}, {"ReportPhase", GateClass::OpaqueSideEffect},
      {"WebFetch", GateClass::Own},            {"WebSearch", GateClass::Own},
      {"McpReadResource", GateClass::Own},     {"McpSearchTools", GateClass::Nothing},
  };
  for (const auto& [name, gate] : rows) EXPECT_EQ(catalogue::find(name)->gate, gate) << name;
  std::map<GateClass, int> counts;
  for (const auto& e : catalogue::entries()) ++counts[e.gate];
  EXPECT_EQ(counts[GateClass::Nothing], 32);
  EXPECT_EQ(counts[GateClass::OpaqueSideEffect], 20);
  EXPECT_EQ(counts[GateClass::Own], 14);
}

TEST(Catalogue, MessageToolPicksItsPairByTheAcknowledgementFlag) {
  EXPECT_EQ(catalogue::message_tool_name(false), "SendMessage");
  EXPECT_EQ(catalogue::message_tool_name(true), "Ack");
  EXPECT_EQ(catalogue::message_tool_description(false), catalogue::description("SendMessage"));
  EXPECT_EQ(catalogue::message_tool_description(true), catalogue::description("Ack"));
  EXPECT_TRUE(catalogue::message_tool_description(true).starts_with("Acknowledge an inbound message"));
}

TEST(Catalogue, SkillDescriptionListsSkillsOnlyWhenThereAreAny) {
  const std::string head(catalogue::description("Skill"));
  const std::string none = catalogue::skill_description({});
  EXPECT_EQ(none, head);
  EXPECT_TRUE(none.ends_with("task at hand."));
  EXPECT_EQ(none.find("Available skills:"), std::string::npos);

  const std::vector<Listed> skills = {{"a-skill", "does a"}, {"b-skill", "does b \u2014 well"}};
  EXPECT_EQ(catalogue::skill_description(skills),
            head + "\n\nAvailable skills:\n- `a-skill`: does a\n- `b-skill`: does b \u2014 well");
}

TEST(Catalogue, AgentDescriptionAlwaysHeadsBuiltInsAndCustomsOnlyWhenPresent) {
  const std::string head(catalogue::description("Agent"));
  EXPECT_TRUE(head.starts_with("Spawn a background subagent"));
  EXPECT_EQ(catalogue::agent_description({}, {}), head + "\n\nBuilt-in subagents:");

  const std::vector<Listed> builtin = {{"verifier", "checks a claim"}, {"explorer", "maps code"}};
  const std::vector<Listed> custom = {{"my-agent", "mine"}};
  EXPECT_EQ(catalogue::agent_description(builtin, {}),
            head + "\n\nBuilt-in subagents:\n- `verifier`: checks a claim\n- `explorer`: maps code");
  EXPECT_EQ(catalogue::agent_description({}, custom),
            head + "\n\nBuilt-in subagents:\n\nCustom agents available:\n- `my-agent`: mine");
  EXPECT_EQ(catalogue::agent_description(builtin, custom),
            head + "\n\nBuilt-in subagents:\n- `verifier`: checks a claim\n- `explorer`: maps code" +
                "\n\nCustom agents available:\n- `my-agent`: mine");
}

TEST(Catalogue, DrivePeerDescriptionCarriesTheSentenceOfWhomItDrives) {
  const std::string head(catalogue::description("DrivePeer"));
  EXPECT_TRUE(head.ends_with("(inspect it to check progress or read a result)."));
  EXPECT_TRUE(catalogue_golden::kDrivePeers.starts_with(" A peer works"));
  EXPECT_TRUE(catalogue_golden::kDriveAllRounders.starts_with(" An all-rounder works"));

  const std::vector<Listed> peers = {{"designer", "designs"}, {"planner", "plans"}};
  EXPECT_EQ(catalogue::drive_peer_description(catalogue::Drives::Peers, peers),
            head + std::string(catalogue_golden::kDrivePeers) +
                "\n\nPeer specializations:\n- `designer`: designs\n- `planner`: plans");
  const std::vector<Listed> all_rounders = {{"all-rounder", "does it all"}};
  EXPECT_EQ(catalogue::drive_peer_description(catalogue::Drives::AllRounders, all_rounders),
            head + std::string(catalogue_golden::kDriveAllRounders) +
                "\n\nPeer specializations:\n- `all-rounder`: does it all");
}

}  // namespace
}  // namespace corvane::tools::catalogue_test
