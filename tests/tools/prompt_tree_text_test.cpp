// The agents' prompt texts are prose, but the session factory, the tool set and the other agents lean on
// their skeleton: which files exist, the first line and sections of each, the placeholders the factory
// fills, and the tools each text tells its agent to use. These tests pin that skeleton on the committed
// text, so that an edit to the prose cannot name a tool that does not exist or drop one a role relies on.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "base/utf8.h"
#include "testkit/temp_dir.h"
#include "tools/catalogue.h"

namespace corvane::tools::prompt_tree_text_test {
namespace {

namespace fs = std::filesystem;

const fs::path kRoot = fs::path(CORVANE_SOURCE_DIR) / "src" / "tools" / "prompts";

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::vector<std::string> headings(const std::string& text) {
  std::vector<std::string> out;
  for (const auto& line : lines_of(text)) {
    if (line.starts_with("## ")) out.push_back(line.substr(3));
  }
  return out;
}

// Every file of the tree, by its path relative to the root with "/" between components.
std::map<std::string, std::string> tree() {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(kRoot)) {
    if (entry.is_regular_file()) files[fs::relative(entry.path(), kRoot).generic_string()] = testkit::read_file(entry.path());
  }
  return files;
}

// Backticked words that look like tool names: one capitalised run of letters (`Agent`, `SendMessage`).
std::set<std::string> backticked_camel_case(const std::string& text) {
  std::set<std::string> out;
  std::size_t at = 0;
  while ((at = text.find('`', at)) != std::string::npos) {
    const auto end = text.find('`', at + 1);
    if (end == std::string::npos) break;
    const std::string_view span(text.data() + at + 1, end - at - 1);
    const bool letters = !span.empty() && std::all_of(span.begin(), span.end(), [](char c) {
      return std::isalpha(static_cast<unsigned char>(c));
    });
    if (letters && std::isupper(static_cast<unsigned char>(span[0]))) out.emplace(span);
    at = end + 1;
  }
  return out;
}

struct RoleFile {
  std::string kebab;
  std::string first_line;
  std::vector<std::string> sections;
};

const RoleFile kRoleFiles[] = {
    {"orchestrator", "# Your role: Orchestrator", {"What you own", "Non-negotiable quality bar", "The corvane runs the process", "Composing a workflow", "Isolated workflow integration", "Preserve attribution in every handoff", "Running phase gates", "Authority, escalation, and the operator", "Oversight and recovery", "What done means"}},
    {"leader", "# Your role: Leader", {"Non-negotiable execution standard", "The corvane runs the process", "Run every phase this way", "Review and verification", "Authority, escalation, and the operator", "Oversight", "What done means"}},
    {"designer", "# Your role: Designer", {"Behavior, never implementation", "Minimal first", "Work with the operator", "Author the design graph", "Assign provenance correctly", "Delegate an open question rather than guessing", "Work the process in five steps", "Design documents and sign-off"}},
    {"planner", "# Your role: Planner", {"Assurance authority belongs exclusively to the Orchestrator", "Leave absolutely no decisions to the Implementer", "Preserve the product contract", "Load the applicable planning procedures", "Produce the plan step by step", "Questions, escalation, and rework"}},
    {"implementer", "# Your role: Implementer", {"Non-negotiable implementation standard", "Execute the plan step by step"}},
    {"auditor", "# Your role: Auditor", {"Governing standard", "Investigators beside the dimension scan", "Run the bounded audit"}},
    {"inspector", "# Your role: Inspector", {"What quality means", "Nothing excuses a defect", "Inspection pass", "Verifier and Detective delegation"}},
    {"documenter", "# Your role: Documenter", {"Deliverable and recipient", "Establish the documentation contract", "Map the affected information", "Write for the reader", "Verify the finished documentation", "Report to the Leader"}},
    {"ui-designer", "# Your role: UiDesigner", {"Design presentation, not behavior or implementation", "Establish the real design contract", "Delegate an open question rather than guessing", "Produce a concrete design before asking for preferences", "Design the complete experience", "Build the interactive mockup", "Maintain the thin canvas spine", "Collaborate and revise", "Review corrections and sign-off"}},
    {"verifier", "# Your role: Verifier", {"Mandatory scope gate", "Deliverable and recipient", "Establish the claim", "Perform the verification", "Return the evidence report"}},
    {"plan-verifier-gaps", "# Your role: PlanVerifierGaps", {"Deliverable and recipient", "Establish the comparison", "Verify every commitment", "Return the evidence report"}},
    {"plan-verifier-scope-creep", "# Your role: PlanVerifierScopeCreep", {"Deliverable and recipient", "Establish the comparison", "Trace every change to its authority", "Return the evidence report"}},
    {"design-verifier-gaps", "# Your role: DesignVerifierGaps", {"Deliverable and recipient", "Establish the controlling products", "Build the coverage map", "Return an inspectable report"}},
    {"design-verifier-scope-creep", "# Your role: DesignVerifierScopeCreep", {"Deliverable and recipient", "Establish the controlling products", "Build the reverse map", "Return an inspectable report"}},
    {"explorer", "# Your role: Explorer", {"Deliverable and recipient", "Establish the search", "Non-negotiable evidence rule", "Explore the codebase", "Report the exploration"}},
    {"audit-runner", "# Your role: AuditRunner", {"Perform the assigned audit pass", "Return only the skill's output"}},
    {"cheap-coder", "# Your role: CheapCoder", {"Execute the assignment"}},
    {"adjudicator", "# Your role: Adjudicator", {"Adjudication"}},
    {"workflow-reviewer", "# Your role: WorkflowReviewer", {"What you judge", "How to do it — step by step"}},
    {"researcher", "# Your role: Researcher", {"Output boundary", "Deliverable and recipient", "Establish the question", "Research method", "Mandatory claim-to-source pass", "Mandatory citation-verification pass", "Return the research product"}},
    {"design-reviewer", "# Your role: DesignReviewer", {"Deliverable and recipient", "The first question: is this design minimal?", "Establish the exact review target", "Review in two passes", "Common quality dimensions", "Behavioral-design review", "UI-design review", "Provenance and risk audit", "Findings and verdict"}},
    {"plan-reviewer-overengineering", "# Your role: PlanReviewerOverengineering", {"Deliverable and recipient", "Establish the exact review basis", "The one question: does every part of this plan earn its place?", "Findings and verdict"}},
    {"plan-reviewer-gaps", "# Your role: PlanReviewerGaps", {"Deliverable and recipient", "Establish the exact review basis", "Apply the applicable planning standard", "Review for missing substance", "Findings and verdict"}},
    {"plan-reviewer-contracts", "# Your role: PlanReviewerContracts", {"Deliverable and recipient", "Establish the exact review basis", "Verify every load-bearing claim", "Confirm the plan preserves the product contract", "Enforce the Orchestrator's exclusive assurance authority", "Findings and verdict"}},
    {"plan-reviewer-industry-standards", "# Your role: PlanReviewerIndustryStandards", {"Deliverable and recipient", "Establish the exact review basis", "Look up relevant standards", "Judge against established practice", "Findings and verdict"}},
    {"party-pooper", "# Your role: PartyPooper", {"Deliverable and recipient", "Understand before attacking", "Systematic critique sweep", "Investigate material concerns", "Verify the evidence", "Construct each critique", "Return the critique"}},
    {"detective", "# Your role: Detective", {"Deliverable and recipient", "Define the hypothesis", "Investigate", "Return the investigation report"}},
    {"bug-hunter", "# Your role: BugHunter", {"Non-negotiable failure rule", "Deliverable and recipient", "Investigate systematically", "Write the bug report"}},
    {"observer", "# Your role: Observer", {"You have no authority", "Judge what you see", "Intervene"}},
    {"all-rounder", "# Your role: AllRounder", {"Non-negotiable mission standard", "Work the mission end to end", "The handback boundary", "Report and park"}},
};
const std::map<std::string, std::set<std::string>> kToolsNamed = {
    {"core.md", {"Compact", "ContextUsage", "CronCreate", "Edit", "ScheduleWakeup", "SearchMemory", "SendMessage", "Write"}},
    {"oru.md", {"Agent", "AskUserQuestion", "CreateProject", "Escalate", "FanOutToProjects", "ListAgents", "OpenProject", "RouteToProject", "SendMessage"}},
    {"lifecycle/one-shot.md", {"RecordMemorySummary"}},
    {"agents/adjudicator.md", {"SendMessage"}},
    {"agents/all-rounder.md", {"Agent", "AskUserQuestion", "ChangeManifest", "Edit", "Escalate", "Skill", "TodoWrite", "Write"}},
    {"agents/audit-runner.md", {"ChangeManifest", "Skill"}},
    {"agents/auditor.md", {"Agent", "ChangeManifest", "Edit", "Escalate", "Skill", "Write"}},
    {"agents/bug-hunter.md", {"InspectLog", "Skill"}},
    {"agents/cheap-coder.md", {"Edit", "TaskOutput", "Write"}},
    {"agents/design-reviewer.md", {"Escalate", "InspectLog", "ReadDesign"}},
    {"agents/design-verifier-gaps.md", {"Agent", "InspectLog", "ReadDesign"}},
    {"agents/design-verifier-scope-creep.md", {"Agent", "ReadDesign"}},
    {"agents/designer.md", {"Agent", "AskUserQuestion", "DesignAuthor", "InspectLog", "OpenDesignDocument", "ReadDesign", "RevealDesignNode"}},
    {"agents/documenter.md", {"ChangeManifest", "DrivePeer"}},
    {"agents/explorer.md", {"Agent"}},
    {"agents/implementer.md", {"Edit", "Escalate", "InspectLog", "ReadDesign", "Retrieve", "Skill", "TaskOutput", "TodoWrite", "Write"}},
    {"agents/inspector.md", {"SendMessage"}},
    {"agents/leader.md", {"Agent", "AskUserQuestion", "DisputeInspection", "DrivePeer", "InspectLog", "ReadArtifact", "ReadDesign", "ReportPhase", "RuleAgent", "SendMessage"}},
    {"agents/observer.md", {"GetOperatorMessages", "Nudge", "SearchMemory"}},
    {"agents/orchestrator.md", {"Agent", "ApprovePhase", "AskUserQuestion", "ComposeWorkflow", "DespawnLeader", "DisputeInspection", "DrivePeer", "Escalate", "Glob", "Grep", "InspectLog", "Read", "ReadDesign", "ReturnPhase", "Rewind", "RuleAgent", "SendMessage", "StartWorkflow"}},
    {"agents/plan-reviewer-contracts.md", {"Escalate", "ReadDesign"}},
    {"agents/plan-reviewer-gaps.md", {"Escalate", "InspectLog", "ReadDesign", "Skill"}},
    {"agents/plan-reviewer-industry-standards.md", {"Escalate", "ReadDesign"}},
    {"agents/plan-reviewer-overengineering.md", {"Escalate", "ReadDesign"}},
    {"agents/plan-verifier-gaps.md", {"Agent", "ChangeManifest"}},
    {"agents/plan-verifier-scope-creep.md", {"Agent", "ChangeManifest"}},
    {"agents/planner.md", {"Agent", "AskUserQuestion", "Escalate", "InspectLog", "ReadDesign", "Skill"}},
    {"agents/ui-designer.md", {"Agent", "AskUserQuestion", "DesignAuthor", "InspectLog", "OpenDesignDocument", "ReadDesign", "RevealDesignNode", "SendMessage"}},
    {"agents/verifier.md", {"Agent"}},
    {"agents/workflow-reviewer.md", {"RecordMemorySummary", "Skill", "WorkflowVerdict"}},
    {"phases/design.md", {"ReadDesign"}},
    {"phases/exploration.md", {"Agent"}},
    {"phases/integration.md", {"ReadDesign"}},
    {"phases/tests.md", {"TaskOutput"}},
};

class PromptTreeText : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { files_ = new std::map<std::string, std::string>(tree()); }
  static void TearDownTestSuite() { delete files_; }
  static const std::string& file(const std::string& path) {
    static const std::string kMissing;
    const auto it = files_->find(path);
    return it == files_->end() ? kMissing : it->second;
  }
  static std::map<std::string, std::string>* files_;
};
std::map<std::string, std::string>* PromptTreeText::files_ = nullptr;

