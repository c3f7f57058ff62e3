// The coordinator handles' operations: the checks each makes itself (the peer roster, the Leader-only
// teardown) and the registry operation each hands the rest to.
#include "runtime/coordinator_handle.h"

#include <algorithm>

#include "base/clock.h"
#include "runtime/standard_coordinator_registry.h"

namespace corvane::runtime {

namespace {

using T = events::AgentType;

DeliveryError no_such(std::string_view handle) { return DeliveryError{DeliveryError::NoSuchSession{AgentHandle(handle)}}; }

std::shared_ptr<Clock> clock_of(const StandardCoordinatorRegistry& r) {
  const auto& c = r.session_services().clock;
  return c ? c : Clock::system();
}

events::PromptSource agent_source(const AgentHandle& handle, events::AgentRole role) {
  return events::PromptSource{events::PromptSource::Agent{handle, role}};
}

// The kinds a supervisor may stand up: those it drives, less the ones that are only ever spawned as
// background subagents (a detached researcher, reviewer or hunter is never driven).
bool in_peer_roster(T type, bool drives_all_rounders) { return roster::drives(type, true, drives_all_rounders); }

// A peer's standup refusal in its own words: the Leader wording of StandupError::message would misname it.
std::string peer_refusal_text(const StandupError& e) {
  if (const auto* m = std::get_if<LeaderLaunchError::Mechanism>(&e.value)) return m->text;
  if (const auto* p = std::get_if<LeaderLaunchError::ScopePaused>(&e.value)) return p->text;
  return e.message();
}

std::expected<void, DeliveryError> receipt_dropped(DeliveryResult r) {
  if (!r) return std::unexpected(std::move(r.error()));
  return {};
}

}  // namespace

asio::awaitable<std::expected<void, DeliveryError>> RulerHandle::rule(AgentHandle target,
                                                                     events::AdjudicationDecision verdict,
                                                                     std::uint64_t seq, std::string rationale) const {
  auto registry = registry_.lock();
  if (!registry) co_return std::unexpected(no_such(target.view()));
  const AgentHandle me = handle_;
  const events::AgentRole role = role_;
  core::IngressInput input = rule_input(*clock_of(*registry), agent_source(me, role), std::move(rationale), verdict, seq,
                                        events::RulerProvenance{events::RulerProvenance::Agent{me, role}});
  auto op = registry->deliver_in_subtree(std::move(target), me, std::move(input));
  auto delivered = co_await std::move(op);
  co_return receipt_dropped(std::move(delivered));
}

asio::awaitable<std::expected<void, DeliveryError>> CoordinatorHandle::deliver(core::IngressInput input) const {
  auto registry = registry_.lock();
  const AgentHandle me = handle_;
  if (!registry) co_return std::unexpected(no_such(me.view()));
  auto op = registry->deliver(me, std::move(input));
  auto delivered = co_await std::move(op);
  co_return receipt_dropped(std::move(delivered));
}

asio::awaitable<std::expected<std::optional<AgentHandle>, DeliveryError>> CoordinatorHandle::forward_to_inspector(
    core::IngressInput input) const {
  using Result = std::expected<std::optional<AgentHandle>, DeliveryError>;
  auto registry = registry_.lock();
  const AgentHandle me = handle_;
  if (!registry) co_return std::unexpected(no_such(me.view()));
  std::optional<AgentHandle> inspector = registry->find_standing_inspector(me.view());
  if (!inspector) co_return Result{std::nullopt};
  auto op = registry->deliver(*inspector, std::move(input));
  auto delivered = co_await std::move(op);
  if (!delivered) co_return std::unexpected(std::move(delivered.error()));
  co_return Result{std::move(inspector)};
}

std::expected<void, DeliveryError> CoordinatorHandle::despawn_leader(std::string_view target) const {
  auto registry = registry_.lock();
  if (!registry) return std::unexpected(no_such(target));
  std::optional<std::string> not_leader = registry->locked([&](RegistryState& s) -> std::optional<std::string> {
    const SessionDescriptor* d = StandardCoordinatorRegistry::descriptor_of(s, target);
    if (!d || !d->parent || *d->parent != handle_.view()) return std::nullopt;
    if (d->agent_type == events::AgentType(T::Leader)) return std::nullopt;
    return d->agent_type ? std::string(d->agent_type->as_str()) : std::string("none (a Oru conversation)");
  });
  if (not_leader)
    return std::unexpected(DeliveryError{DeliveryError::Refused{
        std::string(target) + " is not a Leader — its agent type is " + *not_leader +
        "; this teardown despawns a Leader and its whole subtree"}});
  return registry->despawn_child(handle_.view(), target, 2);
}

std::vector<roster::PeerRow> PeerScope::drivable_peers() const {
  auto registry = registry_.lock();
  if (!registry) return {};
  std::vector<roster::PeerRow> rows = registry->locked([&](RegistryState& s) {
    return roster::peer_filter(s.live, s.dormant, handle_.view(), drives_all_rounders_);
  });
  std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.handle.view() < b.handle.view(); });
  return rows;
}

