#pragma once
// ToolRegistry: one session's tools. A name-keyed map of shared tool objects plus the few session facts
// that decide what the session may see and call: its role, its MCP hub and its exposed names. The
// session factory builds it by value, adder after adder, then shares it as the session's ToolSet;
// from then on it is only read, by any number of tasks at once, without a lock.
//
//   auto tools = ToolRegistry::with_defaults(policy).with_mcp(hub).with_role("leader");
//   tools.register_tool(std::make_shared<Agent>(...));          // replaces a tool of the same name
//   tools.set_exposed({"Read", "Write", "McpSearchTools"});
//   std::shared_ptr<const core::ToolSet> set = std::make_shared<ToolRegistry>(std::move(tools));
//
// `mcp__<server>__<tool>` names are not registered objects: they are listed and called through the hub.
// Every adder inserts like register_tool; an adder whose condition does not hold (or whose tool is not
// built yet, see registry::pending) leaves the registry as it was and releases the handle it was given.
#include <asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include <array>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/uuid.h"
#include "core/tool_set.h"
#include "tools/egress.h"
#include "tools/tool.h"

namespace corvane::snapshot {
class Rewinder;
}
namespace corvane::memory {
class MemoryStore;
}

namespace corvane::tools {

namespace mcp {
class McpHub;
}

// The session's background-job table, shared by the shell tools and TaskOutput/TaskStop.
class BackgroundJobs;
// The skill lookup the Skill tool reads (built-in, user and project skills).
class SkillResolver;
// The session's end of the message bus, as SendMessage and Ack use it.
class BusEndpoint;
// The scheduling tools' services: the cron store, the wake-up scheduler and the background-job service.
class SchedulerServices;
// What the Agent tool's call starts a background subagent through.
class SubagentHost;
class AgentDefinitionStore;

// Whose operator messages GetOperatorMessages reads: every project (the operator persona), the one
// project the session works in, or no fixed project.
struct OperatorMessagesReach {
  enum class Kind : std::uint8_t { Oru, Project, Unscoped };
  Kind kind = Kind::Unscoped;
  std::optional<Uuid> project;  // set for Project
};

class ToolRegistry final : public core::ToolSet {
 public:
  // No tools, no role, no hub, no job table, nothing exposed.
  ToolRegistry() = default;

  // The default built-in set. `policy` goes to WebFetch only.
  static ToolRegistry with_defaults(EgressPolicy policy);
  // SendMessage, then Ack, when a bus endpoint is given.
  ToolRegistry with_bus(std::shared_ptr<BusEndpoint> bus) &&;
  // Skill, listing the skills of `role`, when a resolver is given and lists at least one for `role`.
  ToolRegistry with_skill(std::shared_ptr<const SkillResolver> resolver, std::string role) &&;
  // McpSearchTools, McpListResources and McpReadResource, and the hub itself, when a hub is given.
  ToolRegistry with_mcp(std::shared_ptr<const mcp::McpHub> hub) &&;
  // DesignAuthor, RevealDesignNode and OpenDesignDocument.
  ToolRegistry with_design_tools(bool enabled) &&;
  ToolRegistry with_ask_user_question(bool enabled) &&;
  // Rewind, when enabled and the session was given a rewinder.
  ToolRegistry with_rewind(bool enabled, std::shared_ptr<snapshot::Rewinder> rewinder) &&;
  ToolRegistry with_workflow_verdict(bool enabled) &&;
  ToolRegistry with_memory_summary(bool enabled) &&;
  // The role whose up-front MCP tools the session is offered; replaces an earlier one.
  ToolRegistry with_role(std::string role) &&;
  // The session factory's adders.
  // TaskStop bound to the session's own background jobs (replacing the default one), Monitor,
  // ScheduleWakeup, CronCreate, CronDelete and CronList, bound to `session`, when services are given.
  ToolRegistry with_scheduler(std::shared_ptr<SchedulerServices> services, std::string session) &&;
  // Agent for sessions of `role`, listing the custom agents `catalogue` offers that role.
  ToolRegistry with_agent(std::string role, std::shared_ptr<const AgentDefinitionStore> catalogue,
                          std::shared_ptr<SubagentHost> host) &&;
  // GetOperatorMessages over the operator conversations kept under `data_dir`.
  ToolRegistry with_operator_messages(std::filesystem::path data_dir, OperatorMessagesReach reach) &&;
  // SearchMemory over `scopes`, when a store is given.
  ToolRegistry with_search_memory(std::shared_ptr<memory::MemoryStore> store, std::vector<std::string> scopes) &&;

