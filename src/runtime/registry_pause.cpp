// Scope pause and resume: the operations that change the pause fence and pay for the change (parking the
// sessions a pause covers, waking them when the scope opens again), and the operator's project resume,
// which also acknowledges a project fault.
#include "runtime/standard_coordinator_registry.h"

namespace corvane::runtime {

namespace {

struct Parked {
  AgentHandle handle;
  std::shared_ptr<core::TurnInterrupt> interrupt;
  async::CancellationToken stop;
};

// What a pause of `scope` parks: the live sessions the scope covers (for a session scope, that session
// when it is live), of these only those not frozen and still reading their input.
std::vector<Parked> parked_set(const StandardCoordinatorRegistry& r, const RegistryState& s, const PauseScope& scope) {
  std::vector<Parked> out;
  auto take = [&](const AgentHandle& h) {
    auto it = s.live.find(h.view());
    if (it == s.live.end()) return;
    const LiveEntry& e = it->second;
    if (e.descriptor.frozen || !ingress_open(e)) return;
    out.push_back(Parked{it->first, e.turn_interrupt, e.stop});
  };
  if (const auto* session = std::get_if<PauseScope::Session>(&scope.v)) {
    take(session->handle);
    return out;
  }
  for (const auto& [h, stop] : r.covered_live_sessions(s, scope)) take(h);
  return out;
}

}  // namespace

PauseEffects StandardCoordinatorRegistry::apply_pause(RegistryState& s, const PauseScope& scope,
                                                      const core::PauseReason& reason) {
  if (reason.is<core::PauseReason::Operator>())
    fence_record_pause(s, scope);
  else
    s.holds.insert_or_assign(scope, reason);
  PauseEffects n;
  for (Parked& p : parked_set(*this, s, scope)) {
    // The root conversation is the operator's own: its turn stops, the session stays.
    if (p.interrupt) p.interrupt->fire();
    if (s.root_session && *s.root_session == p.handle) continue;
    p.stop.cancel();
    n.roster_changed = s.owed_wakes.insert(std::move(p.handle)).second || n.roster_changed;
  }
  n.projects = affected_projects(s, scope);
  pause_snapshots_.send(build_pause_snapshot(s));
  return n;
}

asio::awaitable<std::expected<void, core::RouteError>> StandardCoordinatorRegistry::pause_scope(PauseScope scope,
                                                                                                core::PauseReason reason) {
  auto self = shared_from_this();
  if (reason.is<core::PauseReason::Archived>())
    co_return std::unexpected(
        core::RouteError::runtime("archive is not a pause — use archive_session, whose marker no scope resume can clear"));
  if (auto valid = validate_scope(scope); !valid) co_return std::unexpected(std::move(valid.error()));
  if (reason.is<core::PauseReason::Operator>()) {
    auto op = persist_pause_decision(scope, true);
    auto persisted = co_await std::move(op);
    if (!persisted) co_return std::unexpected(std::move(persisted.error()));
  }
  PauseEffects notice = locked([&](RegistryState& s) { return apply_pause(s, scope, reason); });
  if (notice.roster_changed) co_await snapshot_owed_wakes();
  for (const Uuid& p : notice.projects) publish(ProjectChange{ProjectChange::Tag::Changed, p});
  co_return std::expected<void, core::RouteError>{};
}

asio::awaitable<std::expected<void, core::RouteError>> StandardCoordinatorRegistry::resume_scope(PauseScope scope) {
  auto self = shared_from_this();
  if (auto valid = validate_scope(scope); !valid) co_return std::unexpected(std::move(valid.error()));
  {
    auto op = persist_pause_decision(scope, false);
    auto persisted = co_await std::move(op);
    if (!persisted) co_return std::unexpected(std::move(persisted.error()));
  }
  std::vector<Uuid> projects = locked([&](RegistryState& s) {
    fence_record_resume(s, scope);
    std::erase_if(s.holds, [&](const auto& hold) {
      return hold.second.template is<core::PauseReason::OutOfCredits>() && chain_contains(s, scope, hold.first);
    });
    std::vector<Uuid> out = affected_projects(s, scope);
    pause_snapshots_.send(build_pause_snapshot(s));
    return out;
  });
  {
    auto wake = wake_resumed_scope(scope);
    co_await std::move(wake);
  }
  for (const Uuid& p : projects) publish(ProjectChange{ProjectChange::Tag::Changed, p});
  co_return std::expected<void, core::RouteError>{};
}

asio::awaitable<std::expected<void, core::RouteError>> StandardCoordinatorRegistry::release_hold(PauseScope scope) {
  auto self = shared_from_this();
  if (auto valid = validate_scope(scope); !valid) co_return std::unexpected(std::move(valid.error()));
  struct Released {
    bool open = false;
    std::vector<Uuid> projects;
  };
  Released r = locked([&](RegistryState& s) {
    s.holds.erase(scope);
    Released out{!launch_gate(s, scope).has_value(), affected_projects(s, scope)};
    pause_snapshots_.send(build_pause_snapshot(s));
    return out;
  });
  if (r.open) {
    auto wake = wake_resumed_scope(scope);
    co_await std::move(wake);
  }
  for (const Uuid& p : r.projects) publish(ProjectChange{ProjectChange::Tag::Changed, p});
  co_return std::expected<void, core::RouteError>{};
}

std::optional<core::PauseReason> StandardCoordinatorRegistry::scope_verdict(const PauseScope& scope) {
  return locked([&scope](RegistryState& s) { return launch_gate(s, scope); });
}

asio::awaitable<std::expected<void, core::RouteError>> StandardCoordinatorRegistry::pause_project(
    Uuid project, core::PauseReason reason) {
  auto self = shared_from_this();
  auto op = pause_scope(PauseScope::project(project), std::move(reason));
  co_return co_await std::move(op);
}

asio::awaitable<std::expected<void, core::RouteError>> StandardCoordinatorRegistry::resume_project_scope(Uuid project) {
  auto self = shared_from_this();
  auto op = resume_scope(PauseScope::project(project));
  co_return co_await std::move(op);
}

asio::awaitable<std::expected<bool, core::RouteError>> StandardCoordinatorRegistry::resume_project(Uuid project) {
  auto self = shared_from_this();
  auto entry = index_ ? index_->entry(project) : std::nullopt;
  if (!entry) co_return std::unexpected(core::RouteError{core::RouteError::UnknownProject{project}});
  enum class Fault { None, StillParking, Cleared };
  const Fault fault = locked([&project](RegistryState& s) {
    auto it = s.faulted_projects.find(project);
    if (it == s.faulted_projects.end()) return Fault::None;
    for (const auto& [h, e] : s.live)
      if (e.descriptor.project == project && e.stop.is_cancelled()) return Fault::StillParking;
    s.faulted_projects.erase(it);
    return Fault::Cleared;
  });
  if (fault == Fault::StillParking)
    co_return std::unexpected(core::RouteError::runtime("project " + project.to_string() +
                                                        "'s agents are still parking; retry resume after they are dormant"));
  if (fault == Fault::Cleared) {
    publish(ProjectChange{ProjectChange::Tag::FaultCleared, project});
    co_await honour_owed_wakes();
    co_return std::expected<bool, core::RouteError>{true};
  }
  if (entry->status == ProjectStatus::Archived)
    co_return std::unexpected(core::RouteError{core::RouteError::ProjectArchived{project}});
  if (entry->status == ProjectStatus::Missing)
    co_return std::unexpected(core::RouteError{core::RouteError::ProjectMissing{project}});
  auto op = resume_scope(PauseScope::project(project));
  auto resumed = co_await std::move(op);
  if (!resumed) co_return std::unexpected(std::move(resumed.error()));
  co_return std::expected<bool, core::RouteError>{false};
}

}  // namespace corvane::runtime
