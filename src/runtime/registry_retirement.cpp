// How sessions leave the live set on their own or on a signal: the project fault on the loss of its
// standing Orchestrator, retirement after an engine ended, idle hibernation, forgetting a conversation,
// registering an operator conversation, parking a scope and the exit drain.
#include <algorithm>

#include "base/clock.h"
#include "base/log/log.h"
#include "runtime/standard_coordinator_registry.h"

namespace corvane::runtime {

namespace {

constexpr std::string_view kTarget = "corvane_runtime::standard_coordinator_registry";
constexpr std::string_view kFaulted = "the Orchestrator faulted; project work is blocked and its agents were asked to park";

void log_fault(const Uuid& project, std::size_t signalled) {
  log::error(kTarget, kFaulted, {{"project", project.to_string()}, {"agents_signalled", signalled}});
}

void push_retiring(RegistryState& s, TaskJoin join) {
  std::erase_if(s.retiring, [](const TaskJoin& j) { return j.finished(); });
  s.retiring.push_back(std::move(join));
}

}  // namespace

StandardCoordinatorRegistry::~StandardCoordinatorRegistry() { drain_detached(); }

void StandardCoordinatorRegistry::fault_project_if_orchestrator(const Uuid& project, std::string_view handle,
                                                                std::string reason) {
  std::size_t signalled = 0;
  {
    std::lock_guard lk(state_mu_);
    RegistryState& s = state_;
    auto standing = s.standing_orchestrators.find(project);
    if (standing == s.standing_orchestrators.end() || standing->second != handle) return;
    auto live = s.live.find(handle);
    if (live == s.live.end() || live->second.descriptor.project != project) return;
    if (s.faulted_projects.contains(project)) return;
    s.faulted_projects.emplace(project, std::move(reason));
    auto covered = covered_live_sessions(s, PauseScope::project(project));
    // The ending Orchestrator stops too, even frozen or with its input already closed.
    const bool listed = std::any_of(covered.begin(), covered.end(), [&](const auto& c) { return c.first == handle; });
    if (!listed) covered.emplace_back(live->first, live->second.stop);
    for (const auto& [h, stop] : covered) stop.cancel();
    signalled = covered.size();
  }
  publish(ProjectChange{ProjectChange::Tag::Changed, project});
  log_fault(project, signalled);
}

asio::awaitable<void> StandardCoordinatorRegistry::retire_session(AgentHandle handle, Uuid task_id, SessionExit exit) {
  auto self = shared_from_this();
  struct Outcome {
    bool owed_changed = false;
    std::optional<Uuid> faulted;
    std::size_t signalled = 0;
  };
  std::optional<LiveEntry> gone;  // released after the lock
  Outcome o;
  {
    std::lock_guard lk(state_mu_);
    RegistryState& s = state_;
    if (exit.ended<RunEnd::AwaitingHuman>()) {
      if (auto it = s.live.find(handle.view()); it != s.live.end()) {
        it->second.descriptor.frozen = true;
        publish(SessionChange{SessionChange::Frozen{handle, task_id}});
      }
      co_return;
    }
    const std::string* reason = nullptr;
    if (const auto* f = std::get_if<SessionExit::Failed>(&exit.v)) reason = &f->message;
    if (const auto* a = std::get_if<SessionExit::Aborted>(&exit.v)) reason = &a->message;

    std::optional<Uuid> project;
    for (const auto& [p, h] : s.standing_orchestrators)
      if (h == handle) {
        project = p;
        break;
      }
    if (project && reason && !s.faulted_projects.contains(*project)) {
      s.faulted_projects.emplace(*project, *reason);
      for (const auto& [h, stop] : covered_live_sessions(s, PauseScope::project(*project))) {
        if (h == handle) continue;
        stop.cancel();
        ++o.signalled;
      }
      o.faulted = project;
    }

    auto node = s.live.extract(handle.view());
    if (node) {
      LiveEntry& e = node.mapped();
      if (e.engine_task) e.engine_task->abort.cancel();
      push_retiring(s, e.engine_join);
      const bool is_root = s.root_session && *s.root_session == handle;
      if (exit.is<SessionExit::Aborted>() || exit.is<SessionExit::Withdrawn>()) {
        if (is_root) s.root_session.reset();
        if (project) {
          auto standing = s.standing_orchestrators.find(*project);
          if (standing != s.standing_orchestrators.end() && standing->second == handle)
            s.standing_orchestrators.erase(standing);
        }
        publish(SessionChange{SessionChange::Removed{handle}});
      } else if (is_root) {
        s.root_session.reset();
        publish(SessionChange{SessionChange::Removed{handle}});
      } else if (exit.ended<RunEnd::Completed>() && e.descriptor.detached) {
        publish(SessionChange{SessionChange::Removed{handle}});
      } else {
        SessionDescriptor d = e.descriptor;
        d.frozen = false;
        d.retired = true;
        s.dormant.insert_or_assign(handle, DormantEntry{std::move(d), e.workspace_root, task_id});
        publish(SessionChange{SessionChange::Dormant{handle}});
        o.owed_changed = honour_owed_wake(s, handle.view());
      }
      gone.emplace(std::move(e));
    }
  }
  gone.reset();
  if (o.owed_changed) co_await snapshot_owed_wakes();
  if (o.faulted) {
    publish(ProjectChange{ProjectChange::Tag::Changed, *o.faulted});
    log_fault(*o.faulted, o.signalled);
  }
}

std::size_t StandardCoordinatorRegistry::hibernate_idle_projects() {
  if (!services_.idle_hibernate_after) return 0;
  const std::chrono::milliseconds after = *services_.idle_hibernate_after;
  const std::shared_ptr<Clock> wall = clock();
  std::vector<async::CancellationToken> parks;
  {
    std::lock_guard lk(state_mu_);
    const RegistryState& s = state_;
    if (s.live.empty()) return 0;
    std::unordered_set<Uuid> busy;
    for (const auto& [h, e] : s.live)
      if (e.descriptor.agent_type == events::AgentType(events::AgentType::Leader) && e.descriptor.project &&
          ingress_open(e))
        busy.insert(*e.descriptor.project);
    for (const auto& [p, h] : s.standing_orchestrators) {
      auto it = s.live.find(h.view());
      if (it == s.live.end() || !it->second.ingress) continue;
      auto idle = core::SessionIngress::idle_for(*it->second.ingress, *wall);
      if (!idle || *idle < after || busy.contains(p)) continue;
      parks.push_back(it->second.park);
    }
  }
  for (const async::CancellationToken& park : parks) park.cancel();
  if (!parks.empty()) log::info(kTarget, "hibernated idle project subtrees to their logs", {{"count", parks.size()}});
  return parks.size();
}

void StandardCoordinatorRegistry::forget_conversation_session(std::string_view handle) {
  std::optional<LiveEntry> live_gone;
  std::optional<DormantEntry> dormant_gone;
  std::lock_guard lk(state_mu_);
  RegistryState& s = state_;
  const SessionDescriptor* d = descriptor_of(s, handle);
  if (!d) return;
  if (d->agent_type || d->project || d->parent) return;
  if (s.root_session && *s.root_session == handle) return;
  const AgentHandle h = d->handle;
  if (auto node = s.live.extract(handle)) {
    LiveEntry& e = node.mapped();
    e.teardown.cancel();
    if (e.engine_task) e.engine_task->abort.cancel();
    push_retiring(s, e.engine_join);
    live_gone.emplace(std::move(e));
  } else if (auto dormant = s.dormant.extract(handle)) {
    dormant_gone.emplace(std::move(dormant.mapped()));
  }
  publish(SessionChange{SessionChange::Removed{h}});
}

void StandardCoordinatorRegistry::register_operator_session(AgentHandle handle, core::IngressSender sender,
                                                            OperatorEngineParts parts,
                                                            std::shared_ptr<core::IngressWake> ingress,
                                                            bool additional, TaskJoin join) {
  SessionDescriptor d;
  d.title = "Oru";
  d.handle = handle;
  std::optional<DormantEntry> dormant_gone;
  std::optional<LiveEntry> replaced;
  std::lock_guard lk(state_mu_);
  RegistryState& s = state_;
  if (auto node = s.dormant.extract(handle.view())) dormant_gone.emplace(std::move(node.mapped()));
  LiveEntry entry{std::filesystem::path{}, d,          std::move(sender), std::move(parts.teardown),
                  std::move(join),         std::move(ingress), std::move(parts.park), std::move(parts.stop),
                  std::move(parts.turn_interrupt), std::nullopt};
  if (auto node = s.live.extract(handle.view())) replaced.emplace(std::move(node.mapped()));
  s.live.emplace(handle, std::move(entry));
  if (!additional) s.root_session = handle;
  publish(SessionChange{SessionChange::Upserted{std::move(d)}});
}

std::vector<AgentHandle> StandardCoordinatorRegistry::park_scope(const PauseScope& scope) {
  std::vector<AgentHandle> parked;
  {
    std::lock_guard lk(state_mu_);
    auto covered = covered_live_sessions(state_, scope);
    parked.reserve(covered.size());
    for (auto& [h, stop] : covered) {
      stop.cancel();
      parked.push_back(std::move(h));
    }
  }
  if (!parked.empty())
    log::info("corvane_runtime", "parked scoped standing project sessions to their logs",
              {{"count", parked.size()}, {"scope", scope.debug()}});
  return parked;
}

void StandardCoordinatorRegistry::drain_detached() { (void)drain_live_sessions(); }

asio::awaitable<void> StandardCoordinatorRegistry::drain() {
  std::vector<TaskJoin> joins = drain_live_sessions();
  for (const TaskJoin& j : joins) {
    auto wait = j.done.cancelled();
    auto ended = co_await std::move(wait);
    // The caller's bound cancelled the wait: the remaining engines are abandoned.
    if (!ended) co_return;
  }
}

}  // namespace corvane::runtime