  // Files `tool` under its name, replacing (and releasing) a tool already there.
  void register_tool(std::shared_ptr<const Tool> tool);
  // The names the session may see and call (`mcp__` names are never looked up here).
  void set_exposed(std::set<std::string, std::less<>> names);
  // Tools registered later share the job table; the factory creates one when there is none.
  const std::shared_ptr<BackgroundJobs>& jobs() const { return jobs_; }
  void set_jobs(std::shared_ptr<BackgroundJobs> jobs) { jobs_ = std::move(jobs); }

  const std::optional<std::string>& role() const { return role_; }
  const std::shared_ptr<const mcp::McpHub>& mcp() const { return mcp_; }
  // The tool registered under `name`, whether exposed or not; nullptr when there is none.
  const Tool* find(std::string_view name) const;

  std::vector<core::ToolDefinition> definitions(std::span<const std::string> names) const override;
  bool exposes(std::string_view name) const override;
  std::optional<core::McpToolDescription> mcp_tool(std::string_view name) const override;
  core::GateSubject gate_subject(std::string_view name, const nlohmann::json& args) const override;
  asio::awaitable<core::ToolResult> call(std::string_view name, nlohmann::json args, const core::ToolContext& ctx,
                                         async::CancellationToken cancel) const override;
  std::optional<std::chrono::milliseconds> own_timeout(std::string_view name,
                                                      const nlohmann::json& args) const override;

 private:
  std::optional<std::string> role_;
  std::map<std::string, std::shared_ptr<const Tool>, std::less<>> tools_;
  std::shared_ptr<const mcp::McpHub> mcp_;
  std::shared_ptr<BackgroundJobs> jobs_;
  std::set<std::string, std::less<>> exposed_;
};

namespace registry {

// The limit of one MCP tool call, from the moment its request is sent.
inline constexpr std::chrono::seconds kMcpCallTimeout{120};

// At least 5 bytes, the first five "mcp__".
bool is_mcp_name(std::string_view name);

// An MCP call raced against `cancel` (which wins when both are ready): the rendered answer as an output
// (failed when the server flagged an error), ToolError::Cancelled, ToolError::InvalidArguments for
// arguments that are neither an object nor null, or a failed output with the MCP client's error text
// (the time-out included).
asio::awaitable<core::ToolResult> call_mcp_tool(std::shared_ptr<const mcp::McpHub> hub, std::string name,
                                                nlohmann::json args, async::CancellationToken cancel);

// The names of the default set's tools that are built, in construction order.
std::vector<std::string_view> default_tool_names();

// Tools that have a place in a tool set but are not built yet: the rows of the default set, the adders'
// tools and the operator's project tools. A row or adder whose tool is here builds nothing.
inline constexpr auto pending = std::to_array<std::string_view>({
    // the default set
    "InspectLog", "ListAgents", "ChangeManifest", "ReadDesign", "TodoWrite", "Escalate", "ContextUsage", "Compact",
    // the adders'
    "SendMessage", "Ack", "DesignAuthor",
    "RevealDesignNode", "AskUserQuestion", "WorkflowVerdict",
    // the operator's project tools
    "ListProjects", "RouteToProject", "FanOutToProjects", "OpenProject", "CreateProject", "ControlProject",
    "ArchiveProject", "DeleteProject",
    // the session factory's adders'
    "Monitor", "ScheduleWakeup", "CronCreate", "CronDelete", "CronList", "Agent", "GetOperatorMessages",
    "SearchMemory"});

bool is_pending(std::string_view name);

}  // namespace registry

namespace schema {
// {"properties":{},"type":"object"}: the input schema of a tool without arguments.
nlohmann::json empty_object();
}  // namespace schema

}  // namespace corvane::tools