TEST_F(PromptTreeText, HoldsExactlyTheFortyFourFilesAsUtf8) {
  std::set<std::string> expected = {"core.md", "oru.md", "lifecycle/one-shot.md", "lifecycle/persistent.md"};
  for (const auto& role : kRoleFiles) expected.insert("agents/" + role.kebab + ".md");
  for (const auto* phase : {"audit", "design", "documentation", "exploration", "implementation", "integration",
                            "planning", "review", "tests", "verification"}) {
    expected.insert(std::string("phases/") + phase + ".md");
  }
  ASSERT_EQ(expected.size(), 44u);
  std::set<std::string> present;
  for (const auto& [path, text] : *files_) {
    present.insert(path);
    EXPECT_TRUE(utf8::is_valid(text)) << path;
    EXPECT_FALSE(text.empty()) << path;
    EXPECT_TRUE(text.ends_with("\n")) << path;
  }
  EXPECT_EQ(present, expected);
}

TEST_F(PromptTreeText, RoleFilesOpenWithTheirRoleAndKeepTheirSections) {
  ASSERT_EQ(std::size(kRoleFiles), 30u);
  for (const auto& role : kRoleFiles) {
    const auto& text = file("agents/" + role.kebab + ".md");
    ASSERT_FALSE(text.empty()) << role.kebab;
    EXPECT_EQ(lines_of(text).front(), role.first_line) << role.kebab;
    EXPECT_EQ(headings(text), role.sections) << role.kebab;
  }
  EXPECT_EQ(lines_of(file("oru.md")).front(), "# Your role: Oru");
  EXPECT_EQ(headings(file("oru.md")), (std::vector<std::string>{"Your job", "Sibling Oru sessions"}));
  for (const auto* lifecycle : {"lifecycle/one-shot.md", "lifecycle/persistent.md"}) {
    EXPECT_EQ(lines_of(file(lifecycle)).front(), "## Your session") << lifecycle;
    EXPECT_EQ(headings(file(lifecycle)), std::vector<std::string>{"Your session"}) << lifecycle;
  }
}

