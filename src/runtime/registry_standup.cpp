// The standups: admitting a new session of each kind into a project and registering it live. Each runs
// its checks and its registration in one hold of the state lock (only the project index is asked before
// it), so no pause, archive, fault or rival standup can come between an admission and the registration
// it admits. The assembly is only started here and runs off the lock.
#include <system_error>

#include "base/log/log.h"
#include "events/handle_pool.h"
#include "runtime/assembly_launcher.h"
#include "runtime/lineage.h"
#include "runtime/role_handle.h"
#include "runtime/session_assembly_inputs.h"
#include "runtime/standard_coordinator_registry.h"
#include "runtime/worktrees.h"

namespace corvane::runtime {

namespace {

constexpr std::string_view kTarget = "corvane_runtime::standard_coordinator_registry::standup";

core::RouteError refusal(std::string text) { return core::RouteError::runtime(std::move(text)); }

std::string gate_text(const Uuid& project, const core::PauseReason& reason, std::string_view tail) {
  return "project " + project.to_string() + " is " + std::string(reason.display()) + "; " +
         std::string(reason.remedy()) + std::string(tail);
}

std::string faulted_text(const Uuid& project, const std::string& reason) {
  return "project " + project.to_string() + " is faulted and parked: " + reason;
}

std::string not_launchable(const Uuid& project, const core::RouteError& e) {
  return "project " + project.to_string() + " is not launchable: " + e.message();
}

const std::string* fault_of(const RegistryState& s, const Uuid& project) {
  if (s.faulted_projects.empty()) return nullptr;
  auto it = s.faulted_projects.find(project);
  return it == s.faulted_projects.end() ? nullptr : &it->second;
}

bool is_type(const std::optional<events::AgentType>& t, events::AgentType::Value v) { return t && *t == v; }

// The live session `handle` whose engine still reads its input; null otherwise.
const LiveEntry* open_live(const RegistryState& s, std::string_view handle) {
  auto it = s.live.find(handle);
  if (it == s.live.end() || !ingress_open(it->second)) return nullptr;
  return &it->second;
}

// The gate key of a standup beneath `anchor`: the anchor's session when it is live, else the project.
PauseScope anchor_scope(const RegistryState& s, std::string_view anchor, const Uuid& project) {
  if (auto it = s.live.find(anchor); it != s.live.end()) return PauseScope::session(it->second.descriptor.handle);
  return PauseScope::project(project);
}

SpawnError mechanism(std::string_view text) { return SpawnError{SpawnError::Mechanism{std::string(text), std::nullopt}}; }

}  // namespace

namespace standup {

bool peer_is_one_shot(events::AgentType type) {
  using T = events::AgentType;
  switch (type) {
    case T::Verifier:
    case T::PlanVerifierGaps:
    case T::PlanVerifierScopeCreep:
    case T::DesignVerifierGaps:
    case T::DesignVerifierScopeCreep:
    case T::Explorer:
    case T::AuditRunner:
    case T::CheapCoder:
    case T::Adjudicator:
    case T::WorkflowReviewer:
    case T::Researcher:
    case T::DesignReviewer:
    case T::PlanReviewerOverengineering:
    case T::PlanReviewerGaps:
    case T::PlanReviewerContracts:
    case T::PlanReviewerIndustryStandards:
    case T::PartyPooper:
    case T::Detective:
    case T::BugHunter:
      return true;
    default:
      return false;
  }
}

}  // namespace standup

bool StandardCoordinatorRegistry::is_live_orchestrator_of(const Uuid& project, const LiveEntry& entry) {
  return is_type(entry.descriptor.agent_type, events::AgentType::Orchestrator) && entry.descriptor.project == project &&
         ingress_open(entry);
}

std::expected<AgentHandle, core::RouteError> StandardCoordinatorRegistry::ensure_orchestrator(const Uuid& project) {
  auto record = project_launch_record(project);
  if (!record) return std::unexpected(std::move(record.error()));
  const std::string id = project.to_string();

  std::lock_guard lk(state_mu_);
  RegistryState& s = state_;
  if (const std::string* reason = fault_of(s, project))
    return std::unexpected(refusal(faulted_text(project, *reason) + "; explicitly resume it after diagnosis"));
  if (auto reason = launch_gate(s, PauseScope::project(project)))
    return std::unexpected(refusal(gate_text(project, *reason, " before routing work")));

  if (auto standing = s.standing_orchestrators.find(project); standing != s.standing_orchestrators.end()) {
    const AgentHandle handle = standing->second;
    auto live = s.live.find(handle.view());
    auto dormant = s.dormant.find(handle.view());
    const SessionDescriptor* d = live != s.live.end()         ? &live->second.descriptor
                                 : dormant != s.dormant.end() ? &dormant->second.descriptor
                                                              : nullptr;
    if (d && d->frozen)
      return std::unexpected(refusal("project " + id +
                                     "'s Orchestrator is frozen awaiting an operator decision; resolve the escalation "
                                     "before routing more work"));
    if (live != s.live.end() && ingress_open(live->second)) return handle;
    if (live == s.live.end() && dormant != s.dormant.end()) {
      const Uuid task_id = dormant->second.task_id;
      return resume_orchestrator(s, project, *record, task_id, std::nullopt);
    }
    return std::unexpected(
        refusal("project " + id + "'s Orchestrator is finishing its session transition; retry routing"));
  }

  auto scope = project_scope(s, project);
  const Uuid task_id = ids::new_uuid_v7();
  const Uuid assembly_id = ids::new_uuid_v7();
  const AgentHandle handle = factory::role_handle(events::AgentType::Orchestrator, task_id);
  SessionDescriptor d{record->name, handle, std::nullopt, s.root_session, project,
                      false,        false,  false,        events::AgentType(events::AgentType::Orchestrator)};
  auto tools = project_tools(s, project);
  SessionAssemblyInputs inputs = SessionAssemblyInputs::for_orchestrator(*this, record->root, s.root_session, tools);
  inputs.id = assembly_id;
  AssemblyLaunch launch;
  launch.kind = AssemblyKind::Orchestrator;
  launch.resume = false;
  launch.context = assembly_context(std::move(scope));
  launch.inputs = std::move(inputs);
  launch.task_id = task_id;
  launch.project = project;
  make_live(s, std::move(d), record->root, std::move(launch));
  s.standing_orchestrators.insert_or_assign(project, handle);
  log::info(kTarget, "stood up the project's Orchestrator", {{"project_id", id}, {"orchestrator", handle.view()}});
  return handle;
}

std::expected<AgentHandle, StandupError> StandardCoordinatorRegistry::stand_up_peer(
    const Uuid& project, AgentHandle parent, events::AgentType type, async::CancellationToken lifetime, Uuid task_id,
    std::optional<ReadinessSender> readiness) {
  auto record = project_launch_record(project);
  if (!record) return std::unexpected(standup_error::refused(not_launchable(project, record.error())));

  std::lock_guard lk(state_mu_);
  RegistryState& s = state_;
  if (const std::string* reason = fault_of(s, project))
    return std::unexpected(standup_error::refused(faulted_text(project, *reason)));
  if (auto reason = launch_gate(s, anchor_scope(s, parent.view(), project)))
    return std::unexpected(standup_error::blocked(gate_text(project, *reason, " before standing up a peer")));
  const LiveEntry* leader = open_live(s, parent.view());
  if (!leader || leader->descriptor.project != project)
    return std::unexpected(standup_error::refused("peer parent " + parent.str() + " is not a live session for project " +
                                                  project.to_string()));

  std::filesystem::path workspace = leader->workspace_root;
  auto scope = project_scope(s, project);
  const AgentHandle handle = factory::role_handle(type, task_id);
  SessionDescriptor d{handle.str(), handle, std::nullopt, parent, project, false, false, false, type};
  auto tools = project_tools(s, project);
  AssemblyLaunch launch;
  launch.kind = AssemblyKind::Peer;
  launch.resume = false;
  launch.context = assembly_context(std::move(scope));
  launch.inputs = SessionAssemblyInputs::for_peer(*this, workspace, record->root, type, parent, std::move(tools));
  launch.task_id = task_id;
  launch.project = project;
  launch.readiness = std::move(readiness);
  launch.one_shot = standup::peer_is_one_shot(type);
  make_live(s, std::move(d), std::move(workspace), std::move(launch), std::move(lifetime));
  log::info(kTarget, "stood up a peer beneath a Leader",
            {{"project_id", project.to_string()}, {"peer", handle.view()}, {"agent_type", type.as_str()}});
  return handle;
}

std::expected<StoodUp, StandupError> StandardCoordinatorRegistry::stand_up_leader(const Uuid& project,
                                                                                 AgentHandle parent,
                                                                                 LeaderStandupRequest request,
                                                                                 async::CancellationToken teardown,
                                                                                 WorkflowDriver driver) {
  // A refusal releases the workspace, the token and the driver as this frame unwinds; none is cancelled
  // or started.
  auto record = project_launch_record(project);
  if (!record) return std::unexpected(standup_error::refused(not_launchable(project, record.error())));
  std::filesystem::path folder = record->root;
  if (request.workspace) {
    const std::string& name = request.workspace->worktree_dir;
    // The name is joined under the project's worktrees folder: "..", a separator or an absolute path
    // would point the Leader at a folder outside it.
    if (!worktrees::is_plain_name(name))
      return std::unexpected(
          standup_error::refused("workflow workspace name `" + name + "` is not a single folder name"));
    folder = worktrees::worktree_path(record->root, name);
    std::error_code ec;
    if (!std::filesystem::is_directory(folder, ec))
      return std::unexpected(standup_error::refused("workflow workspace `" + folder.string() + "` does not exist"));
  }
  const std::string id = project.to_string();

  std::lock_guard lk(state_mu_);
  RegistryState& s = state_;
  if (const std::string* reason = fault_of(s, project))
    return std::unexpected(standup_error::refused(faulted_text(project, *reason)));
  if (auto reason = launch_gate(s, PauseScope::workflow(request.workflow, project)))
    return std::unexpected(standup_error::blocked("workflow `" + request.workflow.str() + "` in project " + id + " is " +
                                                  std::string(reason->display()) + "; " +
                                                  std::string(reason->remedy()) + " before launching"));
  const AgentHandle handle = factory::role_handle(events::AgentType::Leader, request.task_id);
  if (auto marker = archive_root_of(s, handle.view()))
    return std::unexpected(standup_error::blocked("leader `" + handle.str() + "` is archived (under `" + marker->str() +
                                                  "`); unarchive it before launching"));
  auto parent_entry = s.live.find(parent.view());
  if (parent_entry == s.live.end() || !is_live_orchestrator_of(project, parent_entry->second))
    return std::unexpected(standup_error::refused("the Leader's parent " + parent.str() +
                                                  " is not a live Orchestrator for project " + id));
  const bool is_live = s.live.contains(handle.view());
  auto dormant = s.dormant.find(handle.view());
  if (!request.resume) {
    if (is_live || dormant != s.dormant.end())
      return std::unexpected(standup_error::refused("Leader " + handle.str() + " is already registered"));
  } else {
    const std::string stale = "Leader " + handle.str() + " is no longer the dormant session selected for resume";
    if (is_live) return std::unexpected(standup_error::refused(stale));
    if (dormant == s.dormant.end()) return std::unexpected(standup_error::vanished(handle.str()));
    const DormantEntry& e = dormant->second;
    if (e.task_id != request.task_id || !is_type(e.descriptor.agent_type, events::AgentType::Leader) ||
        e.descriptor.project != project || e.descriptor.parent != parent)
      return std::unexpected(standup_error::refused(stale));
  }

  auto scope = project_scope(s, project);
  SessionDescriptor d{events::handle_pool::handle_for(handle.view()),
                      handle,
                      request.workflow,
                      parent,
                      project,
                      false,
                      false,
                      false,
                      events::AgentType(events::AgentType::Leader)};
  auto tools = project_tools(s, project);
  SessionAssemblyInputs inputs = SessionAssemblyInputs::for_leader(*this, folder, record->root, parent, std::move(tools));
  if (!request.resume) inputs.id = ids::new_uuid_v7();
  auto [ready_tx, ready_rx] = async::oneshot<Readiness>();
  AssemblyLaunch launch;
  launch.kind = AssemblyKind::Leader;
  launch.resume = request.resume;
  launch.context = assembly_context(std::move(scope));
  launch.inputs = std::move(inputs);
  launch.task_id = request.task_id;
  launch.project = project;
  launch.readiness = std::move(ready_tx);
  launch.driver = std::move(driver);
  if (request.resume) {
    registry_state::reroot_dormant_descendants(s, handle.view(), folder);
    s.held_leaders.erase(handle.view());
  }
  // make_live drops the dormant entry of a resumed Leader in the same hold.
  make_live(s, std::move(d), folder, std::move(launch), std::move(teardown));
  log::info(kTarget, "stood up a Leader to run a composed workflow", {{"project_id", id}, {"leader", handle.view()}});
  return StoodUp{handle, std::move(ready_rx)};
}

std::expected<StoodUp, StandupError> StandardCoordinatorRegistry::stand_up_group_observer(
    const Uuid& project, AgentHandle anchor, async::CancellationToken teardown, Uuid task_id) {
  auto record = project_launch_record(project);
  if (!record) return std::unexpected(standup_error::refused(not_launchable(project, record.error())));

  std::lock_guard lk(state_mu_);
  RegistryState& s = state_;
  if (const std::string* reason = fault_of(s, project))
    return std::unexpected(standup_error::refused(faulted_text(project, *reason)));
  if (auto reason = launch_gate(s, anchor_scope(s, anchor.view(), project)))
    return std::unexpected(standup_error::blocked(gate_text(project, *reason, " before standing up an observer")));
  auto anchor_entry = s.live.find(anchor.view());
  if (anchor_entry == s.live.end() || anchor_entry->second.descriptor.project != project)
    return std::unexpected(
        standup_error::refused("group anchor " + anchor.str() + " was torn down before its observer stood up"));

  std::filesystem::path workspace = anchor_entry->second.workspace_root;
  auto scope = project_scope(s, project);
  const AgentHandle handle = factory::role_handle(events::AgentType::Observer, task_id);
  SessionDescriptor d{events::handle_pool::handle_for(handle.view()),
                      handle,
                      std::nullopt,
                      anchor,
                      project,
                      false,
                      false,
                      false,
                      events::AgentType(events::AgentType::Observer)};
  auto [ready_tx, ready_rx] = async::oneshot<Readiness>();
  AssemblyLaunch launch;
  launch.kind = AssemblyKind::Observer;
  launch.resume = false;
  launch.context = assembly_context(std::move(scope));
  launch.inputs = SessionAssemblyInputs::for_observer(*this, workspace, record->root, anchor);
  launch.task_id = task_id;
  launch.project = project;
  launch.readiness = std::move(ready_tx);
  launch.group_anchor = anchor;
  make_live(s, std::move(d), std::move(workspace), std::move(launch), std::move(teardown));
  log::info(kTarget, "stood up the group's task observer beneath its anchor",
            {{"project_id", project.to_string()}, {"observer", handle.view()}});
  return StoodUp{handle, std::move(ready_rx)};
}

void StandardCoordinatorRegistry::prune_superseded_inspectors(std::string_view supervisor, std::string_view winner) {
  std::vector<DormantEntry> pruned;  // released after the unlock
  {
    std::lock_guard lk(state_mu_);
    std::vector<AgentHandle> strays;
    for (const auto& [h, e] : state_.dormant) {
      const SessionDescriptor& d = e.descriptor;
      if (is_type(d.agent_type, events::AgentType::Inspector) && d.parent && d.parent->view() == supervisor &&
          h.view() != winner)
        strays.push_back(h);
    }
    for (const AgentHandle& h : strays) {
      auto node = state_.dormant.extract(h.view());
      pruned.push_back(std::move(node.mapped()));
      log::info(kTarget, "pruned a superseded Inspector parked beside the standing one",
                {{"supervisor", supervisor}, {"stray", h.view()}, {"winner", winner}});
      publish(SessionChange{SessionChange::Removed{h}});
    }
  }
}

std::expected<void, SpawnError> StandardCoordinatorRegistry::check_spawn_parent(std::string_view parent) {
  std::lock_guard lk(state_mu_);
  const LiveEntry* e = open_live(state_, parent);
  if (!e) return std::unexpected(mechanism("the spawning session is not live; a background subagent needs a live parent"));
  if (e->descriptor.project && fault_of(state_, *e->descriptor.project))
    return std::unexpected(
        mechanism("the spawning session's project is faulted and parked; resume it before spawning a subagent"));
  if (launch_gate(state_, PauseScope::session(e->descriptor.handle)))
    return std::unexpected(mechanism("the spawning session's scope is paused; resume it before spawning a subagent"));
  return {};
}

std::expected<void, SpawnError> StandardCoordinatorRegistry::register_subagent(SubagentRegistration registration) {
  // A refusal cancels the lifetime token and drops the prepared session unrun, after the unlock.
  auto refuse = [&registration](std::string_view text) -> std::expected<void, SpawnError> {
    registration.lifetime.cancel();
    registration.prepared_session.reset();
    return std::unexpected(mechanism(text));
  };
  std::unique_lock lk(state_mu_);
  RegistryState& s = state_;
  const LiveEntry* parent = open_live(s, registration.parent.view());
  if (!parent) {
    lk.unlock();
    return refuse("the spawning session ended before its subagent could be registered");
  }
  std::filesystem::path workspace = parent->workspace_root;
  const std::optional<Uuid> project = parent->descriptor.project;
  const std::optional<events::AgentType> type = registration.completion.agent_type;
  SessionDescriptor d{registration.handle.str(), registration.handle, std::nullopt, registration.parent, project,
                      false,                     false,               true,         type};

  auto [sender, ingress] = core::SessionIngress::make(clock());
  core::IngressInput mission{std::nullopt,
                             std::move(registration.mission),
                             {},
                             core::IngressKind{core::IngressKind::Prompt{}},
                             std::move(registration.source),
                             clock()->now_micros()};
  if (!sender.try_send(std::move(mission))) {
    ingress.stop_token().cancel();
    ingress.park_token().cancel();
    lk.unlock();
    return refuse("the subagent ingress closed before its mission prompt could be seeded");
  }

  AssemblyLaunch launch;
  launch.kind = AssemblyKind::Subagent;
  launch.resume = false;
  launch.context = AssemblyContext{data_dir_, scope_services_.first, nullptr};
  if (project) {
    if (auto it = s.project_scopes.find(*project); it != s.project_scopes.end()) launch.context.scope = it->second;
  }
  launch.task_id = registration.completion.task_id;
  launch.project = project;
  launch.completion = std::move(registration.completion);
  launch.prepared_session = std::move(registration.prepared_session);
  launch.inputs.services = services_;
  launch.inputs.workspace_root = workspace;
  launch.inputs.parent = registration.parent;
  launch.inputs.agent_type = type.value_or(events::AgentType::Explorer);
  launch.handle = registration.handle;
  launch.teardown = registration.lifetime;
  launch.registry = weak_from_this();
  std::shared_ptr<core::IngressWake> wake = ingress.wake();
  async::CancellationToken park = ingress.park_token();
  async::CancellationToken stop = ingress.stop_token();
  std::shared_ptr<core::TurnInterrupt> interrupt = ingress.turn_interrupt();
  LaunchedAssembly started;
  if (const auto* launcher = assembly_launcher_.get(); launcher && *launcher) {
    started = (*launcher)->launch(std::move(launch), std::move(ingress));
  } else {
    log::error(kTarget, "no session assembly is wired; the subagent cannot run", {{"handle", d.handle.view()}});
    started.join.done.cancel();
  }
  LiveEntry entry{std::move(workspace), d,      std::move(sender), registration.lifetime, started.join,
                  std::move(wake),      std::move(park), std::move(stop), std::move(interrupt), started.abort};
  s.live.insert_or_assign(registration.handle, std::move(entry));
  publish(SessionChange{SessionChange::Upserted{d}});
  log::info(kTarget, "stood up a background subagent",
            {{"parent", registration.parent.view()},
             {"subagent", registration.handle.view()},
             {"agent_type", type ? type->as_str() : std::string_view("custom")}});
  return {};
}

SubagentRegistration SubagentRegistration::from_request(StandUpRequest request,
                                                        std::weak_ptr<StandardCoordinatorRegistry> registry) {
  AgentHandle handle(request.role_name + "-" + request.session_id.to_string());
  SubagentRegistration r;
  r.prepared_session = std::move(request.engine);
  r.completion = CompletionSink{std::move(request.parent_task_dir),
                                std::move(request.role_name),
                                std::nullopt,
                                handle,
                                std::move(registry),
                                request.session_id,
                                request.agent_type,
                                std::move(request.completion_notifier)};
  r.mission = std::move(request.mission);
  r.source = events::PromptSource{events::PromptSource::Agent{request.parent_name, request.parent_class}};
  r.handle = std::move(handle);
  r.parent = std::move(request.parent_name);
  r.lifetime = std::move(request.cancel);
  return r;
}

}  // namespace corvane::runtime
