#pragma once
// The small handles through which an agent's run acts on the coordinator registry: each names one session
// and holds the registry only weakly. Every operation that needs the registry first takes a strong
// reference for its own length; when the registry is gone (the application is shutting down) it touches
// nothing and fails in the fixed way its comment gives, without waiting.
//
//   SupervisorHandle lead{handle, registry, cancel, project, /*drives_all_rounders=*/false};
//   auto peer = co_await lead.spawn_peer(events::AgentType::Planner, "plan the change", ids::new_uuid_v7());
//
// All are cheap to copy. Refusals of the registry pass through unchanged.
#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/async/cancellation.h"
#include "base/uuid.h"
#include "core/ingress.h"
#include "events/agent_role.h"
#include "events/enums.h"
#include "runtime/delivery.h"
#include "runtime/roster_rules.h"
#include "runtime/standup_types.h"

namespace corvane::runtime {

class StandardCoordinatorRegistry;

// What a registry that has gone says to operations that stand sessions up.
inline constexpr std::string_view kRegistryShutDown = "the coordinator registry has shut down";

class RulerHandle {
 public:
  RulerHandle(AgentHandle handle, std::weak_ptr<StandardCoordinatorRegistry> registry, events::AgentRole role)
      : handle_(std::move(handle)), registry_(std::move(registry)), role_(role) {}
  // A ruling on the target's open escalation `seq`, from this handle in its role; the target must lie
  // beneath this handle. Registry gone: NoSuchSession (target).
  asio::awaitable<std::expected<void, DeliveryError>> rule(AgentHandle target, events::AdjudicationDecision verdict,
                                                           std::uint64_t seq, std::string rationale) const;
  events::AgentRole role() const { return role_; }

 private:
  AgentHandle handle_;
  std::weak_ptr<StandardCoordinatorRegistry> registry_;
  events::AgentRole role_;
};

class CoordinatorHandle {
 public:
  CoordinatorHandle(AgentHandle handle, std::weak_ptr<StandardCoordinatorRegistry> registry)
      : handle_(std::move(handle)), registry_(std::move(registry)) {}
  CoordinatorHandle clone() const { return *this; }
  const AgentHandle& handle() const { return handle_; }

  // Delivers the input to this handle's own session. Registry gone: NoSuchSession (this handle).
  asio::awaitable<std::expected<void, DeliveryError>> deliver(core::IngressInput input) const;
  // Delivers the input to the Inspector standing beneath this handle and names it; none (nothing sent) when
  // there is no Inspector. Registry gone: NoSuchSession (this handle).
  asio::awaitable<std::expected<std::optional<AgentHandle>, DeliveryError>> forward_to_inspector(
      core::IngressInput input) const;
  RulerHandle ruler() const { return RulerHandle(handle_, registry_, events::AgentRole::Orchestrator); }
  // Tears one of this handle's Leaders down with its subtree; a child that is no Leader is refused with
  // words naming its type. Registry gone: NoSuchSession (target).
  std::expected<void, DeliveryError> despawn_leader(std::string_view target) const;

 private:
  AgentHandle handle_;
  std::weak_ptr<StandardCoordinatorRegistry> registry_;
};

class PeerScope {
 public:
  PeerScope(AgentHandle handle, std::weak_ptr<StandardCoordinatorRegistry> registry, bool drives_all_rounders)
      : handle_(std::move(handle)), registry_(std::move(registry)), drives_all_rounders_(drives_all_rounders) {}
  // The live and dormant children this scope drives, sorted by handle. Registry gone: empty.
  std::vector<roster::PeerRow> drivable_peers() const;

 private:
  AgentHandle handle_;
  std::weak_ptr<StandardCoordinatorRegistry> registry_;
  bool drives_all_rounders_;
};

// A supervisor drives peers (a Leader: designer, planner, implementer, auditor, documenter, ui-designer)
// or all-rounders (the operator persona); the flag also decides the role it speaks in (leader or
// orchestrator) and the despawn authority it has (0 or 1).
class SupervisorHandle {
 public:
  SupervisorHandle(AgentHandle handle, std::weak_ptr<StandardCoordinatorRegistry> registry,
                   async::CancellationToken cancellation, Uuid project, bool drives_all_rounders)
      : handle_(std::move(handle)),
        registry_(std::move(registry)),
        cancellation_(std::move(cancellation)),
        project_(project),
        drives_all_rounders_(drives_all_rounders) {}

  // Stands a peer of `type` up beneath this supervisor (its lifetime a child of the supervisor's
  // cancellation) and delivers it `mission`. Fails with text: the roster refusal (checked first), "the
  // coordinator registry has shut down", the standup's refusal, or, the peer staying up, the failed
  // mission delivery.
  asio::awaitable<std::expected<AgentHandle, std::string>> spawn_peer(events::AgentType type, std::string mission,
                                                                      Uuid new_id) const;
  // Registry gone: NoSuchSession (target) for these four.
  asio::awaitable<std::expected<void, DeliveryError>> prompt_peer(AgentHandle target, std::string text) const;
  std::expected<void, DeliveryError> interrupt_peer(std::string_view target, std::string text) const;
  asio::awaitable<std::expected<void, DeliveryError>> rule_peer(AgentHandle target, events::AdjudicationDecision verdict,
                                                                std::uint64_t seq, std::string rationale) const;
  std::expected<void, DeliveryError> despawn_peer(std::string_view target) const;

  async::CancellationToken cancellation() const { return cancellation_; }
  PeerScope peer_scope() const { return PeerScope(handle_, registry_, drives_all_rounders_); }
  RulerHandle ruler() const { return RulerHandle(handle_, registry_, role()); }

 private:
  events::AgentRole role() const {
    return drives_all_rounders_ ? events::AgentRole::Orchestrator : events::AgentRole::Leader;
  }

  AgentHandle handle_;
  std::weak_ptr<StandardCoordinatorRegistry> registry_;
  async::CancellationToken cancellation_;
  Uuid project_;
  bool drives_all_rounders_;
};

class WorkflowLauncher {
 public:
  WorkflowLauncher(AgentHandle handle, std::weak_ptr<StandardCoordinatorRegistry> registry, Uuid project)
      : handle_(std::move(handle)), registry_(std::move(registry)), project_(project) {}
  AgentHandle handle() const { return handle_; }
  // A new sender on this session's ingress while it is live; none otherwise or when the registry is gone.
  std::optional<core::IngressSender> own_ingress() const;
  // The task id of `target` when it is one of this launcher's finished Leaders that can take a workflow
  // again; none otherwise or when the registry is gone.
  std::optional<Uuid> reusable_leader(std::string_view target) const;
  // Stands up a Leader for a composed workflow beneath this launcher's session. Fails with the standup's
  // refusal as text, or "the coordinator registry has shut down".
  std::expected<StoodUp, std::string> start_leader(LeaderStandupRequest request, async::CancellationToken teardown,
                                                   WorkflowDriver driver) const;

 private:
  AgentHandle handle_;
  std::weak_ptr<StandardCoordinatorRegistry> registry_;
  Uuid project_;
};

}  // namespace corvane::runtime
