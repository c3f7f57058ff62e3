// The pause fence's verdicts and its recorded decisions: plain computations over the registry state,
// run by callers that hold the state lock.
#include <algorithm>
#include <array>

#include "runtime/parent_walk.h"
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

// One walk up a session's parents answers both questions a verdict asks: is an archive marker above it,
// and which workflow does it work for (its own, else the nearest one above). The walk ends at a parent
// found in neither map, at a session without a parent, at a loop, or after MAX_PARENT_HOPS.
struct Ancestry {
  bool archived = false;
  const CompactString* workflow = nullptr;
};

Ancestry walk_up(const RegistryState& s, const SessionDescriptor& d, bool want_archive) {
  Ancestry a;
  if (d.workflow) a.workflow = &*d.workflow;
  want_archive = want_archive && !s.archive_markers.empty();
  if (!want_archive && a.workflow) return a;
  Visited visited;
  visited.seen(d.handle.view());
  const SessionDescriptor* cur = &d;
  for (std::size_t hops = 0; hops < StandardCoordinatorRegistry::MAX_PARENT_HOPS && cur->parent; ++hops) {
    const std::string_view parent = cur->parent->view();
    if (want_archive && s.archive_markers.contains(parent)) {
      a.archived = true;
      return a;
    }
    if (visited.seen(parent)) break;
    cur = StandardCoordinatorRegistry::descriptor_of(s, parent);
    if (!cur) break;
    if (!a.workflow && cur->workflow) {
      a.workflow = &*cur->workflow;
      if (!want_archive) break;
    }
  }
  return a;
}

void chain_of_session(const PauseScope& scope, const SessionDescriptor* d, const CompactString* workflow, Chain& out) {
  out.push(scope);
  if (!d || !d->project) {
    out.push(PauseScope::global());
    return;
  }
  if (workflow) out.push(PauseScope::workflow(*workflow, *d->project));
  out.push(PauseScope::project(*d->project));
  out.push(PauseScope::global());
}

void covering_chain_into(const RegistryState& s, const PauseScope& scope, Chain& out) {
  const auto* session = std::get_if<PauseScope::Session>(&scope.v);
  if (!session) return plain_chain_into(scope, out);
  const SessionDescriptor* d = StandardCoordinatorRegistry::descriptor_of(s, session->handle.view());
  const CompactString* workflow = d && d->project ? walk_up(s, *d, false).workflow : nullptr;
  chain_of_session(scope, d, workflow, out);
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
  if (!cur) return std::nullopt;
  Visited visited;
  visited.seen(handle);
  for (std::size_t hops = 0; hops < MAX_PARENT_HOPS && cur->parent; ++hops) {
    if (auto it = s.archive_markers.find(cur->parent->view()); it != s.archive_markers.end()) return *it;
    if (visited.seen(cur->parent->view())) break;
    cur = descriptor_of(s, cur->parent->view());
    if (!cur) break;
  }
  return std::nullopt;
}

std::optional<core::PauseReason> StandardCoordinatorRegistry::launch_gate(const RegistryState& s,
                                                                          const PauseScope& scope) {
  Chain c;
  if (const auto* session = std::get_if<PauseScope::Session>(&scope.v)) {
    // An empty set still hashes the key: every delivery asks, and most registries hold no marker.
    if (!s.archive_markers.empty() && s.archive_markers.contains(session->handle.view()))
      return core::PauseReason{core::PauseReason::Archived{}};
    const SessionDescriptor* d = descriptor_of(s, session->handle.view());
    const bool fenced = !s.operator_fence.empty() || !s.holds.empty();
    Ancestry a;
    if (d && (fenced || !s.archive_markers.empty())) a = walk_up(s, *d, true);
    if (a.archived) return core::PauseReason{core::PauseReason::Archived{}};
    if (!fenced) return std::nullopt;
    chain_of_session(scope, d, a.workflow, c);
  } else {
    if (s.operator_fence.empty() && s.holds.empty()) return std::nullopt;
    plain_chain_into(scope, c);
  }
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
