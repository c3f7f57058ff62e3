// The operator's ruling on a frozen Orchestrator, and work the operator's agent routes to a project's
// Orchestrator.
#include "base/error_chain.h"
#include "runtime/delivery.h"
#include "runtime/role_handle.h"
#include "runtime/standard_coordinator_registry.h"

namespace corvane::runtime {

std::expected<void, core::RouteError> StandardCoordinatorRegistry::resume_frozen_orchestrator(
    const Uuid& project, const Uuid& task_id, core::IngressInput ruling) {
  auto record = project_launch_record(project);
  if (!record) return std::unexpected(std::move(record.error()));
  std::vector<LiveEntry> dropped;  // released after the unlock
  {
    std::lock_guard lk(state_mu_);
    RegistryState& s = state_;
    const std::string id = project.to_string();
    if (auto f = s.faulted_projects.find(project); f != s.faulted_projects.end())
      return std::unexpected(core::RouteError::runtime("project " + id + " is faulted and parked: " + f->second +
                                                       "; explicitly resume it after diagnosis"));
    if (auto reason = launch_gate(s, PauseScope::project(project)))
      return std::unexpected(core::RouteError::runtime("project " + id + " is " + std::string(reason->display()) +
                                                       "; " + std::string(reason->remedy()) +
                                                       " before applying a ruling"));
    const AgentHandle frozen = factory::role_handle(events::AgentType::Orchestrator, task_id);
    std::optional<AgentHandle> standing;
    if (auto o = s.standing_orchestrators.find(project); o != s.standing_orchestrators.end()) standing = o->second;
    if (standing) {
      auto live = s.live.find(standing->view());
      const bool running = live != s.live.end() && ingress_open(live->second);
      if (running && *standing == frozen) return {};
      if (running)
        return std::unexpected(core::RouteError::runtime(
            "the project's Orchestrator was superseded by a re-route after this freeze; the prior session can no "
            "longer be resumed"));
    }
    if (auto node = s.live.extract(frozen.view())) dropped.push_back(std::move(node.mapped()));
    if (standing && *standing != frozen) {
      if (auto node = s.live.extract(standing->view())) dropped.push_back(std::move(node.mapped()));
      publish(SessionChange{SessionChange::Removed{*standing}});
    }
    resume_orchestrator(s, project, *record, task_id, std::move(ruling));
  }
  return {};
}

std::expected<AgentHandle, core::RouteError> StandardCoordinatorRegistry::route_to_project(const Uuid& project,
                                                                                       std::string request,
                                                                                       AgentHandle sender) {
  auto orchestrator = ensure_orchestrator(project);
  if (!orchestrator) return std::unexpected(std::move(orchestrator.error()));
  events::PromptSource source{events::PromptSource::Agent{std::move(sender), events::AgentRole::Oru}};
  auto delivered = deliver_now(orchestrator->view(), turn_input(*clock(), std::move(source), std::move(request)));
  if (!delivered)
    return std::unexpected(core::RouteError::runtime("routed request could not reach the project's Orchestrator: " +
                                                     error_chain::render(delivered.error())));
  return std::move(*orchestrator);
}

}  // namespace corvane::runtime
