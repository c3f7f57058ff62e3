#include "runtime/bus_addressing.h"

#include <algorithm>
#include <type_traits>
#include <utility>
#include <variant>

namespace corvane::runtime::bus {

namespace {

using events::AgentRole;
using events::SenderRelation;

bool same(const std::optional<AgentHandle>& a, std::string_view b) { return a && a->view() == b; }

bool is_parent_of(const LineageEntry& parent, const LineageEntry& child) { return same(child.parent, parent.handle.view()); }

bool is_sibling(const LineageEntry& a, const LineageEntry& b) { return a.parent && b.parent && *a.parent == *b.parent; }

// Agent types that may write to anyone by handle whatever their place.
bool addresses_anyone(const std::optional<events::AgentType>& t) {
  if (!t) return false;
  switch (*t) {
    case events::AgentType::Designer:
    case events::AgentType::Planner:
    case events::AgentType::Inspector:
    case events::AgentType::Adjudicator:
      return true;
    default:
      return false;
  }
}

bool may_address_by_handle(const LineageEntry& s, const LineageEntry& r) {
  switch (s.role) {
    case AgentRole::Orchestrator:
      return true;
    case AgentRole::Leader:
      return is_parent_of(s, r) || is_sibling(s, r) || is_parent_of(r, s);
    case AgentRole::Oru:
      return r.role == AgentRole::Orchestrator || r.role == AgentRole::Oru || is_parent_of(s, r);
    default:  // planner, worker, operator
      return addresses_anyone(s.agent_type) || is_sibling(s, r) || is_parent_of(r, s) || is_parent_of(s, r);
  }
}

bool may_address_by_kind(const LineageEntry& s, const LineageEntry& r) {
  if (s.role == AgentRole::Orchestrator) return true;
  if (s.role == AgentRole::Leader) return is_parent_of(s, r);
  return false;
}

}  // namespace

bool can_address(const LineageEntry& sender, const LineageEntry& recipient, const events::Audience& entry) {
  if (recipient.handle == sender.handle) return false;
  using A = events::Audience;
  return std::visit(
      [&](const auto& e) -> bool {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, A::Handle>) {
          return recipient.handle.view() == e.handle.view() && may_address_by_handle(sender, recipient);
        } else if constexpr (std::is_same_v<T, A::Role>) {
          return recipient.role == e.role && may_address_by_kind(sender, recipient);
        } else if constexpr (std::is_same_v<T, A::Type>) {
          return recipient.agent_type && *recipient.agent_type == e.type && may_address_by_kind(sender, recipient);
        } else if constexpr (std::is_same_v<T, A::All>) {
          if (sender.role == AgentRole::Orchestrator) return true;
          if (sender.role == AgentRole::Oru) return recipient.role == AgentRole::Orchestrator;
          return is_sibling(sender, recipient) || is_parent_of(recipient, sender);
        } else if constexpr (std::is_same_v<T, A::User>) {
          return false;
        } else {
          static_assert(std::is_same_v<T, A::AllOrchestrators>);
          return recipient.role == AgentRole::Orchestrator &&
                 (sender.role == AgentRole::Orchestrator || sender.role == AgentRole::Oru);
        }
      },
      entry.v);
}

std::vector<AgentHandle> collect_addressed(std::span<const LineageEntry> candidates,
                                           std::span<const events::Audience> audience, const LineageEntry& sender) {
  std::vector<AgentHandle> out;
  for (const LineageEntry& c : candidates) {
    const bool hit = std::any_of(audience.begin(), audience.end(),
                                 [&](const events::Audience& a) { return can_address(sender, c, a); });
    if (hit && std::find(out.begin(), out.end(), c.handle) == out.end()) out.push_back(c.handle);
  }
  return out;
}

bool any_addresses(std::span<const events::Audience> audience, const LineageEntry& session) {
  return std::any_of(audience.begin(), audience.end(),
                     [&](const events::Audience& a) { return session.is_addressed_by(a); });
}

RelationContext::RelationContext(const LineageEntry& sender, LineageLookup lookup)
    : sender_(sender), lookup_(std::move(lookup)) {}

events::SenderRelation RelationContext::relation_to(const LineageEntry& b) {
  const LineageEntry& a = sender_;
  if (b.subagent && is_parent_of(a, b)) return SenderRelation::Dispatcher;
  if (a.subagent && is_parent_of(b, a)) return SenderRelation::Delegate;
  if (!b.subagent) {
    // Planner, worker and operator parents do not supervise.
    const bool supervises = static_cast<std::uint8_t>(static_cast<std::uint8_t>(a.role) - 2) > 2;
    if (is_parent_of(a, b) && supervises) return SenderRelation::DirectSupervisor;
    if (a.role == AgentRole::Orchestrator && b.parent && lookup_) {
      auto parent = lookup_(b.parent->view());
      if (parent && parent->role == AgentRole::Leader && is_parent_of(a, *parent))
        return SenderRelation::OrganizationalAncestor;
    }
  }
  if (!a.subagent) {
    if (is_parent_of(b, a)) return SenderRelation::DirectReport;
    if (!ancestors_) {
      // The handles the walk from the sender's parent visits, the last one included even when it has no
      // entry of its own.
      ancestors_.emplace();
      std::optional<AgentHandle> cur = a.parent;
      for (std::size_t step = 0; step < RELATION_HOP_LIMIT && cur; ++step) {
        ancestors_->push_back(*cur);
        auto entry = lookup_ ? lookup_(cur->view()) : std::nullopt;
        if (!entry) break;
        cur = entry->parent;
      }
    }
    if (std::find(ancestors_->begin(), ancestors_->end(), b.handle) != ancestors_->end())
      return SenderRelation::Descendant;
  }
  return SenderRelation::Peer;
}

events::SenderRelation sender_relation(const LineageEntry& sender, const LineageEntry& recipient,
                                       const LineageLookup& lookup) {
  RelationContext ctx(sender, lookup);
  return ctx.relation_to(recipient);
}

}  // namespace corvane::runtime::bus
