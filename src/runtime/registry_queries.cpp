// Read-mostly operations through which commands, the live feed and project scopes look at the registry:
// each copies what it returns out of the state in one short critical section.
#include "runtime/standard_coordinator_registry.h"

namespace corvane::runtime {

namespace {

// The map's nodes lie scattered on the heap and each copy waits on its node: fetch the next one while
// copying this one.
template <class Map>
void copy_descriptors(const Map& map, std::vector<SessionDescriptor>& out) {
  for (auto it = map.begin(); it != map.end();) {
    auto next = std::next(it);
    if (next != map.end()) __builtin_prefetch(&next->second.descriptor);
    out.push_back(it->second.descriptor);
    it = next;
  }
}

}  // namespace

ProjectRegistryView StandardCoordinatorRegistry::view_of(const RegistryState& s, ProjectEntry entry) {
  ProjectRegistryView view;
  if (auto o = s.standing_orchestrators.find(entry.id); o != s.standing_orchestrators.end()) {
    if (auto live = s.live.find(o->second.view()); live != s.live.end()) view.orchestrator_live = ingress_open(live->second);
  }
  if (auto f = s.faulted_projects.find(entry.id); f != s.faulted_projects.end()) {
    view.faulted = true;
    view.fault_text = f->second;
  }
  view.fence = launch_gate(s, PauseScope::project(entry.id));
  view.entry = std::move(entry);
  return view;
}

std::optional<ProjectRegistryView> StandardCoordinatorRegistry::project_view(const Uuid& project) {
  // The index has its own lock and is asked before the state lock is taken.
  auto entry = index_ ? index_->entry(project) : std::nullopt;
  if (!entry) return std::nullopt;
  std::lock_guard lk(state_mu_);
  return view_of(state_, std::move(*entry));
}

std::vector<SessionDescriptor> StandardCoordinatorRegistry::agent_summaries() {
  std::vector<SessionDescriptor> out;
  std::lock_guard lk(state_mu_);
  out.reserve(state_.live.size() + state_.dormant.size());
  copy_descriptors(state_.live, out);
  copy_descriptors(state_.dormant, out);
  return out;
}

std::optional<events::AgentType> StandardCoordinatorRegistry::agent_type_of(std::string_view handle) {
  std::lock_guard lk(state_mu_);
  if (auto it = state_.live.find(handle); it != state_.live.end()) return it->second.descriptor.agent_type;
  if (auto it = state_.dormant.find(handle); it != state_.dormant.end()) return it->second.descriptor.agent_type;
  return std::nullopt;
}

std::optional<AgentHandle> StandardCoordinatorRegistry::root_session_handle() {
  std::lock_guard lk(state_mu_);
  return state_.root_session;
}

PauseSnapshot StandardCoordinatorRegistry::pause_state() {
  std::lock_guard lk(state_mu_);
  return build_pause_snapshot(state_);
}

std::vector<std::shared_ptr<ProjectScope>> StandardCoordinatorRegistry::project_scopes() {
  std::vector<std::shared_ptr<ProjectScope>> out;
  std::lock_guard lk(state_mu_);
  out.reserve(state_.project_scopes.size());
  for (const auto& [p, scope] : state_.project_scopes) out.push_back(scope);
  return out;
}

std::shared_ptr<ProjectToolRegistry> StandardCoordinatorRegistry::project_tool_registry(const Uuid& project) {
  std::lock_guard lk(state_mu_);
  auto it = state_.project_tool_registries.find(project);
  return it == state_.project_tool_registries.end() ? nullptr : it->second;
}

void StandardCoordinatorRegistry::set_project_tool_registry(const Uuid& project,
                                                            std::shared_ptr<ProjectToolRegistry> registry) {
  std::shared_ptr<ProjectToolRegistry> dropped;  // released after the unlock
  std::lock_guard lk(state_mu_);
  auto it = state_.project_tool_registries.find(project);
  if (registry) {
    if (it != state_.project_tool_registries.end())
      dropped = std::exchange(it->second, std::move(registry));
    else
      state_.project_tool_registries.emplace(project, std::move(registry));
  } else if (it != state_.project_tool_registries.end()) {
    dropped = std::move(it->second);
    state_.project_tool_registries.erase(it);
  }
}

std::expected<void, core::RouteError> StandardCoordinatorRegistry::prepare_project(const Uuid& project) {
  auto record = project_launch_record(project);
  if (!record) return std::unexpected(std::move(record.error()));
  locked([&](RegistryState& s) { project_scope(s, project); });
  return {};
}

}  // namespace corvane::runtime