TEST_F(PromptTreeText, PhaseBlocksNameTheirPhaseAndTheShortOnesOnlyTheirOwner) {
  const std::map<std::string, std::string> first_lines = {
      {"audit", "Audit"}, {"design", "Design"}, {"documentation", "Documentation"},
      {"exploration", "Exploration"}, {"implementation", "Implementation"}, {"integration", "Integration"},
      {"planning", "Planning"}, {"review", "Review"}, {"tests", "Tests"}, {"verification", "Verification"},
  };
  for (const auto& [stem, kind] : first_lines) {
    EXPECT_EQ(lines_of(file("phases/" + stem + ".md")).front(), "## Current phase: " + kind) << stem;
  }
  const std::map<std::string, std::vector<std::string>> owners = {
      {"documentation", {"Documenter"}}, {"planning", {"Planner"}}, {"implementation", {"Implementer", "CheapCoder"}},
  };
  for (const auto& [stem, roles] : owners) {
    const auto& text = file("phases/" + stem + ".md");
    EXPECT_LT(lines_of(text).size(), 4u) << stem << " should only name its owner";
    for (const auto& role : roles) EXPECT_NE(text.find(role), std::string::npos) << stem;
  }
}

TEST_F(PromptTreeText, CoreOpensWithTwoParagraphsAndAFourLineEnvironment) {
  const auto lines = lines_of(file("core.md"));
  ASSERT_GE(lines.size(), 4u);
  EXPECT_FALSE(lines[0].empty());
  EXPECT_TRUE(lines[1].empty());
  EXPECT_FALSE(lines[2].empty());
  EXPECT_FALSE(lines[2].starts_with("#"));
  EXPECT_EQ(headings(file("core.md")),
            (std::vector<std::string>{"Environment", "How Brisklode works", "Anti-theater",
                                      "Phases and quality gates", "Autonomy", "Memory", "Collaboration",
                                      "Integrity", "Security", "Tools"}));
  const auto env = std::find(lines.begin(), lines.end(), "## Environment");
  ASSERT_NE(env, lines.end());
  std::vector<std::string> body;
  for (auto it = env + 1; it != lines.end() && !it->starts_with("## "); ++it) {
    if (!it->empty()) body.push_back(*it);
  }
  ASSERT_EQ(body.size(), 4u);
  EXPECT_TRUE(body[0].starts_with("- Time:"));
  EXPECT_EQ(body[1], "{workspace-context}");
  EXPECT_EQ(body[2], "- Operating system: {os}");
  EXPECT_EQ(body[3], "{home-context}");
}

