// The registry's side of the bus: which sessions a scope's bus sees, the delivery of bus messages to the
// sessions it holds dormant (appended to their logs, then woken) and the signal to the live ones, and
// the link through which every hub of its scopes reaches it.
#include "base/async/runtime.h"
#include "base/error_chain.h"
#include "base/log/log.h"
#include "core/ingress.h"
#include "events/event_payload.h"
#include "runtime/bus_addressing.h"
#include "runtime/bus_fan_out.h"
#include "runtime/bus_hub.h"
#include "runtime/session_log.h"
#include "runtime/standard_coordinator_registry.h"

namespace corvane::runtime {

namespace {

constexpr std::string_view kBus = "corvane_runtime::bus";

class RegistryBusLink final : public BusRegistryLink {
 public:
  explicit RegistryBusLink(std::weak_ptr<StandardCoordinatorRegistry> registry) : registry_(std::move(registry)) {}

  bool alive() const override { return !registry_.expired(); }
  std::optional<LineageEntry> lineage_of(std::string_view handle) const override {
    auto registry = registry_.lock();
    if (!registry) return std::nullopt;
    return registry->locked([&](RegistryState& s) { return registry_state::lineage_of(s, handle); });
  }
  asio::awaitable<void> deliver_bus_event(std::optional<Uuid> scope, std::vector<events::Audience> audience,
                                          LineageEntry sender, events::EventPayload event) override {
    auto registry = registry_.lock();
    if (!registry) return nothing();
    return registry->deliver_bus_event(scope, std::move(audience), std::move(sender), std::move(event));
  }

 private:
  static asio::awaitable<void> nothing() { co_return; }
  std::weak_ptr<StandardCoordinatorRegistry> registry_;
};

bool operator_conversation(const SessionDescriptor& d) { return !d.agent_type && !d.parent && !d.project; }

}  // namespace

std::shared_ptr<BusRegistryLink> StandardCoordinatorRegistry::bus_link() {
  return std::make_shared<RegistryBusLink>(weak_from_this());
}

bool StandardCoordinatorRegistry::bus_visible(const RegistryState& s, const SessionDescriptor& d, bool dormant,
                                              const std::optional<Uuid>& scope) {
  if (d.frozen) return false;
  if (d.agent_type && *d.agent_type == events::AgentType::Observer) return false;
  if (dormant && s.held_leaders.contains(d.handle.view())) return false;
  if (scope) {
    if (d.project != scope) return false;
  } else if (d.project) {
    // The global bus reaches project sessions only through their Orchestrators.
    if (!d.agent_type || *d.agent_type != events::AgentType::Orchestrator) return false;
  }
  if (d.project && s.faulted_projects.contains(*d.project)) return false;
  if (s.operator_fence.empty() && s.holds.empty() && s.archive_markers.empty()) return true;
  return !launch_gate(s, PauseScope::session(d.handle)).has_value();
}

std::vector<LineageEntry> StandardCoordinatorRegistry::dormant_directory(const std::optional<Uuid>& scope) {
  std::vector<LineageEntry> out;
  std::lock_guard lk(state_mu_);
  for (const auto& [h, e] : state_.dormant)
    if (bus_visible(state_, e.descriptor, true, scope)) out.push_back(lineage_entry(e.descriptor));
  return out;
}

asio::awaitable<void> StandardCoordinatorRegistry::deliver_bus_event(std::optional<Uuid> scope,
                                                                     std::vector<events::Audience> audience,
                                                                     LineageEntry sender, events::EventPayload event) {
  if (!bus::bus_message_of(event)) co_return;
  auto self = shared_from_this();
  struct Recipient {
    AgentHandle handle;
    Uuid task;
    bool no_wake = false;
    events::SenderRelation relation{};
  };
  std::vector<Recipient> recipients;
  {
    std::lock_guard lk(state_mu_);
    std::vector<LineageEntry> candidates;
    for (const auto& [h, e] : state_.dormant)
      if (bus_visible(state_, e.descriptor, true, scope)) candidates.push_back(lineage_entry(e.descriptor));
    bus::RelationContext relations(
        sender, [this](std::string_view h) { return registry_state::lineage_of(state_, h); });
    for (AgentHandle& h : bus::collect_addressed(candidates, audience, sender)) {
      const DormantEntry& e = state_.dormant.find(h.view())->second;
      const auto relation = relations.relation_to(lineage_entry(e.descriptor));
      recipients.push_back({std::move(h), e.task_id, operator_conversation(e.descriptor), relation});
    }
  }
  const std::string actor = sender.handle.str();
  HandleSet woken;
  for (Recipient& r : recipients) {
    const std::string recipient = r.handle.str();
    events::EventPayload copy = event;
    bus::bus_message_of(copy)->relation = r.relation;
    auto open = [dir = data_dir_, task = r.task] { return session_log::open_dormant_writer(dir, task); };
    auto opening = async::run_blocking(std::move(open));
    auto writer = co_await std::move(opening);
    if (!writer) {
      log::warn(kBus, "could not open a dormant recipient's log to deliver a bus message",
                {{"recipient", recipient}, {"error", session_log::failure_text(writer.error())}});
      continue;
    }
    auto op = writer->append(std::move(copy), actor);
    auto appended = co_await std::move(op);
    auto closing = events::WriterHandle::close_and_wait(std::move(*writer));
    co_await std::move(closing);
    if (!appended) {
      log::warn(kBus, "could not append a bus message to a dormant recipient's log; it will not be woken for this delivery",
                {{"recipient", recipient}, {"error", error_chain::render(appended.error())}});
      continue;
    }
    if (r.no_wake) continue;
    events::PromptSource source{events::PromptSource::Corvane{events::WakeReason::Mail, sender.handle}};
    auto input = turn_input(*clock(), std::move(source), std::string(core::kNewMessageText));
    auto delivery = deliver(r.handle, std::move(input));
    auto delivered = co_await std::move(delivery);
    if (!delivered) {
      log::debug(kBus, "a dormant recipient could not be woken for a bus message (despawned or torn down since selection)",
                 {{"recipient", recipient}, {"error", error_chain::render(delivered.error())}});
    } else {
      woken.insert(std::move(r.handle));
    }
  }
  std::lock_guard lk(state_mu_);
  std::vector<LineageEntry> candidates;
  for (const auto& [h, e] : state_.live)
    if (bus_visible(state_, e.descriptor, false, scope)) candidates.push_back(lineage_entry(e.descriptor));
  for (const AgentHandle& h : bus::collect_addressed(candidates, audience, sender)) {
    // Just woken with this message's own turn: a raised flag would only bring a second, empty one.
    if (woken.contains(h.view())) continue;
    auto it = state_.live.find(h.view());
    if (it != state_.live.end() && it->second.ingress) core::SessionIngress::signal_message(*it->second.ingress);
  }
}

}  // namespace corvane::runtime
