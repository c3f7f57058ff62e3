// Archive markers: a team's members, putting a team away and lifting its marker again (which the
// operator's prompt to an archived session also needs before it can be delivered).
#include "base/error_chain.h"
#include "base/log/log.h"
#include "runtime/parent_walk.h"
#include "runtime/standard_coordinator_registry.h"

namespace corvane::runtime {

namespace {

constexpr std::string_view kLifecycleTarget = "corvane_runtime::standard_coordinator_registry::lifecycle";

}  // namespace

std::vector<AgentHandle> StandardCoordinatorRegistry::collect_subtree(const RegistryState& s, std::string_view root) {
  std::unordered_map<std::string_view, std::vector<std::string_view>> children;
  for (const auto& [h, e] : s.live)
    if (e.descriptor.parent) children[e.descriptor.parent->view()].push_back(h.view());
  for (const auto& [h, e] : s.dormant)
    if (e.descriptor.parent) children[e.descriptor.parent->view()].push_back(h.view());
  std::vector<AgentHandle> out;
  std::vector<std::string_view> stack{root};
  Visited visited;
  while (!stack.empty()) {
    const std::string_view h = stack.back();
    stack.pop_back();
    if (visited.seen(h)) continue;
    out.emplace_back(h);
    if (auto it = children.find(h); it != children.end())
      for (std::string_view c : it->second) stack.push_back(c);
  }
  return out;
}

asio::awaitable<std::expected<void, core::RouteError>> StandardCoordinatorRegistry::archive_session(AgentHandle handle) {
  auto self = shared_from_this();
  auto allowed = locked([&handle](RegistryState& s) { return check_removable(s, handle.view(), RemovalMode::Archive); });
  if (!allowed) co_return std::unexpected(std::move(allowed.error()));
  {
    auto op = persist_archive_decision(handle, true);
    auto persisted = co_await std::move(op);
    if (!persisted) co_return std::unexpected(std::move(persisted.error()));
  }
  struct Archived {
    std::vector<AgentHandle> team;
    std::vector<Uuid> projects;
  };
  Archived done = locked([&handle, this](RegistryState& s) {
    Archived a{collect_subtree(s, handle.view()), affected_projects(s, PauseScope::session(handle))};
    for (const AgentHandle& member : a.team) s.archive_markers.erase(member.view());
    s.archive_markers.insert(handle);
    for (const AgentHandle& member : a.team) {
      auto it = s.live.find(member.view());
      if (it == s.live.end() || !ingress_open(it->second)) continue;
      if (it->second.turn_interrupt) it->second.turn_interrupt->fire();
      if (s.root_session && *s.root_session == member) continue;
      it->second.stop.cancel();
    }
    pause_snapshots_.send(build_pause_snapshot(s));
    return a;
  });
  if (!done.team.empty()) publish(SessionChange{SessionChange::ArchiveChanged{done.team, true}});
  for (const Uuid& p : done.projects) publish(ProjectChange{ProjectChange::Tag::Changed, p});
  co_return std::expected<void, core::RouteError>{};
}

bool StandardCoordinatorRegistry::is_archived(std::string_view handle) {
  return locked([handle](RegistryState& s) { return archive_root_of(s, handle).has_value(); });
}

asio::awaitable<std::expected<void, core::RouteError>> StandardCoordinatorRegistry::unarchive_session(AgentHandle handle) {
  auto self = shared_from_this();
  const bool marker = locked([&handle](RegistryState& s) { return s.archive_markers.contains(handle.view()); });
  if (!marker)
    co_return std::unexpected(core::RouteError::runtime(
        "'" + handle.str() +
        "' is not an archived session — if it is inside an archived team, unarchive that team's root instead"));
  auto op = persist_archive_decision(handle, false);
  auto persisted = co_await std::move(op);
  if (!persisted) co_return std::unexpected(std::move(persisted.error()));

  struct Lifted {
    std::vector<AgentHandle> team;
    std::vector<Uuid> projects;
  };
  Lifted lifted = locked([&handle, this](RegistryState& s) {
    s.archive_markers.erase(handle.view());
    Lifted l{collect_subtree(s, handle.view()), affected_projects(s, PauseScope::session(handle))};
    pause_snapshots_.send(build_pause_snapshot(s));
    return l;
  });
  if (!lifted.team.empty()) publish(SessionChange{SessionChange::ArchiveChanged{lifted.team, false}});
  locked([&lifted, this](RegistryState& s) {
    for (const AgentHandle& member : lifted.team) {
      if (!s.dormant.contains(member.view())) continue;
      auto woken = resume_dormant(s, member.view());
      if (!woken)
        log::warn(kLifecycleTarget, "unarchived the team but one member could not be woken; it stays dormant and resumable",
                  {{"handle", member.view()}, {"error", error_chain::render(woken.error())}});
    }
  });
  for (const Uuid& p : lifted.projects) publish(ProjectChange{ProjectChange::Tag::Changed, p});
  co_return std::expected<void, core::RouteError>{};
}

}  // namespace corvane::runtime
