#include "runtime/claims.h"

#include <algorithm>
#include <system_error>
#include <utility>

#include "runtime/standard_coordinator_registry.h"

namespace corvane::runtime::claims {

namespace {

bool is_rewind(std::string_view holder) { return holder.starts_with(REWIND_PREFIX); }

bool stands(Roster roster, std::string_view holder) {
  return std::ranges::any_of(roster, [&](const LineageEntry& e) { return e.handle.view() == holder; });
}

}  // namespace

ClaimTable::ClaimTable(std::shared_ptr<Clock> clock)
    : clock_(std::move(clock)), mu_(kClaimTableLockRank, "claim table lock") {}

std::shared_ptr<ClaimTable> ClaimTable::make(std::shared_ptr<Clock> clock) {
  return std::make_shared<ClaimTable>(std::move(clock));
}

// Whole seconds elapsed, zero when the stamp lies after now; 239 is still fresh.
bool ClaimTable::fresh(time_point stamp, time_point now) const {
  if (stamp >= now) return true;
  return std::chrono::duration_cast<std::chrono::seconds>(now - stamp) < LEASE_WINDOW;
}

bool ClaimTable::blocks(const Claim& c, std::string_view holder, Roster roster, time_point now) const {
  return c.holder != holder && fresh(c.stamp, now) && (is_rewind(c.holder) || stands(roster, c.holder));
}

void ClaimTable::enqueue(QueueMap& queues, const std::string& path, std::string_view holder) {
  auto& q = queues[path];
  if (std::ranges::find(q, holder) == q.end()) q.emplace_back(holder);
}

void ClaimTable::dequeue_waiter(const std::string& path, std::string_view holder) {
  auto it = waiting_.find(path);
  if (it == waiting_.end()) return;
  std::erase(it->second, holder);
  if (it->second.empty()) waiting_.erase(it);
}

void ClaimTable::stamp_claim(const std::string& path, std::string_view holder, time_point t) {
  auto [it, inserted] = claims_.try_emplace(path, Claim{std::string(holder), t});
  if (inserted) return;
  if (it->second.holder != holder) it->second.holder = std::string(holder);
  it->second.stamp = t;
}

std::expected<void, ClaimConflict> ClaimTable::try_claim(std::span<const std::string> paths, std::string_view holder,
                                                         Roster roster) {
  const auto now = clock_->now_steady();
  std::lock_guard lock(mu_);
  if (paths.empty()) return {};
  if (barrier_ && barrier_->holder != holder && fresh(barrier_->raised, now)) {
    enqueue(barrier_queues_, paths.front(), holder);
    return std::unexpected(ClaimConflict{barrier_->holder, paths.front()});
  }
  for (const auto& path : paths) {
    const std::string* in_favour = nullptr;
    if (auto c = claims_.find(path); c != claims_.end() && blocks(c->second, holder, roster, now)) {
      in_favour = &c->second.holder;
    } else if (auto w = waiting_.find(path); w != waiting_.end() && !w->second.empty() && w->second.front() != holder) {
      in_favour = &w->second.front();
    } else if (auto b = barrier_queues_.find(path);
               b != barrier_queues_.end() && !b->second.empty() && b->second.front() != holder) {
      in_favour = &b->second.front();
    }
    if (in_favour == nullptr) continue;
    ClaimConflict conflict{*in_favour, path};  // copied before a queue insertion can move it
    enqueue(barrier_queues_.contains(path) ? barrier_queues_ : waiting_, path, holder);
    return std::unexpected(std::move(conflict));
  }
  for (const auto& path : paths) {
    stamp_claim(path, holder, now);
    dequeue_waiter(path, holder);
    auto b = barrier_queues_.find(path);
    if (b == barrier_queues_.end() || b->second.front() != holder) continue;
    Queue rest = std::move(b->second);
    barrier_queues_.erase(b);
    rest.pop_front();
    for (const auto& h : rest) enqueue(waiting_, path, h);
  }
  return {};
}

std::expected<void, ClaimConflict> ClaimTable::raise_barrier(std::string_view holder, Roster roster) {
  const auto now = clock_->now_steady();
  std::lock_guard lock(mu_);
  if (barrier_ && barrier_->holder != holder && fresh(barrier_->raised, now)) {
    return std::unexpected(ClaimConflict{barrier_->holder, std::string(BARRIER_PATH)});
  }
  // Smallest path wins; on equal paths a claim before a waiting queue before a barrier queue.
  std::optional<ClaimConflict> best;
  int best_kind = 0;
  auto consider = [&](const std::string& who, const std::string& path, int kind) {
    if (best && (path > best->path || (path == best->path && kind >= best_kind))) return;
    best = ClaimConflict{who, path};
    best_kind = kind;
  };
  for (const auto& [path, c] : claims_) {
    if (blocks(c, holder, roster, now)) consider(c.holder, path, 0);
  }
  for (const auto& [path, q] : waiting_) {
    if (!q.empty()) consider(q.front(), path, 1);
  }
  for (const auto& [path, q] : barrier_queues_) {
    if (!q.empty()) consider(q.front(), path, 2);
  }
  if (best) return std::unexpected(std::move(*best));
  barrier_ = Barrier{std::string(holder), now};
  return {};
}

GrantReport ClaimTable::lift_barrier(time_point t) {
  GrantReport report;
  if (!barrier_) return report;
  barrier_.reset();
  std::vector<std::string> paths;
  paths.reserve(barrier_queues_.size());
  for (const auto& [path, q] : barrier_queues_) paths.push_back(path);
  std::ranges::sort(paths);
  for (const auto& path : paths) {
    auto node = barrier_queues_.extract(path);
    Queue& q = node.mapped();
    if (q.empty()) continue;  // never stored so; kept safe all the same
    std::string first = std::move(q.front());
    q.pop_front();
    stamp_claim(path, first, t);
    for (const auto& h : q) enqueue(waiting_, path, h);
    report.grants.push_back(ClaimGrant{path, std::move(first)});
  }
  report.reclaimed = report.grants.empty() ? 1 : 0;
  return report;
}

GrantReport ClaimTable::lower_barrier(std::string_view holder) {
  const auto now = clock_->now_steady();
  std::lock_guard lock(mu_);
  if (!barrier_ || barrier_->holder != holder) return {};
  return lift_barrier(now);
}

GrantReport ClaimTable::release(std::span<const std::string> paths, std::string_view holder) {
  const auto now = clock_->now_steady();
  std::lock_guard lock(mu_);
  GrantReport report;
  for (const auto& path : paths) {
    dequeue_waiter(path, holder);
    auto c = claims_.find(path);
    if (c == claims_.end() || c->second.holder != holder) continue;
    claims_.erase(c);
    auto w = waiting_.find(path);
    if (w == waiting_.end() || w->second.empty()) continue;
    std::string first = std::move(w->second.front());
    w->second.pop_front();
    if (w->second.empty()) waiting_.erase(w);
    stamp_claim(path, first, now);
    report.grants.push_back(ClaimGrant{path, std::move(first)});
  }
  return report;
}

GrantReport ClaimTable::sweep_lapsed(time_point now) {
  std::lock_guard lock(mu_);
  GrantReport report;
  if (barrier_ && !fresh(barrier_->raised, now)) report = lift_barrier(now);
  std::vector<std::string> lapsed;
  for (const auto& [path, c] : claims_) {
    if (!fresh(c.stamp, now)) lapsed.push_back(path);
  }
  for (const auto& path : lapsed) {
    heads_up_.erase(path);
    auto w = waiting_.find(path);
    if (w != waiting_.end() && !w->second.empty()) {
      std::string first = std::move(w->second.front());
      w->second.pop_front();
      if (w->second.empty()) waiting_.erase(w);
      claims_[path] = Claim{first, now};
      report.grants.push_back(ClaimGrant{path, std::move(first)});
    } else {
      claims_.erase(path);
      if (w != waiting_.end()) waiting_.erase(w);
      ++report.reclaimed;
    }
  }
  return report;
}

GrantReport ClaimTable::sweep_lapsed_now() { return sweep_lapsed(clock_->now_steady()); }

std::optional<std::string> ClaimTable::heads_up(std::string_view path, std::string_view reader) {
  const auto now = clock_->now_steady();
  std::lock_guard lock(mu_);
  auto c = claims_.find(std::string(path));
  if (c == claims_.end() || !fresh(c->second.stamp, now)) return std::nullopt;
  if (c->second.holder == reader) {
    c->second.stamp = now;
    return std::nullopt;
  }
  if (is_rewind(c->second.holder)) return std::nullopt;
  auto& stamps = heads_up_[c->first];
  auto [s, inserted] = stamps.try_emplace(std::string(reader), now);
  if (!inserted) {
    if (fresh(s->second, now)) return std::nullopt;
    s->second = now;
  }
  return c->second.holder;
}

std::unordered_map<std::string, std::string> ClaimTable::snapshot() const {
  const auto now = clock_->now_steady();
  std::unordered_map<std::string, std::string> out;
  std::lock_guard lock(mu_);
  for (const auto& [path, c] : claims_) {
    if (fresh(c.stamp, now)) out.emplace(path, c.holder);
  }
  return out;
}

std::optional<std::string> ClaimTable::blocking_holder(std::string_view path, std::string_view asking) const {
  const auto now = clock_->now_steady();
  std::lock_guard lock(mu_);
  auto c = claims_.find(std::string(path));
  if (c == claims_.end() || c->second.holder == asking || !fresh(c->second.stamp, now)) return std::nullopt;
  return c->second.holder;
}

TableDump ClaimTable::dump() const {
  TableDump d;
  std::lock_guard lock(mu_);
  for (const auto& [path, q] : waiting_) d.waiting.emplace(path, std::vector<std::string>(q.begin(), q.end()));
  for (const auto& [path, q] : barrier_queues_) {
    d.barrier_queues.emplace(path, std::vector<std::string>(q.begin(), q.end()));
  }
  for (const auto& [path, c] : claims_) d.claims.emplace(path, c.holder);
  if (barrier_) d.barrier = barrier_->holder;
  for (const auto& [path, readers] : heads_up_) d.heads_up_stamps += readers.size();
  return d;
}

// ---- keys and ports

std::expected<std::string, core::path::PathError> claim_key(const std::filesystem::path& root, std::string_view input) {
  using core::path::PathError;
  if (input.find_first_not_of(" \t\r\n") == std::string_view::npos) {
    return std::unexpected(PathError{PathError::Kind::Empty, std::string(input), {}, {}});
  }
  std::string text(input);
  std::ranges::replace(text, '\\', '/');
  const auto base = root.lexically_normal();
  std::filesystem::path p(text);
  const auto full = (p.is_absolute() ? p : base / p).lexically_normal();
  auto rel = core::path::relative_slash_path(full, base);
  if (!rel) {
    return std::unexpected(PathError{PathError::Kind::OutsideRoot, std::string(input), base.string(), {}});
  }
  // lexically_normal keeps a trailing separator as an empty last component.
  while (!rel->empty() && rel->back() == '/') rel->pop_back();
  if (rel->empty()) return std::string(BARRIER_PATH);
  return std::move(*rel);
}

ClaimPort::ClaimPort(std::shared_ptr<ClaimTable> table, std::filesystem::path root)
    : table_(std::move(table)), root_(std::move(root)) {}

std::unordered_map<std::string, std::string> ClaimPort::snapshot() const { return table_->snapshot(); }

std::expected<void, PortRefusal> ClaimPort::try_claim(std::span<const std::string> paths, std::string_view holder,
                                                      Roster roster) const {
  std::vector<std::string> keys;
  keys.reserve(paths.size());
  for (const auto& p : paths) {
    auto key = claim_key(root_, p);
    if (!key) return std::unexpected(PortRefusal(std::move(key.error())));
    keys.push_back(std::move(*key));
  }
  if (auto r = table_->try_claim(keys, holder, roster); !r) return std::unexpected(PortRefusal(std::move(r.error())));
  return {};
}

std::expected<std::optional<std::string>, core::path::PathError> ClaimPort::blocking_holder(
    std::string_view path, std::string_view asking) const {
  auto key = claim_key(root_, path);
  if (!key) return std::unexpected(std::move(key.error()));
  return table_->blocking_holder(*key, asking);
}

HeadsUpPort::HeadsUpPort(std::shared_ptr<ClaimTable> table, std::filesystem::path root)
    : table_(std::move(table)), root_(std::move(root)) {}

std::expected<std::optional<std::string>, core::path::PathError> HeadsUpPort::heads_up(std::string_view path,
                                                                                       std::string_view reader) const {
  auto key = claim_key(root_, path);
  if (!key) return std::unexpected(std::move(key.error()));
  return table_->heads_up(*key, reader);
}

// ---- per-root tables

ProjectClaims::ProjectClaims(std::shared_ptr<Clock> clock)
    : clock_(std::move(clock)), default_(ClaimTable::make(clock_)), mu_(kClaimsMapLockRank, "claims map lock") {}

std::shared_ptr<ProjectClaims> ProjectClaims::make(std::shared_ptr<Clock> clock) {
  return std::make_shared<ProjectClaims>(std::move(clock));
}

void ProjectClaims::prune_locked() {
  std::erase_if(by_root_, [](const auto& entry) { return entry.second.expired(); });
}

std::vector<std::shared_ptr<ClaimTable>> ProjectClaims::tables_for_sweep() {
  std::vector<std::shared_ptr<ClaimTable>> out{default_};
  std::lock_guard lock(mu_);
  prune_locked();
  for (const auto& [root, weak] : by_root_) {
    if (auto t = weak.lock()) out.push_back(std::move(t));
  }
  return out;
}

std::size_t ProjectClaims::map_size() const {
  std::lock_guard lock(mu_);
  return by_root_.size();
}

std::shared_ptr<ClaimTable> claims_for_root(ProjectClaims& claims, const std::filesystem::path& root) {
  std::error_code ec;
  auto key = std::filesystem::canonical(root, ec);
  if (ec) key = root;
  std::lock_guard lock(claims.mu_);
  claims.prune_locked();
  auto& slot = claims.by_root_[key];
  if (auto t = slot.lock()) return t;
  auto table = ClaimTable::make(claims.clock_);
  slot = table;
  return table;
}

}  // namespace corvane::runtime::claims
