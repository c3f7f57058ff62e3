#pragma once
// Who a bus message reaches and how its sender stands to each recipient. Both the bus hubs' fan-out and
// the registry's delivery to dormant sessions use these, so the two roads agree on every recipient.
//
//   auto handles = bus::collect_addressed(candidates, message.audience, sender);
//   auto relation = bus::sender_relation(sender, recipient, lookup);
//
// Plain functions over LineageEntry records; the lookup is the caller's (the registry's live and dormant
// maps, or a hub's table) and is never called with a lock of this module held.
#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "events/bus_message.h"
#include "events/enums.h"
#include "runtime/lineage.h"

namespace corvane::runtime::bus {

// The walk up a sender's ancestors gives up after this many steps.
inline constexpr std::size_t RELATION_HOP_LIMIT = 32;

using LineageLookup = std::function<std::optional<LineageEntry>(std::string_view handle)>;

// Whether `entry` lets this one audience selector reach `recipient`, `sender` writing; never the
// sender's own handle, never User. Handle: the orchestrator role always; a Leader its child, sibling or
// parent; the operator persona an Orchestrator, another persona session or its child; every other role
// always when its own type is designer, planner, inspector or adjudicator, else its sibling, parent or
// child. Role and Type (matching the recipient): the orchestrator role always, a Leader only its
// children. All: an Orchestrator everyone, the persona every Orchestrator, others their siblings and
// parent. AllOrchestrators: every Orchestrator, for Orchestrator and persona senders only.
bool can_address(const LineageEntry& sender, const LineageEntry& recipient, const events::Audience& entry);

// can_address for each candidate against the selectors in order: each candidate addressed by at least
// one selector once, in candidate order.
std::vector<AgentHandle> collect_addressed(std::span<const LineageEntry> candidates,
                                           std::span<const events::Audience> audience, const LineageEntry& sender);

// Whether one of the selectors addresses the session (LineageEntry::is_addressed_by).
bool any_addresses(std::span<const events::Audience> audience, const LineageEntry& session);

// The relation of `sender` to `recipient`, first match: Dispatcher (recipient is the sender's subagent),
// Delegate (the sender is the recipient's subagent), DirectSupervisor (the recipient, not a subagent, is
// the child of a sender of orchestrator, leader or persona role), OrganizationalAncestor (an
// Orchestrator writing to a non-subagent child of one of its Leaders), DirectReport (the recipient is
// the non-subagent sender's parent), Descendant (the recipient is a farther ancestor, within
// RELATION_HOP_LIMIT steps), else Peer.
events::SenderRelation sender_relation(const LineageEntry& sender, const LineageEntry& recipient,
                                       const LineageLookup& lookup);

// sender_relation for many recipients of one sender: the sender's ancestors are walked once.
class RelationContext {
 public:
  // `sender` must outlive the context.
  RelationContext(const LineageEntry& sender, LineageLookup lookup);
  events::SenderRelation relation_to(const LineageEntry& recipient);

 private:
  const LineageEntry& sender_;
  LineageLookup lookup_;
  std::optional<std::vector<AgentHandle>> ancestors_;  // the sender's parent first; walked on first need
};

}  // namespace corvane::runtime::bus
