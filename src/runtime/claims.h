#pragma once
// Write claims: sessions that edit one checkout take turns on its files through leases. A claim is a
// holder's name on a path key, stamped when last taken, renewed or read by its holder; it is fresh for
// 240 whole seconds. Whoever is refused waits in a first-come queue for the path and is handed the path
// when the lease ends. A whole-table barrier lets a rewind hold the entire root; who arrives while it
// stands waits in barrier queues, served first when it falls.
//
//   auto table = claims::ClaimTable::make(clock);
//   if (auto r = table->try_claim(paths, "implementer-1", roster); !r) defer_behind(r.error());
//   auto report = table->sweep_lapsed_now();   // the caller tells each grantee
//
// The table logs nothing and fails nothing: refusals are values. Every operation reads the monotonic
// clock once, before its one short lock, and stamps and tests with that time. Keys are compared byte for
// byte; the ports below hand the table one spelling per file (workspace-relative, "/"-separated,
// lexically normal) so that `a.txt`, `./a.txt` and `/root/a.txt` meet on one key.
#include <chrono>
#include <cstddef>
#include <deque>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "base/clock.h"
#include "base/ranked_mutex.h"
#include "core/path.h"
#include "runtime/lineage.h"

namespace corvane::runtime::claims {

inline constexpr std::chrono::seconds LEASE_WINDOW{240};
// Holders whose names begin with this are the rewind operation's: their fresh claims block whether or
// not they stand, and they never produce a heads-up.
inline constexpr std::string_view REWIND_PREFIX = "rewind:";
// The path a barrier's own conflict is reported on.
inline constexpr std::string_view BARRIER_PATH = ".";

struct ClaimConflict {
  std::string holder;  // who stands in the way: a claim's holder, a queue's first, the barrier's holder
  std::string path;    // where the refusal happened
  friend bool operator==(const ClaimConflict&, const ClaimConflict&) = default;
};

struct ClaimGrant {
  std::string path;
  std::string grantee;  // holds the claim now, stamped at the operation's time
  friend bool operator==(const ClaimGrant&, const ClaimGrant&) = default;
};

struct GrantReport {
  std::vector<ClaimGrant> grants;
  std::size_t reclaimed = 0;  // leases that ended without a successor
  friend bool operator==(const GrantReport&, const GrantReport&) = default;
};

using Roster = std::span<const LineageEntry>;

// A copy of a table's queues and stamps, for checks of its invariants.
struct TableDump {
  std::map<std::string, std::vector<std::string>> waiting;
  std::map<std::string, std::vector<std::string>> barrier_queues;
  std::map<std::string, std::string> claims;  // fresh or not
  std::optional<std::string> barrier;
  std::size_t heads_up_stamps = 0;
};

class ClaimTable {
 public:
  using time_point = Clock::steady_time;

  explicit ClaimTable(std::shared_ptr<Clock> clock);
  static std::shared_ptr<ClaimTable> make(std::shared_ptr<Clock> clock);
  ClaimTable(const ClaimTable&) = delete;
  ClaimTable& operator=(const ClaimTable&) = delete;

  // Claims every path for `holder`, or none and queues the holder where it was refused. An empty list
  // succeeds and changes nothing.
  std::expected<void, ClaimConflict> try_claim(std::span<const std::string> paths, std::string_view holder,
                                               Roster roster);
  // Refused (nothing queued) by another's fresh barrier, or by the obstacle with the smallest path.
  std::expected<void, ClaimConflict> raise_barrier(std::string_view holder, Roster roster);
  GrantReport lower_barrier(std::string_view holder);
  GrantReport release(std::span<const std::string> paths, std::string_view holder);
  GrantReport sweep_lapsed(time_point now);
  GrantReport sweep_lapsed_now();
  // The holder to warn `reader` about, at most once per lease window per (reader, path); the holder's
  // own read renews its claim.
  std::optional<std::string> heads_up(std::string_view path, std::string_view reader);
  // The fresh claims, path → holder.
  std::unordered_map<std::string, std::string> snapshot() const;
  // The fresh claim of another holder on `path`, read only: no stamp, no roster check, no queueing.
  std::optional<std::string> blocking_holder(std::string_view path, std::string_view asking) const;

