// The registry object: construction from the recovered sessions, the late-bound slots, project scopes and
// tool registries, and the small operations other parts of the registry build on.
#include "runtime/standard_coordinator_registry.h"

#include <cstdio>
#include <cstdlib>

#include "base/clock.h"
#include "base/log/log.h"
#include "runtime/bus_hub.h"
#include "runtime/role_handle.h"
#include "runtime/worktrees.h"
#include "tools/mcp/mcp_hub.h"

namespace corvane::runtime {

namespace {

constexpr std::string_view kTarget = "corvane_runtime::standard_coordinator_registry";

struct IndexAnswer {
  std::string name;
  std::filesystem::path root;
};

IndexAnswer ask_index(const ProjectIndex* index, const std::optional<Uuid>& project) {
  if (!index || !project) return {};
  auto e = index->entry(*project);
  if (!e) return {};
  return {e->name, e->path};
}

RegistryState build_state(const ProjectIndex* index, Recovery recovery) {
  RegistryState s;
  for (RecoveredOrchestrator& o : recovery.orchestrators) {
    AgentHandle handle = factory::role_handle(events::AgentType::Orchestrator, o.task_id);
    IndexAnswer known = ask_index(index, o.project);
    DormantEntry entry{
        SessionDescriptor{known.name, handle, std::nullopt, std::nullopt, o.project, o.frozen, true, false,
                          events::AgentType(events::AgentType::Orchestrator)},
        known.root, o.task_id};
    s.dormant.insert_or_assign(handle, std::move(entry));
    s.standing_orchestrators.insert_or_assign(o.project, handle);
  }
  for (RecoveredSession& r : recovery.dormant) {
    if (r.workflow) s.held_leaders.insert(r.handle);
    std::filesystem::path root = ask_index(index, r.project).root;
    std::filesystem::path workspace = root;
    if (r.worktree) {
      if (worktrees::is_plain_name(*r.worktree)) {
        workspace = worktrees::worktree_path(root, *r.worktree);
      } else {
        // The name comes from a log on disk: joined as it is, ".." or a separator would point the session
        // outside its project's worktrees folder.
        log::warn(kTarget, "a recovered session's worktree name is not one folder name; it works in its project root",
                  {{"handle", r.handle.view()}, {"worktree", *r.worktree}});
      }
    }
    DormantEntry entry{SessionDescriptor{r.handle.str(), r.handle, std::move(r.workflow), std::move(r.parent), r.project,
                                         false, true, r.detached, r.agent_type},
                       std::move(workspace), r.task_id};
    s.dormant.insert_or_assign(r.handle, std::move(entry));
  }
  return s;
}

}  // namespace

StandardCoordinatorRegistry::StandardCoordinatorRegistry(std::shared_ptr<ProjectIndex> index,
                                                         std::filesystem::path data_dir, SessionServices services,
                                                         ScopeServices scope_services,
                                                         AssemblyServices assembly_services, RegistryState state)
    : data_dir_(std::move(data_dir)),
      services_(std::move(services)),
      index_(std::move(index)),
      scope_services_(std::move(scope_services)),
      assembly_services_(std::move(assembly_services)),
      state_(std::move(state)) {}

std::shared_ptr<StandardCoordinatorRegistry> StandardCoordinatorRegistry::make(
    std::shared_ptr<ProjectIndex> index, std::filesystem::path data_dir, SessionServices services,
    ScopeServices scope_services, AssemblyServices assembly_services, Recovery recovery) {
  RegistryState state = build_state(index.get(), std::move(recovery));
  return std::shared_ptr<StandardCoordinatorRegistry>(
      new StandardCoordinatorRegistry(std::move(index), std::move(data_dir), std::move(services),
                                      std::move(scope_services), std::move(assembly_services), std::move(state)));
}

void StandardCoordinatorRegistry::assert_slots_filled(std::string_view where) const {
#ifndef NDEBUG
  std::string empty;
  auto note = [&empty](bool filled, std::string_view name) {
    if (filled) return;
    if (!empty.empty()) empty += ", ";
    empty += name;
  };
  note(machine_scope_.filled(), "machine scope");
  note(machine_coordinator_.filled(), "machine coordinator");
  note(human_edge_notifier_.filled(), "human-edge notifier");
  note(project_hook_source_.filled(), "project hook source");
  note(workflow_resolver_.filled(), "workflow resolver");
  note(schedulers_.filled(), "schedulers");
  note(scope_resume_hook_.filled(), "scope resume hook");
  note(consolidation_dispatcher_.filled(), "consolidation dispatcher");
  if (!empty.empty()) {
    std::fprintf(stderr, "registry slots still empty at %.*s: %s\n", static_cast<int>(where.size()), where.data(),
                 empty.c_str());
    std::fflush(stderr);
    std::abort();
  }
#else
  (void)where;
#endif
}

std::shared_ptr<ProjectScope> StandardCoordinatorRegistry::project_scope(RegistryState& s, const Uuid& project) {
  if (auto it = s.project_scopes.find(project); it != s.project_scopes.end()) return it->second;
  auto scope = std::make_shared<ProjectScope>(project, clock());
  if (const auto* engine = project_hook_source_.get()) scope->project_hook().set(*engine);
  scope->bus_hub()->registry_link().set(bus_link());
  scope->subagent_host().set(std::weak_ptr<SubagentHost>(weak_from_this()));
  s.project_scopes.emplace(project, scope);
  return scope;
}

std::shared_ptr<ProjectToolRegistry> StandardCoordinatorRegistry::project_tools(RegistryState& s,
                                                                                const Uuid& project) {
  if (auto it = s.project_tool_registries.find(project); it != s.project_tool_registries.end()) return it->second;
  if (!services_.builtin_tools) return nullptr;
  auto clock = services_.clock ? services_.clock : Clock::system();
  auto tools = std::make_shared<ProjectToolRegistry>(
      ProjectToolRegistry{services_.builtin_tools, std::make_shared<tools::mcp::McpHub>(std::move(clock))});
  s.project_tool_registries.emplace(project, tools);
  return tools;
}

std::expected<ProjectLaunchRecord, core::RouteError> StandardCoordinatorRegistry::project_launch_record(
    const Uuid& project) const {
  auto e = index_ ? index_->entry(project) : std::nullopt;
  if (!e) return std::unexpected(core::RouteError{core::RouteError::UnknownProject{project}});
  if (e->status == ProjectStatus::Archived)
    return std::unexpected(core::RouteError{core::RouteError::ProjectArchived{project}});
  if (e->status == ProjectStatus::Missing)
    return std::unexpected(core::RouteError{core::RouteError::ProjectMissing{project}});
  return ProjectLaunchRecord{std::move(e->name), std::move(e->path)};
}

AssemblyContext StandardCoordinatorRegistry::assembly_context(std::shared_ptr<ProjectScope> scope) const {
  return AssemblyContext{data_dir_, scope_services_.first, std::move(scope)};
}

std::expected<void, core::RouteError> StandardCoordinatorRegistry::validate_scope(const PauseScope& scope) {
  auto known_project = [this](const Uuid& p) -> std::expected<void, core::RouteError> {
    if (index_ && index_->entry(p)) return {};
    return std::unexpected(core::RouteError{core::RouteError::UnknownProject{p}});
  };
  if (const auto* p = std::get_if<PauseScope::Project>(&scope.v)) return known_project(p->project);
  if (const auto* w = std::get_if<PauseScope::Workflow>(&scope.v)) return known_project(w->project);
  if (const auto* h = std::get_if<PauseScope::Session>(&scope.v)) {
    std::lock_guard lk(state_mu_);
    if (state_.live.contains(h->handle.view()) || state_.dormant.contains(h->handle.view())) return {};
    return std::unexpected(core::RouteError{core::RouteError::NoSuchSession{h->handle.str()}});
  }
  return {};
}

std::vector<std::pair<AgentHandle, async::CancellationToken>> StandardCoordinatorRegistry::covered_live_sessions(
    const RegistryState& s, const PauseScope& scope) const {
  HandleSet candidates;
  if (scope.is<PauseScope::Global>()) {
    for (const auto& [h, e] : s.live) candidates.insert(h);
  } else if (const auto* p = std::get_if<PauseScope::Project>(&scope.v)) {
    for (const auto& [h, e] : s.live)
      if (e.descriptor.project == p->project) candidates.insert(h);
  } else if (const auto* w = std::get_if<PauseScope::Workflow>(&scope.v)) {
    HandleSet members;
    for (const auto& [h, e] : s.live)
      if (e.descriptor.project == w->project && e.descriptor.workflow == w->workflow) members.insert(h);
    candidates = live_subtree(s, std::move(members));
  }
  std::vector<std::pair<AgentHandle, async::CancellationToken>> out;
  for (const AgentHandle& h : candidates) {
    const LiveEntry& e = s.live.find(h.view())->second;
    if (e.descriptor.frozen || !ingress_open(e)) continue;
    out.emplace_back(h, e.stop);
  }
  return out;
}

HandleSet StandardCoordinatorRegistry::live_subtree(const RegistryState& s, HandleSet start) {
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& [h, e] : s.live) {
      if (!e.descriptor.parent || !start.contains(e.descriptor.parent->view()) || start.contains(h.view())) continue;
      start.insert(h);
      grew = true;
    }
  }
  return start;
}

