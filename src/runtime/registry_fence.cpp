// The pause fence's verdicts and its recorded decisions: plain computations over the registry state,
// run by callers that hold the state lock.
#include <algorithm>
#include <array>
#include <unordered_set>

#include "runtime/registry_lookups.h"
#include "runtime/standard_coordinator_registry.h"

namespace corvane::runtime {

namespace {

// A covering chain has at most four scopes: the chain of every verdict is built here without allocating.
struct Chain {
  std::array<PauseScope, 4> items;
  std::size_t n = 0;
  void push(PauseScope s) { items[n++] = std::move(s); }
  std::span<const PauseScope> span() const { return {items.data(), n}; }
};

void plain_chain_into(const PauseScope& scope, Chain& out) {
  out.push(scope);
  if (const auto* w = std::get_if<PauseScope::Workflow>(&scope.v)) {
    out.push(PauseScope::project(w->project));
    out.push(PauseScope::global());
  } else if (scope.is<PauseScope::Project>()) {
    out.push(PauseScope::global());
  }
}

// The workflow a session works for: its own, else the nearest one up its parents. Parent links come from
// recovered logs and may loop, so the walk remembers where it has been and gives up after a bound.
const CompactString* workflow_of(const RegistryState& s, const SessionDescriptor& d) {
  if (d.workflow) return &*d.workflow;
  const SessionDescriptor* cur = &d;
  std::array<std::string_view, 8> seen_small{};
  std::size_t seen = 0;
  std::unordered_set<std::string_view> seen_large;
  auto visited = [&](std::string_view h) {
    if (seen < seen_small.size()) {
      if (std::find(seen_small.begin(), seen_small.begin() + seen, h) != seen_small.begin() + seen) return true;
      seen_small[seen++] = h;
      return false;
    }
    if (std::find(seen_small.begin(), seen_small.end(), h) != seen_small.end()) return true;
    return !seen_large.insert(h).second;
  };
  visited(d.handle.view());
  for (std::size_t hops = 0; hops < StandardCoordinatorRegistry::MAX_PARENT_HOPS; ++hops) {
    if (!cur->parent || visited(cur->parent->view())) return nullptr;
    const SessionDescriptor* p = StandardCoordinatorRegistry::descriptor_of(s, cur->parent->view());
    if (!p) return nullptr;
    if (p->workflow) return &*p->workflow;
    cur = p;
  }
  return nullptr;
}

void covering_chain_into(const RegistryState& s, const PauseScope& scope, Chain& out) {
  const auto* session = std::get_if<PauseScope::Session>(&scope.v);
  if (!session) return plain_chain_into(scope, out);
  out.push(scope);
  const SessionDescriptor* d = StandardCoordinatorRegistry::descriptor_of(s, session->handle.view());
  if (!d || !d->project) {
    out.push(PauseScope::global());
    return;
  }
  if (const CompactString* w = workflow_of(s, *d)) {
    out.push(PauseScope::workflow(*w, *d->project));
  }
  out.push(PauseScope::project(*d->project));
  out.push(PauseScope::global());
}

bool scope_matches(const PauseScope& outer, const PauseScope& s) { return outer == s; }

}  // namespace

std::vector<PauseScope> StandardCoordinatorRegistry::scope_chain(const PauseScope& scope) {
  Chain c;
  plain_chain_into(scope, c);
  return {c.span().begin(), c.span().end()};
}

const SessionDescriptor* StandardCoordinatorRegistry::descriptor_of(const RegistryState& s, std::string_view handle) {
  if (auto it = s.live.find(handle); it != s.live.end()) return &it->second.descriptor;
  if (auto it = s.dormant.find(handle); it != s.dormant.end()) return &it->second.descriptor;
  return nullptr;
}

std::vector<PauseScope> StandardCoordinatorRegistry::covering_chain(const RegistryState& s, const PauseScope& scope) {
  Chain c;
  covering_chain_into(s, scope, c);
  return {c.span().begin(), c.span().end()};
}

std::optional<AgentHandle> StandardCoordinatorRegistry::archive_root_of(const RegistryState& s,
                                                                        std::string_view handle) {
  if (auto it = s.archive_markers.find(handle); it != s.archive_markers.end()) return *it;
  if (s.archive_markers.empty()) return std::nullopt;
  const SessionDescriptor* cur = descriptor_of(s, handle);
  // Bounded like the workflow walk: a loop of parents ends after MAX_PARENT_HOPS steps at most.
  for (std::size_t hops = 0; cur && hops < MAX_PARENT_HOPS; ++hops) {
    if (!cur->parent) return std::nullopt;
    if (auto it = s.archive_markers.find(cur->parent->view()); it != s.archive_markers.end()) return *it;
    cur = descriptor_of(s, cur->parent->view());
  }
  return std::nullopt;
}

std::optional<core::PauseReason> StandardCoordinatorRegistry::launch_gate(const RegistryState& s,
                                                                          const PauseScope& scope) {
  if (const auto* session = std::get_if<PauseScope::Session>(&scope.v)) {
    if (archive_root_of(s, session->handle.view())) return core::PauseReason{core::PauseReason::Archived{}};
  }
  if (s.operator_fence.empty() && s.holds.empty()) return std::nullopt;
  Chain c;
  covering_chain_into(s, scope, c);
  if (auto decision = pause_fence::first_decision(c.span(), s.operator_fence); decision && !*decision)
    return core::PauseReason{core::PauseReason::Operator{}};
  return pause_fence::first_hold(c.span(), s.holds);
}

bool StandardCoordinatorRegistry::chain_contains(const RegistryState& s, const PauseScope& outer,
                                                 const PauseScope& scope) {
  Chain c;
  covering_chain_into(s, scope, c);
  for (const PauseScope& x : c.span())
    if (scope_matches(outer, x)) return true;
  return false;
}

void StandardCoordinatorRegistry::fence_record_pause(RegistryState& s, const PauseScope& scope) {
  std::vector<PauseScope> beneath;
  for (const auto& [key, resumed] : s.operator_fence)
    if (!(key == scope) && chain_contains(s, scope, key)) beneath.push_back(key);
  // The only step that can fail (allocating the entry) goes first, so a failure changes nothing.
  s.operator_fence.insert_or_assign(scope, false);
  for (const PauseScope& key : beneath) s.operator_fence.erase(key);
}

void StandardCoordinatorRegistry::fence_record_resume(RegistryState& s, const PauseScope& scope) {
  std::vector<PauseScope> beneath;
  for (const auto& [key, resumed] : s.operator_fence)
    if (chain_contains(s, scope, key)) beneath.push_back(key);
  Chain c;
  covering_chain_into(s, scope, c);
  // What encloses the scope, the scope itself left out; decisions beneath it do not lie on this chain.
  auto enclosing = c.span().subspan(1);
  const auto nearest = pause_fence::first_decision(enclosing, s.operator_fence);
  const bool keep_resumed = nearest && !*nearest;
  if (keep_resumed) s.operator_fence.insert_or_assign(scope, true);
  for (const PauseScope& key : beneath)
    if (!(keep_resumed && key == scope)) s.operator_fence.erase(key);
}

void StandardCoordinatorRegistry::clear_project_holds(RegistryState& s, const Uuid& project) {
  const PauseScope outer = PauseScope::project(project);
  std::vector<PauseScope> beneath;
  for (const auto& [key, reason] : s.holds)
    if (chain_contains(s, outer, key)) beneath.push_back(key);
  for (const PauseScope& key : beneath) s.holds.erase(key);
}

PauseSnapshot StandardCoordinatorRegistry::build_pause_snapshot(const RegistryState& s) {
  PauseSnapshot snap;
  snap.operator_decisions.reserve(s.operator_fence.size());
  for (const auto& [scope, resumed] : s.operator_fence) snap.operator_decisions.push_back({scope, !resumed});
  for (const auto& [scope, reason] : s.holds) {
    if (const auto* b = std::get_if<core::PauseReason::Budget>(&reason.v))
      snap.budget_holds.push_back({scope, b->spent, b->cap, b->global});
    else if (reason.is<core::PauseReason::OutOfCredits>())
      snap.out_of_credits.push_back(scope);
  }
  auto by_scope = [](const auto& a, const auto& b) { return scope_order(a.scope, b.scope) < 0; };
  std::stable_sort(snap.operator_decisions.begin(), snap.operator_decisions.end(), by_scope);
  std::stable_sort(snap.budget_holds.begin(), snap.budget_holds.end(), by_scope);
  std::stable_sort(snap.out_of_credits.begin(), snap.out_of_credits.end(),
                   [](const PauseScope& a, const PauseScope& b) { return scope_order(a, b) < 0; });
  return snap;
}

}  // namespace corvane::runtime