// The factory fills exactly these names; any other brace-delimited name would reach a model unfilled.
TEST_F(PromptTreeText, OnlyTheFactoryPlaceholdersAppear) {
  const std::set<std::string> known = {"{workspace-context}", "{workspace}", "{os}", "{scratch}", "{home-context}"};
  std::map<std::string, std::set<std::string>> found;
  for (const auto& [path, text] : *files_) {
    for (std::size_t at = text.find('{'); at != std::string::npos; at = text.find('{', at + 1)) {
      const auto end = text.find('}', at);
      ASSERT_NE(end, std::string::npos) << path << ": an unclosed brace";
      const auto name = text.substr(at, end - at + 1);
      EXPECT_TRUE(known.contains(name)) << path << " names " << name;
      found[path].insert(name);
    }
  }
  EXPECT_EQ(found["core.md"], (std::set<std::string>{"{workspace-context}", "{os}", "{scratch}", "{home-context}"}));
  EXPECT_EQ(found["agents/all-rounder.md"], std::set<std::string>{"{scratch}"});
  EXPECT_EQ(found.size(), 2u);
  const auto& core = file("core.md");
  EXPECT_GT(core.find("{scratch}"), core.find("## Tools"));
}

TEST_F(PromptTreeText, EachFileNamesExactlyItsToolsAndEveryNameIsATool) {
  ASSERT_EQ(kToolsNamed.size(), 34u);
  for (const auto& [path, text] : *files_) {
    const auto named = backticked_camel_case(text);
    for (const auto& word : named) EXPECT_NE(catalogue::find(word), nullptr) << path << " names `" << word << "`";
    const auto it = kToolsNamed.find(path);
    EXPECT_EQ(named, it == kToolsNamed.end() ? std::set<std::string>{} : it->second) << path;
  }
}