std::vector<Uuid> StandardCoordinatorRegistry::affected_projects(const RegistryState& s, const PauseScope& scope) {
  if (scope.is<PauseScope::Global>()) {
    std::vector<Uuid> out;
    out.reserve(s.standing_orchestrators.size());
    for (const auto& [p, h] : s.standing_orchestrators) out.push_back(p);
    return out;
  }
  if (const auto* p = std::get_if<PauseScope::Project>(&scope.v)) return {p->project};
  if (const auto* w = std::get_if<PauseScope::Workflow>(&scope.v)) return {w->project};
  const auto& session = std::get<PauseScope::Session>(scope.v);
  if (const SessionDescriptor* d = descriptor_of(s, session.handle.view()); d && d->project) return {*d->project};
  return {};
}

std::optional<core::PauseReason> StandardCoordinatorRegistry::session_verdict(const RegistryState& s,
                                                                              const SessionDescriptor& d) {
  return launch_gate(s, PauseScope::session(d.handle));
}

bool StandardCoordinatorRegistry::session_gate_open(std::string_view handle) {
  std::lock_guard lk(state_mu_);
  const SessionDescriptor* d = descriptor_of(state_, handle);
  if (!d) return true;
  return !launch_gate(state_, PauseScope::session(d->handle)).has_value();
}

