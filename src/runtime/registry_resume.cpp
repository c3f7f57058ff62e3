// Resume of dormant sessions: the checks every kind shares, the resume of each kind, owed wakes, the
// follow-up of a resumed scope and the cascade query. Everything that changes the maps runs with the
// state lock held by the caller, from the first check to the broadcast; the assembly is only started
// here, and runs off the lock.
#include "base/clock.h"
#include "base/error_chain.h"
#include "base/log/log.h"
#include "events/actor_id.h"
#include "events/event_scope.h"
#include "runtime/assembly_launcher.h"
#include "runtime/role_handle.h"
#include "runtime/session_assembly_inputs.h"
#include "runtime/standard_coordinator_registry.h"

namespace corvane::runtime {

namespace {

constexpr std::string_view kTarget = "corvane_runtime::standard_coordinator_registry::resume";

core::RouteError refusal(std::string text) { return core::RouteError::runtime(std::move(text)); }

bool is_type(const std::optional<events::AgentType>& t, events::AgentType::Value v) { return t && *t == v; }

// A copy of what a per-kind resume reads of the dormant entry: the entry itself goes when it is made live.
struct Peeked {
  SessionDescriptor descriptor;
  std::filesystem::path workspace_root;
  Uuid task_id;
};

std::optional<Peeked> peek(const RegistryState& s, std::string_view handle) {
  auto it = s.dormant.find(handle);
  if (it == s.dormant.end()) return std::nullopt;
  return Peeked{it->second.descriptor, it->second.workspace_root, it->second.task_id};
}

core::RouteError no_dormant(std::string_view handle) {
  return refusal("no dormant session under handle " + std::string(handle) + " to wake");
}

AssemblyLaunch launch_of(AssemblyKind kind, AssemblyContext context, SessionAssemblyInputs inputs, const Uuid& task_id,
                         std::optional<Uuid> project) {
  AssemblyLaunch l;
  l.kind = kind;
  l.context = std::move(context);
  l.inputs = std::move(inputs);
  l.task_id = task_id;
  l.project = project;
  return l;
}

}  // namespace

std::shared_ptr<Clock> StandardCoordinatorRegistry::clock() const {
  return services_.clock ? services_.clock : Clock::system();
}

AgentHandle StandardCoordinatorRegistry::make_live(RegistryState& s, SessionDescriptor descriptor,
                                                   std::filesystem::path workspace_root, AssemblyLaunch launch) {
  return make_live(s, std::move(descriptor), std::move(workspace_root), std::move(launch), async::CancellationToken{});
}

AgentHandle StandardCoordinatorRegistry::make_live(RegistryState& s, SessionDescriptor descriptor,
                                                   std::filesystem::path workspace_root, AssemblyLaunch launch,
                                                   async::CancellationToken teardown) {
  descriptor.frozen = false;
  descriptor.retired = false;
  auto [sender, ingress] = core::SessionIngress::make(clock());
  std::shared_ptr<core::IngressWake> wake = ingress.wake();
  async::CancellationToken park = ingress.park_token();
  async::CancellationToken stop = ingress.stop_token();
  std::shared_ptr<core::TurnInterrupt> interrupt = ingress.turn_interrupt();

  launch.handle = descriptor.handle;
  launch.teardown = teardown;
  launch.registry = weak_from_this();
  LaunchedAssembly started;
  if (const auto* launcher = assembly_launcher_.get(); launcher && *launcher) {
    started = (*launcher)->launch(std::move(launch), std::move(ingress));
  } else {
    // Nothing can run the session: it is live with an ended engine and its ingress is dropped on the way
    // out, so deliveries see it closed instead of queueing for nobody.
    log::error(kTarget, "no session assembly is wired; the session cannot run", {{"handle", descriptor.handle.view()}});
    started.join.done.cancel();
  }

  AgentHandle handle = descriptor.handle;
  LiveEntry entry{std::move(workspace_root), descriptor,   std::move(sender), std::move(teardown), started.join,
                  std::move(wake),           std::move(park), std::move(stop), std::move(interrupt), started.abort};
  s.dormant.erase(handle.view());
  s.live.insert_or_assign(handle, std::move(entry));
  publish(SessionChange{SessionChange::Upserted{std::move(descriptor)}});
  return handle;
}

std::expected<AgentHandle, core::RouteError> StandardCoordinatorRegistry::resume_dormant(RegistryState& s,
                                                                                        std::string_view handle) {
  auto it = s.dormant.find(handle);
  if (it == s.dormant.end()) return std::unexpected(no_dormant(handle));
  const SessionDescriptor& d = it->second.descriptor;
  const std::string h(handle);
  if (d.frozen)
    return std::unexpected(
        refusal("session " + h + " is frozen awaiting an operator decision; resolve the escalation before waking it"));
  if (s.held_leaders.contains(handle) && is_type(d.agent_type, events::AgentType::Leader) && d.workflow)
    return std::unexpected(refusal("Leader " + h + " belongs to unfinished workflow `" + d.workflow->str() +
                                   "` and must be resumed by its Orchestrator before it can accept input"));
  if (!assembly_launcher_.get())
    return std::unexpected(refusal("session assembly is not wired in this process; session " + h + " stays dormant"));
  if (d.detached) return resume_background_subagent(s, handle);
  if (!d.agent_type)
    return std::unexpected(refusal("session " + h +
                                   " is not wakeable through the registry; dormant Oru conversations are resumed by "
                                   "the app's conversation controller"));
  switch (*d.agent_type) {
    case events::AgentType::Orchestrator: {
      if (!d.project) return std::unexpected(refusal("dormant Orchestrator " + h + " has no project to resume into"));
      const Uuid project = *d.project;
      const Uuid task_id = it->second.task_id;
      auto record = project_launch_record(project);
      if (!record) return std::unexpected(std::move(record.error()));
      return resume_orchestrator(s, project, *record, task_id, std::nullopt);
    }
    case events::AgentType::Leader:
      return resume_leader(s, handle);
    case events::AgentType::Observer:
      return resume_observer(s, handle);
    default:
      return resume_peer(s, handle);
  }
}

AgentHandle StandardCoordinatorRegistry::resume_orchestrator(RegistryState& s, const Uuid& project,
                                                             const ProjectLaunchRecord& record, const Uuid& task_id,
                                                             std::optional<core::IngressInput> ruling) {
  AgentHandle handle = factory::role_handle(events::AgentType::Orchestrator, task_id);
  SessionDescriptor d{record.name,  handle, std::nullopt, s.root_session, project,
                      false,        false,  false,        events::AgentType(events::AgentType::Orchestrator)};
  auto scope = project_scope(s, project);
  auto tools = project_tools(s, project);
  auto inputs = SessionAssemblyInputs::for_orchestrator(*this, record.root, s.root_session, tools);
  AssemblyLaunch launch =
      launch_of(AssemblyKind::Orchestrator, assembly_context(scope), std::move(inputs), task_id, project);
  launch.ruling = std::move(ruling);
  make_live(s, std::move(d), record.root, std::move(launch));
  s.standing_orchestrators.insert_or_assign(project, handle);
  log::info(kTarget, "resumed a project Orchestrator",
            {{"project_id", project.to_string()}, {"orchestrator", handle.view()}});
  return handle;
}

std::expected<AgentHandle, core::RouteError> StandardCoordinatorRegistry::resume_leader(RegistryState& s,
                                                                                       std::string_view handle) {
  auto e = peek(s, handle);
  if (!e) return std::unexpected(no_dormant(handle));
  const SessionDescriptor& d = e->descriptor;
  if (!d.project)
    return std::unexpected(refusal("dormant Leader " + std::string(handle) + " has no project to resume into"));
  auto record = project_launch_record(*d.project);
  if (!record) return std::unexpected(std::move(record.error()));
  auto scope = project_scope(s, *d.project);
  auto tools = project_tools(s, *d.project);
  // Nobody waits for a resumed Leader's readiness: the receiver goes at once.
  auto [ready_tx, ready_rx] = async::oneshot<Readiness>();
  auto inputs = SessionAssemblyInputs::for_leader(*this, e->workspace_root, record->root, d.parent, tools);
  AssemblyLaunch launch =
      launch_of(AssemblyKind::Leader, assembly_context(scope), std::move(inputs), e->task_id, d.project);
  launch.readiness = std::move(ready_tx);
  return make_live(s, std::move(e->descriptor), std::move(e->workspace_root), std::move(launch));
}

std::expected<AgentHandle, core::RouteError> StandardCoordinatorRegistry::resume_observer(RegistryState& s,
                                                                                         std::string_view handle) {
  auto e = peek(s, handle);
  if (!e) return std::unexpected(no_dormant(handle));
  const SessionDescriptor& d = e->descriptor;
  const std::string h(handle);
  if (!d.project) return std::unexpected(refusal("dormant observer " + h + " has no project to resume into"));
  if (!d.parent) return std::unexpected(refusal("dormant observer " + h + " has no group anchor to re-home under"));
  auto record = project_launch_record(*d.project);
  if (!record) return std::unexpected(std::move(record.error()));
  auto scope = project_scope(s, *d.project);
  auto inputs = SessionAssemblyInputs::for_observer(*this, e->workspace_root, record->root, *d.parent);
  AssemblyLaunch launch =
      launch_of(AssemblyKind::Observer, assembly_context(scope), std::move(inputs), e->task_id, d.project);
  launch.group_anchor = d.parent;
  return make_live(s, std::move(e->descriptor), std::move(e->workspace_root), std::move(launch));
}

std::expected<AgentHandle, core::RouteError> StandardCoordinatorRegistry::resume_peer(RegistryState& s,
                                                                                     std::string_view handle) {
  auto e = peek(s, handle);
  if (!e) return std::unexpected(no_dormant(handle));
  const SessionDescriptor& d = e->descriptor;
  const std::string h(handle);
  if (!d.project) return std::unexpected(refusal("dormant peer " + h + " has no project to resume into"));
  if (!d.agent_type) return std::unexpected(refusal("dormant peer " + h + " has no agent type"));
  if (!d.parent)
    return std::unexpected(refusal("dormant peer " + h + " has no parent handle to re-home its observer group"));
  auto record = project_launch_record(*d.project);
  if (!record) return std::unexpected(std::move(record.error()));
  auto scope = project_scope(s, *d.project);
  auto tools = project_tools(s, *d.project);
  auto inputs =
      SessionAssemblyInputs::for_peer(*this, e->workspace_root, record->root, *d.agent_type, *d.parent, tools);
  AssemblyLaunch launch =
      launch_of(AssemblyKind::Peer, assembly_context(scope), std::move(inputs), e->task_id, d.project);
  return make_live(s, std::move(e->descriptor), std::move(e->workspace_root), std::move(launch));
}

std::expected<AgentHandle, core::RouteError> StandardCoordinatorRegistry::resume_background_subagent(
    RegistryState& s, std::string_view handle) {
  auto e = peek(s, handle);
  if (!e) return std::unexpected(no_dormant(handle));
  const SessionDescriptor& d = e->descriptor;
  const std::string h(handle);
  if (!d.parent)
    return std::unexpected(refusal("dormant subagent " + h + " has no parent handle to rebuild its completion sink"));
  auto parent_split = events::actor_id::split_uuid_suffix(d.parent->view());
  if (!parent_split)
    return std::unexpected(
        refusal("dormant subagent " + h + "'s parent handle " + d.parent->str() + " carries no task id"));
  const Uuid parent_task = parent_split->second;
  auto own_split = events::actor_id::split_uuid_suffix(handle);
  std::string name = own_split ? std::string(own_split->first) : h;

  AssemblyContext context{data_dir_, scope_services_.first, nullptr};
  CompletionContext completion_context;
  std::filesystem::path project_root;
  std::filesystem::path assembly_workspace;
  if (d.project) {
    auto record = project_launch_record(*d.project);
    if (!record) return std::unexpected(std::move(record.error()));
    completion_context.scope = project_scope(s, *d.project);
    completion_context.tools = project_tools(s, *d.project);
    context = assembly_context(completion_context.scope);
    project_root = record->root;
    assembly_workspace = e->workspace_root;
  } else {
    const auto* machine = machine_coordinator_.get();
    if (!machine || !*machine)
      return std::unexpected(refusal(
          "dormant Oru-spawned subagent " + h +
          " cannot resume: no machine coordinator is wired (the app boot never stood Oru up)"));
    completion_context.machine_coordinator = *machine;
    if (services_.builtin_tools)
      completion_context.tools =
          std::make_shared<ProjectToolRegistry>(ProjectToolRegistry{services_.builtin_tools, nullptr});
  }
  const events::AgentType assembly_type = d.agent_type.value_or(events::AgentType::Explorer);

  // A peer's record without a group anchor: a subagent joins no observed group.
  SessionAssemblyInputs inputs = SessionAssemblyInputs::for_peer(
      *this, std::move(assembly_workspace), std::move(project_root), assembly_type, *d.parent, completion_context.tools);
  inputs.group_anchor.reset();
  CompletionSink sink{events::EventScope::task_dir(data_dir_, parent_task),
                      std::move(name),
                      std::nullopt,
                      d.handle,
                      weak_from_this(),
                      e->task_id,
                      d.agent_type,
                      nullptr};
  AssemblyLaunch launch =
      launch_of(AssemblyKind::Subagent, std::move(context), std::move(inputs), e->task_id, d.project);
  launch.completion = std::move(sink);
  launch.completion_context = std::move(completion_context);
  return make_live(s, std::move(e->descriptor), std::move(e->workspace_root), std::move(launch));
}

bool StandardCoordinatorRegistry::honour_owed_wake(RegistryState& s, std::string_view handle) {
  auto owed = s.owed_wakes.find(handle);
  if (owed == s.owed_wakes.end()) return false;
  if (auto live = s.live.find(handle); live != s.live.end()) {
    const LiveEntry& e = live->second;
    // Winding down to dormant: examined again when it retires.
    if (!e.descriptor.frozen && (!ingress_open(e) || e.stop.is_cancelled())) return false;
    s.owed_wakes.erase(owed);
    return true;
  }
  auto dormant = s.dormant.find(handle);
  if (dormant == s.dormant.end()) {
    s.owed_wakes.erase(owed);
    return true;
  }
  const SessionDescriptor d = dormant->second.descriptor;
  const bool nothing_owed = d.frozen || is_type(d.agent_type, events::AgentType::Observer) ||
                            (is_type(d.agent_type, events::AgentType::Leader) && s.held_leaders.contains(handle)) ||
                            archive_root_of(s, handle).has_value() || (!d.agent_type && !d.detached);
  if (nothing_owed) {
    s.owed_wakes.erase(owed);
    return true;
  }
  if (d.project && s.faulted_projects.contains(*d.project)) return false;
  if (launch_gate(s, PauseScope::session(d.handle))) return false;
  // The handle view may point into the set's own node: keep a copy before the set changes.
  const AgentHandle h = d.handle;
  auto woken = resume_dormant(s, h.view());
  if (!woken)
    log::warn(kTarget, "resume owed this session a wake but it could not be woken; it stays dormant and resumable",
              {{"handle", h.view()}, {"error", error_chain::render(woken.error())}});
  return s.owed_wakes.erase(h.view()) > 0;
}

asio::awaitable<void> StandardCoordinatorRegistry::honour_owed_wakes() {
  auto self = shared_from_this();
  const bool changed = locked([this](RegistryState& s) {
    std::vector<AgentHandle> owed(s.owed_wakes.begin(), s.owed_wakes.end());
    bool any = false;
    for (const AgentHandle& h : owed) any = honour_owed_wake(s, h.view()) || any;
    return any;
  });
  if (changed) co_await snapshot_owed_wakes();
}

asio::awaitable<void> StandardCoordinatorRegistry::wake_resumed_scope(PauseScope scope) {
  auto self = shared_from_this();
  // The application rescans its in-flight workflows here; it may call back into the registry.
  if (const auto* hook = scope_resume_hook(); hook && *hook) (*hook)(scope);
  std::vector<Uuid> projects = locked([&scope](RegistryState& s) { return affected_projects(s, scope); });
  std::vector<std::pair<Uuid, ProjectLaunchRecord>> usable;
  for (const Uuid& p : projects) {
    auto record = project_launch_record(p);
    if (record) usable.emplace_back(p, std::move(*record));
  }
  if (!usable.empty() && assembly_launcher_.get()) {
    locked([&](RegistryState& s) {
      for (const auto& [p, record] : usable) {
        if (s.faulted_projects.contains(p)) continue;
        auto standing = s.standing_orchestrators.find(p);
        if (standing == s.standing_orchestrators.end()) continue;
        const AgentHandle handle = standing->second;
        if (auto live = s.live.find(handle.view()); live != s.live.end() && ingress_open(live->second)) continue;
        auto dormant = s.dormant.find(handle.view());
        if (dormant == s.dormant.end()) continue;
        // Neither the fence nor a frozen flag recovered at start holds it back: its assembly meets the
        // fence itself, and the resume clears the flag.
        const Uuid task_id = dormant->second.task_id;
        resume_orchestrator(s, p, record, task_id, std::nullopt);
      }
    });
  }
  co_await honour_owed_wakes();
}

std::optional<Uuid> StandardCoordinatorRegistry::dormant_leader_for_cascade(const Uuid& project,
                                                                            std::string_view orchestrator,
                                                                            std::string_view leader) {
  std::lock_guard lk(state_mu_);
  auto it = state_.dormant.find(leader);
  if (it == state_.dormant.end()) return std::nullopt;
  for (const auto& [h, e] : state_.live)
    if (is_ancestor(state_, leader, h.view())) return std::nullopt;
  const SessionDescriptor& d = it->second.descriptor;
  if (!is_type(d.agent_type, events::AgentType::Leader) || d.frozen) return std::nullopt;
  if (d.project != project || !d.parent || d.parent->view() != orchestrator) return std::nullopt;
  return it->second.task_id;
}

}  // namespace corvane::runtime
