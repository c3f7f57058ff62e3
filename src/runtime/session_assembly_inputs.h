#pragma once
// SessionAssemblyInputs: everything an assembly task needs from the registry, copied into one record so
// that the task, running off the registry's lock, reads no registry field itself. One builder per kind of
// session; every standup and every resume of a kind uses its kind's builder. The builders never fail and
// never create a tool registry: an absent one stays absent.
#include <array>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/uuid.h"
#include "events/agent_role.h"
#include "runtime/pause_scope.h"
#include "runtime/standard_coordinator_registry.h"

namespace corvane::runtime {

// A task observer's tools, in this order, instead of the registry's configured list.
inline constexpr std::array<std::string_view, 16> kObserverToolNames = {
    "Read",     "Grep",      "Glob",     "Retrieve",     "InspectLog", "ListAgents", "ChangeManifest", "SearchMemory",
    "GetOperatorMessages", "Calculator", "CheckTime", "WebFetch", "WebSearch", "ContextUsage", "Compact", "Nudge"};

struct SessionAssemblyInputs {
  SessionServices services;             // shared handles share, plain settings copied
  std::vector<std::string> tool_names;  // the session's tool list
  std::filesystem::path workspace_root;
  std::filesystem::path project_root;
  std::optional<AgentHandle> group_anchor;  // the session whose observed group this one joins
  std::optional<AgentHandle> parent;        // the session this one reports to
  std::shared_ptr<ProjectToolRegistry> tool_registry;
  std::shared_ptr<void> machine_coordinator;
  std::optional<Uuid> id;  // empty when built; some standups fill it
  bool flag = false;       // clear when built
  events::AgentType agent_type;

  // Group anchor and parent both the parent Leader.
  static SessionAssemblyInputs for_peer(const StandardCoordinatorRegistry& registry, std::filesystem::path workspace_root,
                                        std::filesystem::path project_root, events::AgentType agent_type,
                                        AgentHandle parent_leader, std::shared_ptr<ProjectToolRegistry> tools);
  static SessionAssemblyInputs for_leader(const StandardCoordinatorRegistry& registry,
                                          std::filesystem::path workspace_root, std::filesystem::path project_root,
                                          std::optional<AgentHandle> parent, std::shared_ptr<ProjectToolRegistry> tools);
  // Works in the project root; carries the machine coordinator when the registry has one bound.
  static SessionAssemblyInputs for_orchestrator(const StandardCoordinatorRegistry& registry,
                                                std::filesystem::path project_root,
                                                std::optional<AgentHandle> root_session,
                                                std::shared_ptr<ProjectToolRegistry> tools);
  // The observer's fixed tool list, the anchor as parent, no tool registry.
  static SessionAssemblyInputs for_observer(const StandardCoordinatorRegistry& registry,
                                            std::filesystem::path workspace_root, std::filesystem::path project_root,
                                            AgentHandle anchor);
};

}  // namespace corvane::runtime