bool StandardCoordinatorRegistry::observers_enabled() const {
  return services_.observer_switch && services_.observer_switch->load(std::memory_order_relaxed);
}

bool StandardCoordinatorRegistry::subtree_is_busy(std::string_view handle) {
  std::lock_guard lk(state_mu_);
  HandleSet start;
  start.insert(AgentHandle(handle));
  for (const AgentHandle& h : live_subtree(state_, std::move(start))) {
    auto it = state_.live.find(h.view());
    if (it == state_.live.end()) continue;
    const LiveEntry& e = it->second;
    if (e.descriptor.agent_type == events::AgentType(events::AgentType::Inspector)) continue;
    if (e.ingress && e.ingress->idle_since_ms.load() == 0) return true;
  }
  return false;
}

std::vector<TaskJoin> StandardCoordinatorRegistry::drain_live_sessions() {
  HandleMap<LiveEntry> taken;
  std::vector<TaskJoin> retiring;
  {
    std::lock_guard lk(state_mu_);
    taken.swap(state_.live);
    retiring.swap(state_.retiring);
    state_.root_session.reset();
  }
  std::vector<TaskJoin> joins;
  joins.reserve(taken.size() + retiring.size());
  for (auto& [h, e] : taken) {
    if (e.turn_interrupt) e.turn_interrupt->fire();
    e.park.cancel();
    if (e.engine_task) e.engine_task->abort.cancel();
    joins.push_back(e.engine_join);
  }
  taken.clear();  // drops the ingress senders
  for (TaskJoin& j : retiring) joins.push_back(std::move(j));
  return joins;
}

}  // namespace corvane::runtime
