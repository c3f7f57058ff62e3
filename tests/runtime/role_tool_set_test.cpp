#include "runtime/role_tool_set.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <initializer_list>
#include <set>
#include <string>

#include "base/clock.h"
#include "runtime/session_assembly_inputs.h"
#include "runtime/session_factory.h"
#include "snapshot/rewinder.h"
#include "testkit/temp_dir.h"
#include "tools/catalogue.h"
#include "tools/definition_records.h"
#include "tools/mcp/mcp_hub.h"

namespace corvane::runtime {
namespace {

namespace fs = std::filesystem;
using T = events::AgentType;
using Names = std::set<std::string, std::less<>>;

const Uuid kToolSetId = *Uuid::parse("0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b");
const Uuid kToolSetProject = *Uuid::parse("0190a1b2-0000-7000-8000-00000000beef");

Names names(std::initializer_list<std::string_view> list) { return Names(list.begin(), list.end()); }
template <class List>
Names names_of(const List& list) {
  return Names(list.begin(), list.end());
}
Names operator+(Names a, const Names& b) {
  a.insert(b.begin(), b.end());
  return a;
}
Names operator-(Names a, const Names& b) {
  for (const auto& n : b) a.erase(n);
  return a;
}

class NoRewinder final : public snapshot::Rewinder {
 public:
  asio::awaitable<std::expected<std::vector<snapshot::TimelineEntry>, snapshot::SnapshotError>> list(fs::path) override {
    co_return std::vector<snapshot::TimelineEntry>{};
  }
  asio::awaitable<std::expected<std::vector<snapshot::ChangedPath>, snapshot::SnapshotError>> diff(
      fs::path, std::string, snapshot::RewindScope) override {
    co_return std::vector<snapshot::ChangedPath>{};
  }
  asio::awaitable<std::expected<std::vector<snapshot::ChangedPath>, snapshot::SnapshotError>> restore(
      fs::path, std::string, snapshot::RewindScope, std::string) override {
    co_return std::vector<snapshot::ChangedPath>{};
  }
};

// A caller's extra tool: only its name matters here.
class NamedTool final : public tools::Tool {
 public:
  explicit NamedTool(std::string name) : name_(std::move(name)) {}
  std::string_view name() const override { return name_; }
  std::string_view description() const override { return "an extra tool"; }
  const nlohmann::json& input_schema() const override { return schema_; }
  core::GateSubject gate_subject(const nlohmann::json&) const override {
    return core::GateSubject{core::GateSubject::Nothing{}};
  }
  asio::awaitable<core::ToolResult> call(nlohmann::json, const core::ToolContext&,
                                         async::CancellationToken) const override {
    co_return std::unexpected(core::ToolError{core::ToolError::UnknownTool{name_}});
  }

 private:
  std::string name_;
  nlohmann::json schema_ = nlohmann::json::object();
};

// The scheduler's services have no body yet; the tool set only tests that the factory has them.
std::shared_ptr<tools::SchedulerServices> scheduler_handle() {
  static auto keep = std::make_shared<int>(0);
  return std::shared_ptr<tools::SchedulerServices>(keep, reinterpret_cast<tools::SchedulerServices*>(keep.get()));
}

const Names kBase = names_of(role_tools::kBaseNames);
const Names kCommon = kBase + names({"McpSearchTools", "McpListResources", "McpReadResource", "SendMessage", "Ack",
                                     "Calculator", "CheckTime", "SearchMemory", "Agent", "ListAgents",
                                     "GetOperatorMessages"});
const Names kDefaults = names({"Read", "Write", "Edit", "Grep", "Glob", "Bash", "PowerShell", "TaskOutput", "TaskStop",
                               "Retrieve", "InspectLog", "ListAgents", "ChangeManifest", "ReadDesign", "Calculator",
                               "CheckTime", "TodoWrite", "WebFetch", "WebSearch", "Escalate", "ContextUsage",
                               "Compact"});
// Registered for an ordinary session of a fully wired factory whose role has a skill.
const Names kWired = kDefaults + names({"SendMessage", "Ack", "Skill", "McpSearchTools", "McpListResources",
                                       "McpReadResource", "Monitor", "ScheduleWakeup", "CronCreate", "CronDelete",
                                       "CronList", "Agent", "GetOperatorMessages", "SearchMemory"});

class RoleToolSetTest : public ::testing::Test {
 protected:
  RoleToolSetTest() {
    // A user skill every role sees, so that Skill's condition holds for all of them.
    testkit::write_file(data_ / "skills" / "general" / "SKILL.md",
                        "---\nname: general\ndescription: Anything at all.\n---\nDo it well.\n");
  }