TEST_F(PromptTreeText, TextsStateTheRulesOtherPartsRelyOn) {
  const auto contains_all = [](const std::string& text, std::initializer_list<std::string_view> words) {
    for (const auto word : words) {
      if (text.find(word) == std::string::npos) return std::string(word);
    }
    return std::string();
  };
  EXPECT_EQ(contains_all(file("agents/orchestrator.md"), {"`kind`", "`consumes`", "`produces`", "`review_context`",
                                                          "`worker`", "`proceed`", "`abort`", "`stated`",
                                                          "`assumed`"}),
            "");
  EXPECT_EQ(contains_all(file("agents/leader.md"), {"`completed`", "`failed`", "`skipped`", "`detail`"}), "");
  EXPECT_EQ(contains_all(file("core.md"), {"`human`", "[observer · <kind>]", "`sleep`", "not OS-sandboxed"}), "");
  EXPECT_EQ(contains_all(file("lifecycle/one-shot.md"), {"exactly one successful `RecordMemorySummary`", "300 tokens",
                                                         "outcome first"}),
            "");
  EXPECT_EQ(contains_all(file("lifecycle/persistent.md"), {"do not interrupt", "urgent nudge"}), "");
}

TEST_F(PromptTreeText, CarriesNoOutlineTracesOrMachinePaths) {
  for (const auto& [path, text] : *files_) {
    for (const auto* trace : {"TODO", "TBD", "FIXME", "/home/", "/Users/", "C:\\", "lorem"}) {
      EXPECT_EQ(text.find(trace), std::string::npos) << path << " holds " << trace;
    }
    // The shell is gated by policy only; no text may suggest otherwise.
    for (std::size_t at = text.find("sandboxed"); at != std::string::npos; at = text.find("sandboxed", at + 1)) {
      EXPECT_EQ(text.substr(at < 7 ? 0 : at - 7, 7), "not OS-") << path;
    }
  }
}

}  // namespace
}  // namespace corvane::tools::prompt_tree_text_test