  TableDump dump() const;

 private:
  struct Claim {
    std::string holder;
    time_point stamp;
  };
  using Queue = std::deque<std::string>;
  using QueueMap = std::unordered_map<std::string, Queue>;

  bool fresh(time_point stamp, time_point now) const;
  bool blocks(const Claim& c, std::string_view holder, Roster roster, time_point now) const;
  static void enqueue(QueueMap& queues, const std::string& path, std::string_view holder);
  void dequeue_waiter(const std::string& path, std::string_view holder);
  void stamp_claim(const std::string& path, std::string_view holder, time_point t);
  GrantReport lift_barrier(time_point t);

  std::shared_ptr<Clock> clock_;
  mutable RankedMutex mu_;
  std::unordered_map<std::string, Claim> claims_;
  QueueMap waiting_;
  QueueMap barrier_queues_;
  std::unordered_map<std::string, std::unordered_map<std::string, time_point>> heads_up_;  // path → reader
  struct Barrier {
    std::string holder;
    time_point raised;
  };
  std::optional<Barrier> barrier_;
};

// The one key spelling of `input` in the checkout at `root` (an absolute, canonical folder): relative
// inputs are read from the root, "\" counts as "/", "." and ".." are folded lexically. Error:
// OutsideRoot when the path leaves the root, Empty for an empty input. The root itself is ".".
std::expected<std::string, core::path::PathError> claim_key(const std::filesystem::path& root, std::string_view input);

// Why a port refused: another's claim, or a path that names nothing in the checkout.
using PortRefusal = std::variant<ClaimConflict, core::path::PathError>;

// A session's view of its checkout's table: keys given in any spelling are brought to one form first,
// and a path outside the root is refused before the table sees it.
class ClaimPort {
 public:
  ClaimPort(std::shared_ptr<ClaimTable> table, std::filesystem::path root);
  std::unordered_map<std::string, std::string> snapshot() const;
  std::expected<void, PortRefusal> try_claim(std::span<const std::string> paths, std::string_view holder,
                                             Roster roster) const;
  // The fresh claim of another holder that stands in the asking agent's way, read only.
  std::expected<std::optional<std::string>, core::path::PathError> blocking_holder(std::string_view path,
                                                                                   std::string_view asking) const;
  const std::shared_ptr<ClaimTable>& table() const { return table_; }

 private:
  std::shared_ptr<ClaimTable> table_;
  std::filesystem::path root_;
};

class HeadsUpPort {
 public:
  HeadsUpPort(std::shared_ptr<ClaimTable> table, std::filesystem::path root);
  std::expected<std::optional<std::string>, core::path::PathError> heads_up(std::string_view path,
                                                                            std::string_view reader) const;

 private:
  std::shared_ptr<ClaimTable> table_;
  std::filesystem::path root_;
};

// The tables of one scope: a default one for sessions without a worktree, and one per canonical root,
// held weakly so that a root's table goes with its last session.
class ProjectClaims {
 public:
  explicit ProjectClaims(std::shared_ptr<Clock> clock);
  static std::shared_ptr<ProjectClaims> make(std::shared_ptr<Clock> clock);
  ProjectClaims(const ProjectClaims&) = delete;
  ProjectClaims& operator=(const ProjectClaims&) = delete;

  const std::shared_ptr<ClaimTable>& default_table() const { return default_; }
  // The default table first, then every live table of the map.
  std::vector<std::shared_ptr<ClaimTable>> tables_for_sweep();
  // How many roots the map holds, dead or alive.
  std::size_t map_size() const;

 private:
  friend std::shared_ptr<ClaimTable> claims_for_root(ProjectClaims& claims, const std::filesystem::path& root);
  void prune_locked();

  std::shared_ptr<Clock> clock_;
  std::shared_ptr<ClaimTable> default_;
  mutable RankedMutex mu_;
  // Keys compare by components (std::filesystem::path's own order).
  std::map<std::filesystem::path, std::weak_ptr<ClaimTable>> by_root_;
};

// The table of `root`: keyed by the root's canonical form, or by its text when that fails.
std::shared_ptr<ClaimTable> claims_for_root(ProjectClaims& claims, const std::filesystem::path& root);

}  // namespace corvane::runtime::claims