  std::shared_ptr<SessionFactory> factory(bool isolated = false, bool rewinder = true,
                                          Names base = names_of(role_tools::kBaseNames)) {
    SessionFactoryConfig config;
    config.data_dir = data_;
    config.project_root = dir_ / "app";
    config.workspace_root = isolated ? dir_ / "app" / ".brisklode" / "worktrees" / "wf" : dir_ / "app";
    config.base_tool_names.assign(base.begin(), base.end());
    config.memory_scope = "project:" + kToolSetProject.to_string();
    config.mcp_hub = std::make_shared<tools::mcp::McpHub>(std::make_shared<ManualClock>());
    config.scheduler = scheduler_handle();
    if (rewinder) config.rewinder = std::make_shared<NoRewinder>();
    return SessionFactory::build(std::move(config));
  }

  // The registry holds exactly the registered names that are built: a pending one has its place in the
  // set but no object yet, whichever tools have landed by now.
  static void expect_registry(const RoleToolSet& set, const Names& registered, const Names& visible,
                              const std::string& what) {
    EXPECT_EQ(set.registered, registered) << what;
    EXPECT_EQ(set.visible, visible) << what;
    Names universe = registered + visible;
    for (const auto& entry : tools::catalogue::entries()) universe.emplace(entry.name);
    for (const auto& name : universe) {
      const bool built = registered.contains(name) && !tools::registry::is_pending(name);
      EXPECT_EQ(set.registry.find(name) != nullptr, built) << what << ": " << name;
      EXPECT_EQ(set.registry.exposes(name), visible.contains(name)) << what << ": " << name;
    }
  }

