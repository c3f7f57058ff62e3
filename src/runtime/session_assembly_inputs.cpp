#include "runtime/session_assembly_inputs.h"

namespace corvane::runtime {

namespace {

SessionAssemblyInputs base(const StandardCoordinatorRegistry& registry, events::AgentType type) {
  SessionAssemblyInputs in;
  in.services = registry.session_services();
  in.tool_names = registry.session_services().tool_names;
  in.agent_type = type;
  return in;
}

}  // namespace

SessionAssemblyInputs SessionAssemblyInputs::for_peer(const StandardCoordinatorRegistry& registry,
                                                      std::filesystem::path workspace_root,
                                                      std::filesystem::path project_root, events::AgentType agent_type,
                                                      AgentHandle parent_leader,
                                                      std::shared_ptr<ProjectToolRegistry> tools) {
  SessionAssemblyInputs in = base(registry, agent_type);
  in.workspace_root = std::move(workspace_root);
  in.project_root = std::move(project_root);
  in.group_anchor = parent_leader;
  in.parent = std::move(parent_leader);
  in.tool_registry = std::move(tools);
  return in;
}

SessionAssemblyInputs SessionAssemblyInputs::for_leader(const StandardCoordinatorRegistry& registry,
                                                        std::filesystem::path workspace_root,
                                                        std::filesystem::path project_root,
                                                        std::optional<AgentHandle> parent,
                                                        std::shared_ptr<ProjectToolRegistry> tools) {
  SessionAssemblyInputs in = base(registry, events::AgentType::Leader);
  in.workspace_root = std::move(workspace_root);
  in.project_root = std::move(project_root);
  in.parent = std::move(parent);
  in.tool_registry = std::move(tools);
  return in;
}

SessionAssemblyInputs SessionAssemblyInputs::for_orchestrator(const StandardCoordinatorRegistry& registry,
                                                              std::filesystem::path project_root,
                                                              std::optional<AgentHandle> root_session,
                                                              std::shared_ptr<ProjectToolRegistry> tools) {
  SessionAssemblyInputs in = base(registry, events::AgentType::Orchestrator);
  in.workspace_root = project_root;
  in.project_root = std::move(project_root);
  in.parent = std::move(root_session);
  in.tool_registry = std::move(tools);
  if (const auto* mc = registry.machine_coordinator()) in.machine_coordinator = *mc;
  return in;
}

SessionAssemblyInputs SessionAssemblyInputs::for_observer(const StandardCoordinatorRegistry& registry,
                                                          std::filesystem::path workspace_root,
                                                          std::filesystem::path project_root, AgentHandle anchor) {
  SessionAssemblyInputs in = base(registry, events::AgentType::Observer);
  in.tool_names.assign(kObserverToolNames.begin(), kObserverToolNames.end());
  in.workspace_root = std::move(workspace_root);
  in.project_root = std::move(project_root);
  in.parent = std::move(anchor);
  return in;
}

}  // namespace corvane::runtime