asio::awaitable<std::expected<AgentHandle, std::string>> SupervisorHandle::spawn_peer(events::AgentType type,
                                                                                     std::string mission,
                                                                                     Uuid new_id) const {
  if (!in_peer_roster(type, drives_all_rounders_))
    co_return std::unexpected("a " + std::string(type.as_str()) + " is outside this supervisor's peer roster");
  auto registry = registry_.lock();
  if (!registry) co_return std::unexpected(std::string(kRegistryShutDown));
  const AgentHandle me = handle_;
  const events::AgentRole speaker = role();
  auto stood = registry->stand_up_peer(project_, me, type, cancellation_.child(), new_id, std::nullopt);
  if (!stood) co_return std::unexpected(peer_refusal_text(stood.error()));
  const AgentHandle peer = *stood;
  core::IngressInput input = turn_input(*clock_of(*registry), agent_source(me, speaker), std::move(mission));
  auto op = registry->deliver(peer, std::move(input));
  auto delivered = co_await std::move(op);
  if (!delivered)
    co_return std::unexpected("the peer " + peer.str() + " stood up but its mission could not be delivered: " +
                              delivered.error().debug());
  co_return peer;
}

asio::awaitable<std::expected<void, DeliveryError>> SupervisorHandle::prompt_peer(AgentHandle target,
                                                                                 std::string text) const {
  auto registry = registry_.lock();
  if (!registry) co_return std::unexpected(no_such(target.view()));
  const AgentHandle me = handle_;
  const bool all_rounders = drives_all_rounders_;
  core::IngressInput input = turn_input(*clock_of(*registry), agent_source(me, role()), std::move(text));
  auto op = registry->deliver_to_report(std::move(target), me, std::move(input), all_rounders);
  auto delivered = co_await std::move(op);
  co_return receipt_dropped(std::move(delivered));
}

std::expected<void, DeliveryError> SupervisorHandle::interrupt_peer(std::string_view target, std::string text) const {
  auto registry = registry_.lock();
  if (!registry) return std::unexpected(no_such(target));
  core::IngressInput input = steer_input(*clock_of(*registry), agent_source(handle_, role()), std::move(text));
  return registry->interrupt_report(target, handle_.view(), std::move(input), drives_all_rounders_);
}

asio::awaitable<std::expected<void, DeliveryError>> SupervisorHandle::rule_peer(AgentHandle target,
                                                                               events::AdjudicationDecision verdict,
                                                                               std::uint64_t seq,
                                                                               std::string rationale) const {
  auto registry = registry_.lock();
  if (!registry) co_return std::unexpected(no_such(target.view()));
  const AgentHandle me = handle_;
  const events::AgentRole speaker = role();
  const bool all_rounders = drives_all_rounders_;
  core::IngressInput input = rule_input(*clock_of(*registry), agent_source(me, speaker), std::move(rationale), verdict,
                                        seq, events::RulerProvenance{events::RulerProvenance::Agent{me, speaker}});
  auto op = registry->deliver_to_report(std::move(target), me, std::move(input), all_rounders);
  auto delivered = co_await std::move(op);
  co_return receipt_dropped(std::move(delivered));
}

std::expected<void, DeliveryError> SupervisorHandle::despawn_peer(std::string_view target) const {
  auto registry = registry_.lock();
  if (!registry) return std::unexpected(no_such(target));
  return registry->despawn_child(handle_.view(), target, drives_all_rounders_ ? 1 : 0);
}

std::optional<core::IngressSender> WorkflowLauncher::own_ingress() const {
  auto registry = registry_.lock();
  if (!registry) return std::nullopt;
  return registry->live_ingress_sender(handle_.view());
}

std::optional<Uuid> WorkflowLauncher::reusable_leader(std::string_view target) const {
  auto registry = registry_.lock();
  if (!registry) return std::nullopt;
  return registry->dormant_leader_for_cascade(project_, handle_.view(), target);
}

std::expected<StoodUp, std::string> WorkflowLauncher::start_leader(LeaderStandupRequest request,
                                                                   async::CancellationToken teardown,
                                                                   WorkflowDriver driver) const {
  auto registry = registry_.lock();
  if (!registry) return std::unexpected(std::string(kRegistryShutDown));
  auto stood = registry->stand_up_leader(project_, handle_, std::move(request), std::move(teardown), std::move(driver));
  if (!stood) return std::unexpected(stood.error().message());
  return std::move(*stood);
}

}  // namespace corvane::runtime
