#include "runtime/role_tool_set.h"

#include <algorithm>
#include <utility>

#include "memory/scope.h"
#include "runtime/session_factory.h"

namespace corvane::runtime {

namespace {

using T = events::AgentType;
using Names = std::set<std::string, std::less<>>;

// What ToolRegistry::with_defaults registers, built or not.
constexpr std::array<std::string_view, 22> kDefaultNames = {
    "Read",       "Write",      "Edit",           "Grep",       "Glob",       "Bash",      "PowerShell", "TaskOutput",
    "TaskStop",   "Retrieve",   "InspectLog",     "ListAgents", "ChangeManifest", "ReadDesign", "Calculator", "CheckTime",
    "TodoWrite",  "WebFetch",   "WebSearch",      "Escalate",   "ContextUsage", "Compact"};
constexpr std::array<std::string_view, 2> kBusNames = {"SendMessage", "Ack"};
constexpr std::array<std::string_view, 3> kMcpNames = {"McpSearchTools", "McpListResources", "McpReadResource"};
constexpr std::array<std::string_view, 6> kSchedulerNames = {"TaskStop",   "Monitor",    "ScheduleWakeup",
                                                             "CronCreate", "CronDelete", "CronList"};
constexpr std::array<std::string_view, 3> kDesignNames = {"DesignAuthor", "RevealDesignNode", "OpenDesignDocument"};

constexpr std::array<std::string_view, 8> kAlwaysOffered = {"McpSearchTools", "McpListResources", "McpReadResource",
                                                            "SendMessage",    "Ack",              "Calculator",
                                                            "CheckTime",      "SearchMemory"};
constexpr std::array<std::string_view, 2> kPersistentOffered = {"Agent", "ListAgents"};
constexpr std::array<std::string_view, 3> kOneShotNames = {"RecordMemorySummary", "ContextUsage", "Compact"};

constexpr std::string_view kAgent = "Agent";
constexpr std::string_view kOperatorMessages = "GetOperatorMessages";
constexpr std::string_view kAskUserQuestion = "AskUserQuestion";
constexpr std::string_view kRewind = "Rewind";
constexpr std::string_view kWorkflowVerdict = "WorkflowVerdict";

constexpr std::array<std::string_view, 2> kAskAndRewind = {"AskUserQuestion", "Rewind"};
constexpr std::array<std::string_view, 1> kAsk = {"AskUserQuestion"};
constexpr std::array<std::string_view, 4> kDesigner = {"DesignAuthor", "RevealDesignNode", "OpenDesignDocument",
                                                       "AskUserQuestion"};
constexpr std::array<std::string_view, 1> kWorkflowReviewer = {"WorkflowVerdict"};

template <class List>
void add_all(Names& names, const List& list) {
  for (const auto& name : list) names.emplace(name);
}

bool lists(std::span<const std::string_view> list, std::string_view name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

tools::OperatorMessagesReach reach_of(const SessionFactory& factory, const RoleSpec& spec) {
  using Kind = tools::OperatorMessagesReach::Kind;
  if (spec.agent_class == events::AgentRole::Oru) return {Kind::Oru, std::nullopt};
  if (auto project = factory::typed_project_id(factory)) return {Kind::Project, project};
  return {Kind::Unscoped, std::nullopt};
}

}  // namespace

namespace role_tools {

std::span<const std::string_view> role_list(events::AgentType type, bool isolated_worktree) {
  switch (type) {
    case T::Orchestrator:
      return kAskAndRewind;
    case T::Leader:
      return isolated_worktree ? std::span<const std::string_view>(kAskAndRewind) : kAsk;
    case T::Planner:
    case T::AllRounder:
      return kAsk;
    case T::Designer:
    case T::UiDesigner:
      return kDesigner;
    case T::WorkflowReviewer:
      return kWorkflowReviewer;
    default:
      return {};
  }
}

}  // namespace role_tools

namespace factory {

RoleToolSet build_tool_set(const SessionFactory& factory, const RoleSpec& spec, SessionTools session) {
  const auto& config = factory.config();
  const std::string role(spec.role_name());
  const bool observer = spec.agent_type == T::Observer;
  const bool oru_class = spec.agent_class == events::AgentRole::Oru;
  const auto role_list =
      spec.agent_type ? role_tools::role_list(*spec.agent_type, factory.isolated_worktree()) : std::span<const std::string_view>();

  Names registered;
  tools::ToolRegistry registry = tools::ToolRegistry::with_defaults(config.egress);
  add_all(registered, kDefaultNames);

  if (!observer) {
    registry = std::move(registry).with_bus(std::move(session.bus));
    add_all(registered, kBusNames);
  }
  // The adder itself keeps Skill for a role with at least one skill; it reads the catalog once.
  registry = std::move(registry).with_skill(factory.skills(), role);
  if (registry.find("Skill")) registered.emplace("Skill");
  if (config.mcp_hub) {
    registry = std::move(registry).with_mcp(config.mcp_hub);
    add_all(registered, kMcpNames);
  }
  registry = std::move(registry).with_role(role);
  if (config.scheduler) {
    registry = std::move(registry).with_scheduler(config.scheduler, std::string(spec.session_name.view()));
    add_all(registered, kSchedulerNames);
  }
  registry = std::move(registry).with_agent(role, factory.agents(), config.subagent_host);
  registered.emplace(kAgent);
  registry = std::move(registry).with_operator_messages(config.data_dir, reach_of(factory, spec));
  registered.emplace(kOperatorMessages);

  const bool designer = spec.agent_type == T::Designer || spec.agent_type == T::UiDesigner;
  registry = std::move(registry).with_design_tools(designer);
  if (designer) add_all(registered, kDesignNames);
  const bool ask = oru_class || lists(role_list, kAskUserQuestion);
  registry = std::move(registry).with_ask_user_question(ask);
  if (ask) registered.emplace(kAskUserQuestion);
  const bool rewind = lists(role_list, kRewind) && config.rewinder;
  registry = std::move(registry).with_rewind(rewind, config.rewinder);
  if (rewind) registered.emplace(kRewind);
  const bool verdict = lists(role_list, kWorkflowVerdict);
  registry = std::move(registry).with_workflow_verdict(verdict);
  if (verdict) registered.emplace(kWorkflowVerdict);
  registry = std::move(registry).with_memory_summary(spec.one_shot);
  if (spec.one_shot) registered.emplace("RecordMemorySummary");
  if (config.memory_scope && !oru_class) {
    auto scopes = memory::scope::agent_read_scopes(*config.memory_scope, role).scopes;
    registry = std::move(registry).with_search_memory(config.memory, std::move(scopes));
    registered.emplace("SearchMemory");
  }

  Names extra_names;
  for (auto& tool : session.extra) {
    if (!tool) continue;
    extra_names.emplace(tool->name());
    registry.register_tool(std::move(tool));
  }
  registered.insert(extra_names.begin(), extra_names.end());

  Names visible;
  if (spec.allowed_tools) {
    visible.insert(spec.allowed_tools->begin(), spec.allowed_tools->end());
  } else {
    visible.insert(config.base_tool_names.begin(), config.base_tool_names.end());
  }
  if (!spec.allowed_tools && !observer) {
    add_all(visible, kAlwaysOffered);
    if (!spec.one_shot) add_all(visible, kPersistentOffered);
  }
  add_all(visible, role_list);
  if (spec.one_shot) add_all(visible, kOneShotNames);
  visible.emplace(kOperatorMessages);
  visible.insert(extra_names.begin(), extra_names.end());
  if (spec.depth >= spawn_error::MAX_DELEGATION_DEPTH) visible.erase(std::string(kAgent));

  registry.set_exposed(visible);
  return RoleToolSet{std::move(registry), std::move(registered), std::move(visible)};
}

}  // namespace factory

}  // namespace corvane::runtime
