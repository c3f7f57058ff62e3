#pragma once
// A session's tools: the objects its ToolRegistry holds and the visible-name set that says which of them
// the model is offered and may call, both decided by the session's RoleSpec, what its factory has wired
// and the extra tools its caller hands in. A tool is usable only when it is registered and visible:
// a registered tool outside the set is hidden and refused; a visible name with nothing registered under
// it (SearchMemory without a memory scope, the MCP tools without a hub) offers nothing.
//
//   auto set = factory::build_tool_set(*factory, spec, {.bus = inbox, .extra = {report_phase}});
//   auto tools = std::make_shared<tools::ToolRegistry>(std::move(set.registry));
#include <array>
#include <functional>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/role_spec.h"
#include "tools/registry.h"

namespace corvane::runtime {

class SessionFactory;

// What the session brings beside its spec.
struct SessionTools {
  // The session's end of the bus; SendMessage and Ack are registered for every session but the observer.
  std::shared_ptr<tools::BusEndpoint> bus;
  // Registered last, in this order, each replacing a tool of the same name, and always visible.
  std::vector<std::shared_ptr<const tools::Tool>> extra;
};

struct RoleToolSet {
  tools::ToolRegistry registry;  // its visible-name set installed
  // Every name a registration step registers, whether its tool is built or still registry::pending.
  std::set<std::string, std::less<>> registered;
  std::set<std::string, std::less<>> visible;
};

namespace role_tools {

// The base names the application gives every ordinary factory (an observer group's factory gives
// kObserverToolNames of session_assembly_inputs.h instead).
inline constexpr std::array<std::string_view, 25> kBaseNames = {
    "Read",        "Write",      "Edit",      "Grep",       "Glob",       "Bash",    "TaskOutput",
    "TaskStop",    "WebFetch",   "WebSearch", "TodoWrite",  "Skill",      "Escalate", "ContextUsage",
    "Compact",     "ScheduleWakeup", "CronCreate", "CronDelete", "CronList", "Monitor", "Retrieve",
    "InspectLog",  "ChangeManifest", "ReadDesign", "PowerShell"};

// The names a built-in role adds to its visible set, in order; the leader's list carries Rewind only
// when it works in an isolated worktree.
std::span<const std::string_view> role_list(events::AgentType type, bool isolated_worktree);

}  // namespace role_tools

namespace factory {

// Registers, in order: the default tools; SendMessage and Ack (not for the observer); Skill when the
// factory's skills list one for the role name; the MCP tools when there is a hub; the owner role; the
// scheduler's tools when there are scheduler services; Agent; GetOperatorMessages; the design tools for
// the designers; AskUserQuestion for class Oru or a role whose list has it; Rewind when listed and the
// factory has a rewind service; WorkflowVerdict when listed; RecordMemorySummary when one-shot;
// SearchMemory with a memory scope except for class Oru; then the extra tools. The visible set: the
// custom tool list or the factory's base names; the always-offered names (not for custom lists and the
// observer; Agent and ListAgents only when persistent); the role's list; the one-shot names when
// one-shot; GetOperatorMessages; the extra tools' names; then Agent removed at depth 3 or more.
// Blocking: the skill catalog reads its folders. Never fails.
RoleToolSet build_tool_set(const SessionFactory& factory, const RoleSpec& spec, SessionTools session);

}  // namespace factory

}  // namespace corvane::runtime