  testkit::TempDir dir_{"corvane-tool-sets"};
  fs::path data_ = dir_ / "data";
};

TEST_F(RoleToolSetTest, EveryBuiltInRoleAsPersistentAndAsOneShot) {
  struct Row {
    T type;
    Names adds;  // beyond the common set, visible and registered alike
  };
  const Names design = names({"DesignAuthor", "RevealDesignNode", "OpenDesignDocument", "AskUserQuestion"});
  std::vector<Row> rows = {
      {T::Orchestrator, names({"AskUserQuestion", "Rewind"})},
      {T::Leader, names({"AskUserQuestion"})},
      {T::Planner, names({"AskUserQuestion"})},
      {T::AllRounder, names({"AskUserQuestion"})},
      {T::Designer, design},
      {T::UiDesigner, design},
      {T::WorkflowReviewer, names({"WorkflowVerdict"})},
  };
  for (T type : {T::Implementer, T::Auditor, T::Inspector, T::Documenter, T::Verifier, T::PlanReviewerOverengineering,
                 T::PlanReviewerGaps, T::PlanReviewerContracts, T::PlanReviewerIndustryStandards, T::PlanVerifierGaps,
                 T::PlanVerifierScopeCreep, T::DesignVerifierGaps, T::DesignVerifierScopeCreep, T::Explorer,
                 T::AuditRunner, T::CheapCoder, T::Adjudicator, T::Researcher, T::DesignReviewer, T::PartyPooper,
                 T::Detective, T::BugHunter}) {
    rows.push_back({type, {}});
  }
  ASSERT_EQ(rows.size(), T::kCount - 1) << "every type but the observer";
  auto f = factory();
  for (const auto& row : rows) {
    const std::string role(row.type.as_str());
    auto persistent = factory::build_tool_set(*f, factory::builtin_role_spec(row.type, kToolSetId, false), {});
    expect_registry(persistent, kWired + row.adds, kCommon + row.adds, role);
    EXPECT_EQ(persistent.registry.role(), role);

    auto one_shot = factory::build_tool_set(*f, factory::builtin_role_spec(row.type, kToolSetId, true), {});
    expect_registry(one_shot, kWired + row.adds + names({"RecordMemorySummary"}),
                    kCommon + row.adds - names({"Agent", "ListAgents"}) + names({"RecordMemorySummary"}),
                    role + " one-shot");
  }
}

TEST_F(RoleToolSetTest, ObserverSeesItsGroupsBaseNamesOnly) {
  auto f = factory(false, true, names_of(kObserverToolNames));
  auto set = factory::build_tool_set(*f, factory::builtin_role_spec(T::Observer, kToolSetId, false), {});
  // No bus tools, no always-offered names; Nudge is visible but only its caller registers it.
  expect_registry(set, kWired - names({"SendMessage", "Ack"}), names_of(kObserverToolNames), "observer");
  EXPECT_EQ(set.registry.find("Nudge"), nullptr);

  std::vector<std::shared_ptr<const tools::Tool>> extra{std::make_shared<NamedTool>("Nudge")};
  auto with_nudge = factory::build_tool_set(*f, factory::builtin_role_spec(T::Observer, kToolSetId, false), SessionTools{nullptr, extra});
  EXPECT_EQ(with_nudge.registry.find("Nudge"), extra[0].get());
  EXPECT_TRUE(with_nudge.registry.exposes("Nudge"));
}

TEST_F(RoleToolSetTest, LeaderRewindNeedsAnIsolatedWorktreeAndARewindService) {
  struct Case {
    bool isolated;
    bool rewinder;
    bool visible;
    bool registered;
  };
  const Case cases[] = {{false, true, false, false}, {true, true, true, true}, {true, false, true, false}};
  for (const auto& c : cases) {
    auto f = factory(c.isolated, c.rewinder);
    auto set = factory::build_tool_set(*f, factory::builtin_role_spec(T::Leader, kToolSetId, false), {});
    const std::string what = std::string("isolated ") + (c.isolated ? "yes" : "no") + ", rewinder " +
                             (c.rewinder ? "yes" : "no");
    EXPECT_EQ(set.visible.contains("Rewind"), c.visible) << what;
    EXPECT_EQ(set.registered.contains("Rewind"), c.registered) << what;
    EXPECT_EQ(set.registry.find("Rewind") != nullptr, c.registered) << what;
    EXPECT_TRUE(set.visible.contains("AskUserQuestion")) << what;
  }
}

TEST_F(RoleToolSetTest, AgentIsHiddenFromTheThirdLevelDown) {
  auto f = factory();
  for (std::uint8_t depth : {0, 2, 3, 4}) {
    auto spec = factory::builtin_role_spec(T::Researcher, kToolSetId, false);
    spec.depth = depth;
    auto set = factory::build_tool_set(*f, spec, {});
    EXPECT_EQ(set.visible.contains("Agent"), depth < 3) << int(depth);
    EXPECT_TRUE(set.registered.contains("Agent")) << "registered at every depth, only hidden";
    EXPECT_TRUE(set.visible.contains("ListAgents")) << int(depth);
  }
}

TEST_F(RoleToolSetTest, CustomAgentsAndTheOperatorPersona) {
  auto f = factory();
  const Names one_shot = names({"RecordMemorySummary", "ContextUsage", "Compact", "GetOperatorMessages"});
  tools::CustomAgentSpec definition;
  definition.kind = "helper";
  definition.instructions = "Help.";
  definition.tools = std::vector<std::string>{"Read", "Grep"};
  // The custom name has no skill of its own beyond the general one; no AskUserQuestion for a Worker.
  auto listed = factory::build_tool_set(*f, factory::custom_role_spec(definition, kToolSetId), {});
  expect_registry(listed, kWired + names({"RecordMemorySummary"}), names({"Read", "Grep"}) + one_shot,
                  "custom agent with a list");
  EXPECT_EQ(listed.registry.role(), "helper");

  definition.tools.reset();
  auto unlisted = factory::build_tool_set(*f, factory::custom_role_spec(definition, kToolSetId), {});
  expect_registry(unlisted, kWired + names({"RecordMemorySummary"}),
                  kCommon - names({"Agent", "ListAgents"}) + one_shot, "custom agent without a list");

  // The persona's factory: the base names and AskUserQuestion, no memory scope of this kind.
  SessionFactoryConfig config;
  config.data_dir = data_;
  config.base_tool_names.assign(kBase.begin(), kBase.end());
  config.base_tool_names.push_back("AskUserQuestion");
  auto oru_factory = SessionFactory::build(std::move(config));
  auto oru = factory::build_tool_set(*oru_factory, factory::oru_role_spec(kToolSetId), {});
  expect_registry(oru, kDefaults + names({"SendMessage", "Ack", "Skill", "Agent", "GetOperatorMessages",
                                          "AskUserQuestion"}),
                  kCommon + names({"AskUserQuestion"}), "operator persona");

  // Class Oru never gets this SearchMemory, even from a factory with a memory scope.
  auto oru_in_project = factory::build_tool_set(*f, factory::oru_role_spec(kToolSetId), {});
  EXPECT_FALSE(oru_in_project.registered.contains("SearchMemory"));
  EXPECT_TRUE(oru_in_project.registered.contains("AskUserQuestion"));
}

TEST_F(RoleToolSetTest, ExtraToolsReplaceAndAreAlwaysVisible) {
  auto f = factory();
  tools::CustomAgentSpec definition;
  definition.kind = "helper";
  definition.tools = std::vector<std::string>{"Read", "Grep"};
  auto stop = std::make_shared<NamedTool>("TaskStop");
  auto start = std::make_shared<NamedTool>("StartWorkflow");
  auto set = factory::build_tool_set(*f, factory::custom_role_spec(definition, kToolSetId), SessionTools{nullptr, {stop, start}});
  EXPECT_EQ(set.registry.find("TaskStop"), stop.get()) << "the caller's TaskStop replaces the default one";
  EXPECT_EQ(set.registry.find("StartWorkflow"), start.get());
  EXPECT_EQ(set.visible, names({"Read", "Grep", "RecordMemorySummary", "ContextUsage", "Compact",
                                "GetOperatorMessages", "TaskStop", "StartWorkflow"}));
  EXPECT_TRUE(set.registry.exposes("TaskStop"));
  EXPECT_FALSE(set.registry.exposes("Bash")) << "registered but not in the custom list";
  // The visible set is kept by name, whatever order the lists came in.
  EXPECT_EQ(std::vector<std::string>(set.visible.begin(), set.visible.end()),
            (std::vector<std::string>{"Compact", "ContextUsage", "GetOperatorMessages", "Grep", "Read",
                                      "RecordMemorySummary", "StartWorkflow", "TaskStop"}));
}

TEST_F(RoleToolSetTest, AbsentServicesLeaveOnlyNames) {
  // A factory without a hub, scheduler, rewind service or memory scope, and a role with no skill.
  fs::remove_all(data_ / "skills");
  SessionFactoryConfig config;
  config.data_dir = data_;
  config.project_root = dir_ / "app";
  config.workspace_root = dir_ / "app";
  config.base_tool_names.assign(kBase.begin(), kBase.end());
  auto bare = SessionFactory::build(std::move(config));
  auto set = factory::build_tool_set(*bare, factory::builtin_role_spec(T::Detective, kToolSetId, false), {});
  expect_registry(set, kDefaults + names({"SendMessage", "Ack", "Agent", "GetOperatorMessages"}), kCommon,
                  "bare factory");
  EXPECT_TRUE(set.visible.contains("SearchMemory")) << "visible, though nothing answers to it";

  // A skill scoped to the role brings Skill back.
  testkit::write_file(data_ / "skills" / "clues" / "SKILL.md",
                      "---\nname: clues\ndescription: Finding clues.\nroles: [detective]\n---\nLook closely.\n");
  auto skilled = factory::build_tool_set(*bare, factory::builtin_role_spec(T::Detective, kToolSetId, false), {});
  EXPECT_TRUE(skilled.registered.contains("Skill"));
  EXPECT_NE(skilled.registry.find("Skill"), nullptr);
  auto other = factory::build_tool_set(*bare, factory::builtin_role_spec(T::Verifier, kToolSetId, false), {});
  EXPECT_FALSE(other.registered.contains("Skill"));
}

}  // namespace
}  // namespace corvane::runtime
