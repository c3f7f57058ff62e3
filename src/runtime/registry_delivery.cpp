// Delivery of inputs from outside a session's turn loop: admission through the pause fence, the wake of
// a dormant target under the same lock hold, the hand-over to the ingress; the lookups the agents'
// coordination handle needs, the schedulers' sink, and a supervisor's deliveries to its reports.
//
// The ingress channel is unbounded: a send never waits, so every send happens under the state lock, which
// orders inputs from different callers. A refused input is dropped after the lock is released.
#include "base/error_chain.h"
#include "base/log/log.h"
#include "runtime/parent_walk.h"
#include "runtime/registry_lookups.h"
#include "runtime/roster_rules.h"
#include "runtime/standard_coordinator_registry.h"

namespace corvane::runtime {

namespace {

constexpr std::string_view kObserverNotDriven =
    " is the group's task observer — it is corvane-driven and cannot be prompted or interrupted";
constexpr std::string_view kObserverNotRuled = " is the group's task observer — it is corvane-driven and cannot be ruled";

DeliveryError refused(std::string text) { return DeliveryError{DeliveryError::Refused{std::move(text)}}; }
DeliveryError no_such(std::string_view h) { return DeliveryError{DeliveryError::NoSuchSession{AgentHandle(h)}}; }

bool is_observer(const SessionDescriptor& d) {
  return d.agent_type && *d.agent_type == events::AgentType::Observer;
}

bool is_operator_prompt(const core::IngressInput& in) {
  return std::holds_alternative<events::PromptSource::Operator>(in.source.v) && in.kind.is<core::IngressKind::Prompt>();
}

std::optional<DeliveryError> faulted(const RegistryState& s, const SessionDescriptor& d) {
  if (!d.project) return std::nullopt;
  auto it = s.faulted_projects.find(*d.project);
  if (it == s.faulted_projects.end()) return std::nullopt;
  return refused("project " + d.project->to_string() + " is faulted and parked: " + it->second);
}

// The checks a live and a dormant target share, in order: faulted project, admission, frozen.
std::optional<DeliveryError> target_refusal(const RegistryState& s, const SessionDescriptor& d,
                                            const core::IngressInput& input) {
  if (auto f = faulted(s, d)) return f;
  if (auto verdict = StandardCoordinatorRegistry::admit_input(s, d, input))
    return refused(d.handle.str() + " is " + std::string(verdict->display()) + "; " + std::string(verdict->remedy()) +
                   " before delivering work");
  if (d.frozen) return DeliveryError{DeliveryError::Frozen{d.handle}};
  return std::nullopt;
}

DeliveryResult send(const LiveEntry& e, core::IngressInput& input) {
  if (!e.ingress_sender.try_send(std::move(input)))
    return std::unexpected(DeliveryError{DeliveryError::Closed{e.descriptor.handle}});
  return Delivered{e.descriptor.handle, e.ingress_sender, e.teardown};
}

// The live entry, else the dormant one's descriptor, for a report of `supervisor`.
const SessionDescriptor* report_of(const RegistryState& s, std::string_view target, std::string_view supervisor) {
  const SessionDescriptor* d = StandardCoordinatorRegistry::descriptor_of(s, target);
  if (!d || !d->parent || d->parent->view() != supervisor) return nullptr;
  return d;
}

}  // namespace

std::optional<core::PauseReason> StandardCoordinatorRegistry::admit_input(const RegistryState& s,
                                                                          const SessionDescriptor& d,
                                                                          const core::IngressInput& input) {
  // The common case, asked by every delivery: nothing is paused, held or archived anywhere.
  if (s.operator_fence.empty() && s.holds.empty() && s.archive_markers.empty()) return std::nullopt;
  const PauseScope scope = PauseScope::session(d.handle);
  auto verdict = launch_gate(s, scope);
  if (verdict && verdict->is<core::PauseReason::Operator>() && is_operator_prompt(input)) {
    auto chain = covering_chain(s, scope);
    return pause_fence::first_hold(chain, s.holds);
  }
  return verdict;
}

bool StandardCoordinatorRegistry::is_ancestor(const RegistryState& s, std::string_view ancestor,
                                              std::string_view handle) {
  const SessionDescriptor* cur = descriptor_of(s, handle);
  if (!cur) return false;
  Visited visited;
  visited.seen(handle);
  for (std::size_t hops = 0; hops < MAX_PARENT_HOPS && cur->parent; ++hops) {
    const std::string_view parent = cur->parent->view();
    if (parent == ancestor) return true;
    if (visited.seen(parent)) return false;
    cur = descriptor_of(s, parent);
    if (!cur) return false;
  }
  return false;
}

DeliveryResult StandardCoordinatorRegistry::deliver_locked(RegistryState& s, std::string_view handle,
                                                           core::IngressInput& input) {
  if (auto it = s.live.find(handle); it != s.live.end()) {
    if (auto r = target_refusal(s, it->second.descriptor, input)) return std::unexpected(std::move(*r));
    return send(it->second, input);
  }
  if (auto it = s.dormant.find(handle); it != s.dormant.end()) {
    if (auto r = target_refusal(s, it->second.descriptor, input)) return std::unexpected(std::move(*r));
    auto woken = resume_dormant(s, handle);
    if (!woken)
      return std::unexpected(DeliveryError{DeliveryError::WakeFailed{AgentHandle(handle), std::move(woken.error())}});
    auto live = s.live.find(woken->view());
    if (live == s.live.end()) return std::unexpected(no_such(handle));
    return send(live->second, input);
  }
  return std::unexpected(no_such(handle));
}

DeliveryResult StandardCoordinatorRegistry::deliver_now(std::string_view handle, core::IngressInput input) {
  DeliveryResult r = [&] {
    std::lock_guard lk(state_mu_);
    return deliver_locked(state_, handle, input);
  }();
  return r;
}

asio::awaitable<DeliveryResult> StandardCoordinatorRegistry::deliver(AgentHandle handle, core::IngressInput input) {
  // Only the archive lift waits; a delivery that never suspends needs no reference of its own.
  std::shared_ptr<StandardCoordinatorRegistry> self;
  if (is_operator_prompt(input)) {
    self = shared_from_this();
    auto root = locked([&handle](RegistryState& s) { return archive_root_of(s, handle.view()); });
    if (root) {
      auto op = unarchive_session(*root);
      auto lifted = co_await std::move(op);
      if (!lifted)
        log::warn("corvane_runtime",
                  "could not lift the archive before delivering the operator's message; the fence below will refuse it",
                  {{"session_id", handle.view()}, {"root", root->view()}, {"error", error_chain::render(lifted.error())}});
    }
  }
  DeliveryResult r = [&] {
    std::lock_guard lk(state_mu_);
    return deliver_locked(state_, handle.view(), input);
  }();
  co_return r;
}

asio::awaitable<std::expected<void, DeliveryError>> StandardCoordinatorRegistry::deliver_input(AgentHandle handle,
                                                                                               core::IngressInput input) {
  auto self = shared_from_this();
  auto op = deliver(std::move(handle), std::move(input));
  auto r = co_await std::move(op);
  if (!r) co_return std::unexpected(std::move(r.error()));
  co_return std::expected<void, DeliveryError>{};
}

std::optional<AgentHandle> StandardCoordinatorRegistry::find_standing_inspector(std::string_view supervisor) {
  auto greatest = [supervisor](const auto& map) -> std::optional<AgentHandle> {
    std::optional<AgentHandle> best;
    for (const auto& [h, e] : map) {
      const SessionDescriptor& d = e.descriptor;
      if (!d.agent_type || *d.agent_type != events::AgentType::Inspector) continue;
      if (!d.parent || d.parent->view() != supervisor) continue;
      if (!best || best->view() < h.view()) best = h;
    }
    return best;
  };
  std::lock_guard lk(state_mu_);
  if (auto live = greatest(state_.live)) return live;
  return greatest(state_.dormant);
}

std::optional<core::IngressSender> StandardCoordinatorRegistry::live_ingress_sender(std::string_view handle) {
  std::lock_guard lk(state_mu_);
  auto it = state_.live.find(handle);
  if (it == state_.live.end()) return std::nullopt;
  return it->second.ingress_sender;
}

ScheduledDeliveryOutcome StandardCoordinatorRegistry::deliver_scheduled(std::string_view handle, std::string text,
                                                                        events::WakeReason reason) {
  events::PromptSource source{events::PromptSource::Corvane{reason, std::nullopt}};
  auto r = deliver_now(handle, turn_input(*clock(), std::move(source), std::move(text)));
  if (r) return {ScheduledDeliveryOutcome::Delivered{}};
  if (r.error().is<DeliveryError::NoSuchSession>()) return {ScheduledDeliveryOutcome::NoSuchSession{AgentHandle(handle)}};
  return {ScheduledDeliveryOutcome::Failed{AgentHandle(handle), error_chain::render(r.error())}};
}

asio::awaitable<DeliveryResult> StandardCoordinatorRegistry::deliver_to_report(AgentHandle target, AgentHandle supervisor,
                                                                               core::IngressInput input,
                                                                               bool all_rounder_only) {
  auto self = shared_from_this();
  auto refusal = locked([&](RegistryState& s) -> std::optional<DeliveryError> {
    const SessionDescriptor* d = report_of(s, target.view(), supervisor.view());
    if (!d) return no_such(target.view());
    if (is_observer(*d)) return refused(target.str() + std::string(kObserverNotDriven));
    if (!roster::drives(d->agent_type, d->detached, all_rounder_only)) return no_such(target.view());
    return std::nullopt;
  });
  if (refusal) co_return std::unexpected(std::move(*refusal));
  auto op = deliver(std::move(target), std::move(input));
  co_return co_await std::move(op);
}

asio::awaitable<DeliveryResult> StandardCoordinatorRegistry::deliver_in_subtree(AgentHandle target, AgentHandle caller,
                                                                                core::IngressInput input) {
  auto self = shared_from_this();
  auto refusal = locked([&](RegistryState& s) -> std::optional<DeliveryError> {
    const SessionDescriptor* d = descriptor_of(s, target.view());
    if (!d) return no_such(target.view());
    if (is_observer(*d)) return refused(target.str() + std::string(kObserverNotRuled));
    if (!is_ancestor(s, caller.view(), target.view())) return no_such(target.view());
    return std::nullopt;
  });
  if (refusal) co_return std::unexpected(std::move(*refusal));
  auto op = deliver(std::move(target), std::move(input));
  co_return co_await std::move(op);
}

std::expected<void, DeliveryError> StandardCoordinatorRegistry::interrupt_report(std::string_view target,
                                                                                 std::string_view supervisor,
                                                                                 core::IngressInput input,
                                                                                 bool all_rounder_only) {
  auto checks = [&](const RegistryState& s, const SessionDescriptor& d) -> std::optional<DeliveryError> {
    if (auto f = faulted(s, d)) return f;
    if (is_observer(d)) return refused(std::string(target) + std::string(kObserverNotDriven));
    if (!roster::drives(d.agent_type, d.detached, all_rounder_only)) return no_such(target);
    if (d.frozen) return DeliveryError{DeliveryError::Frozen{AgentHandle(target)}};
    return std::nullopt;
  };
  std::expected<void, DeliveryError> r = [&]() -> std::expected<void, DeliveryError> {
    std::lock_guard lk(state_mu_);
    if (auto it = state_.live.find(target); it != state_.live.end()) {
      const LiveEntry& e = it->second;
      if (e.descriptor.parent && e.descriptor.parent->view() == supervisor) {
        if (auto refusal = checks(state_, e.descriptor)) return std::unexpected(std::move(*refusal));
        if (e.ingress && e.ingress->idle_since_ms.load() != 0)
          return std::unexpected(refused(
              "`" + std::string(target) +
              "` has no turn in flight to interrupt — it is parked between turns (idle, or awaiting a ruling on an "
              "escalation it reported). Send a prompt to give it new work, or a ruling if it is parked on an "
              "escalation."));
        // A steer redirects the turn in flight: the fence decided when that turn was admitted.
        auto sent = send(e, input);
        if (!sent) return std::unexpected(std::move(sent.error()));
        return {};
      }
    }
    if (auto it = state_.dormant.find(target); it != state_.dormant.end()) {
      const SessionDescriptor& d = it->second.descriptor;
      if (d.parent && d.parent->view() == supervisor) {
        if (auto refusal = checks(state_, d)) return std::unexpected(std::move(*refusal));
        return std::unexpected(refused("`" + std::string(target) +
                                       "` is parked dormant with no turn in flight — an interrupt only redirects an "
                                       "active turn, and a steer never wakes a parked session. Send a prompt to wake "
                                       "it with new work instead."));
      }
    }
    return std::unexpected(no_such(target));
  }();
  return r;
}

}  // namespace corvane::runtime
