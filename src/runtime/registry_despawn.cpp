// Despawn and the removal guard: which sessions may be torn out of the registry (or archived), the
// removal of a session with everything beneath it, and the turn interrupt of a live session.
#include "base/log/log.h"
#include "runtime/registry_lookups.h"
#include "runtime/roster_rules.h"
#include "runtime/standard_coordinator_registry.h"

namespace corvane::runtime {

namespace {

constexpr std::string_view kDespawnTarget = "corvane_runtime::standard_coordinator_registry::despawn";

using T = events::AgentType;

core::RouteError refusal(std::string text) { return core::RouteError::runtime(std::move(text)); }

DeliveryError no_such(std::string_view handle) { return DeliveryError{DeliveryError::NoSuchSession{AgentHandle(handle)}}; }

bool is_type(const std::optional<events::AgentType>& t, T::Value v) { return t && *t == v; }

// Whether an agent of this despawn authority may tear a child of this kind down: 0 the kinds a peer
// supervisor drives, 1 those an all-rounder supervisor drives, 2 any. Inspectors and observers pass here
// and meet the removal guard's own refusal.
bool authority_allows(std::uint8_t authority, const SessionDescriptor& d) {
  if (authority >= 2) return true;
  if (is_type(d.agent_type, T::Inspector) || is_type(d.agent_type, T::Observer)) return true;
  return roster::drives(d.agent_type, d.detached, authority == 1);
}

}  // namespace

std::expected<void, core::RouteError> StandardCoordinatorRegistry::check_removable(const RegistryState& s,
                                                                                  std::string_view handle,
                                                                                  RemovalMode mode) {
  const SessionDescriptor* d = descriptor_of(s, handle);
  if (!d) return std::unexpected(core::RouteError{core::RouteError::NoSuchSession{std::string(handle)}});
  const bool despawn = mode == RemovalMode::Despawn;
  const std::string word = despawn ? "despawned" : "archived";
  const std::string verb = despawn ? "despawn" : "archive";
  if (!d->agent_type && !d->project) return std::unexpected(refusal("a Oru conversation is resident and cannot be " + word));
  if (is_type(d->agent_type, T::Observer))
    return std::unexpected(refusal("the task observer is " + word + " with its group anchor — " + verb + " the anchor instead"));
  if (is_type(d->agent_type, T::Inspector))
    return std::unexpected(refusal(
        "an inspector belongs to the oversight cadence: it ends with its inspection, and the next tick stands another up "
        "when one is gone"));
  if (despawn) return {};
  const std::string h(handle);
  if (is_type(d->agent_type, T::Orchestrator))
    return std::unexpected(refusal(
        "an orchestrator is a project's spine and the next message to that project would mint a fresh one — archive the "
        "project instead"));
  if (auto root = archive_root_of(s, handle)) {
    if (*root == handle) return std::unexpected(refusal("'" + h + "' is already archived"));
    const std::string r = root->str();
    return std::unexpected(refusal("'" + h + "' is already archived with '" + r + "' — unarchive '" + r +
                                   "' first if you want to put this one away on its own"));
  }
  if (auto frozen = roster::first_frozen(collect_subtree(s, handle), s.live, s.dormant))
    return std::unexpected(refusal("'" + frozen->str() +
                                   "' is waiting on your decision for an escalation — resolve it (Proceed/Abort) before "
                                   "archiving, or it would be hidden while still holding the run"));
  return {};
}

std::expected<RemovedSubtree, core::RouteError> StandardCoordinatorRegistry::remove_subtree(RegistryState& s,
                                                                                          std::string_view handle) {
  if (auto allowed = check_removable(s, handle, RemovalMode::Despawn); !allowed)
    return std::unexpected(std::move(allowed.error()));
  RemovedSubtree out;
  out.handles = collect_subtree(s, handle);
  for (const AgentHandle& h : out.handles) {
    for (auto it = s.standing_orchestrators.begin(); it != s.standing_orchestrators.end(); ++it) {
      if (it->second != h) continue;
      const Uuid project = it->first;
      s.standing_orchestrators.erase(it);
      clear_project_holds(s, project);
      if (auto node = s.project_scopes.extract(project)) out.scopes.push_back(std::move(node.mapped()));
      pause_snapshots_.send(build_pause_snapshot(s));
      break;
    }
    if (auto node = s.live.extract(h.view())) {
      LiveEntry& e = node.mapped();
      e.teardown.cancel();
      if (e.engine_task) e.engine_task->abort.cancel();
      std::erase_if(s.retiring, [](const TaskJoin& j) { return j.finished(); });
      s.retiring.push_back(e.engine_join);
      out.live.push_back(std::move(e));
    } else if (auto dormant = s.dormant.extract(h.view())) {
      out.dormant.push_back(std::move(dormant.mapped()));
    }
    publish(SessionChange{SessionChange::Removed{h}});
  }
  return out;
}

std::expected<void, core::RouteError> StandardCoordinatorRegistry::despawn_session(std::string_view handle) {
  std::expected<RemovedSubtree, core::RouteError> removed = locked([&](RegistryState& s) { return remove_subtree(s, handle); });
  if (!removed) return std::unexpected(std::move(removed.error()));
  log::info(kDespawnTarget, "despawned an agent and its subtree (logs preserved)",
            {{"handle", handle}, {"cascade", removed->handles.size()}});
  return {};
}

std::expected<void, DeliveryError> StandardCoordinatorRegistry::despawn_child(std::string_view caller,
                                                                             std::string_view target,
                                                                             std::uint8_t authority) {
  std::optional<RemovedSubtree> removed;  // released after the lock
  std::lock_guard lk(state_mu_);
  RegistryState& s = state_;
  const SessionDescriptor* d = descriptor_of(s, target);
  if (!d || !d->parent || *d->parent != caller) return std::unexpected(no_such(target));
  if (!authority_allows(authority, *d)) return std::unexpected(no_such(target));
  auto taken = remove_subtree(s, target);
  if (taken) {
    removed.emplace(std::move(*taken));
    return {};
  }
  if (taken.error().is<core::RouteError::NoSuchSession>()) return std::unexpected(no_such(target));
  return std::unexpected(DeliveryError{DeliveryError::Refused{taken.error().message()}});
}

std::expected<void, DeliveryError> StandardCoordinatorRegistry::interrupt_session(std::string_view handle) {
  std::shared_ptr<core::TurnInterrupt> interrupt;
  {
    std::lock_guard lk(state_mu_);
    auto it = state_.live.find(handle);
    if (it == state_.live.end()) return std::unexpected(no_such(handle));
    interrupt = it->second.turn_interrupt;
  }
  if (interrupt) interrupt->fire();
  return {};
}

}  // namespace corvane::runtime
