#pragma once
// Rewinder: the per-project rewind service behind the Rewind tool. It lists a worktree's timeline, diffs
// a snapshot against the worktree and restores it, serialising work on one worktree and honouring other
// agents' file claims. Each operation receives the worktree path as the session holds it.
//
// A scope is the ordered list of worktree-relative paths ("/" between components, duplicates kept) an
// operation is limited to; none means the whole worktree.
#include <asio/awaitable.hpp>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "snapshot/engine.h"
#include "snapshot/error.h"
#include "snapshot/timeline.h"

namespace corvane::snapshot {

using RewindScope = std::optional<std::vector<std::string>>;

class Rewinder {
 public:
  virtual ~Rewinder() = default;

  // The timeline's rows in append order (oldest first).
  virtual asio::awaitable<std::expected<std::vector<TimelineEntry>, SnapshotError>> list(
      std::filesystem::path worktree) = 0;
  // What a restore to `target` would change, limited to `scope`; changes nothing. An unknown id:
  // NoSuchSnapshot carrying it.
  virtual asio::awaitable<std::expected<std::vector<ChangedPath>, SnapshotError>> diff(std::filesystem::path worktree,
                                                                                       std::string target,
                                                                                       RewindScope scope) = 0;
  // Restores the scoped files to `target` and returns what it changed, then appends a restore row naming
  // `actor`. A target file under another agent's write claim: PathClaimed (path, holder), nothing done.
  virtual asio::awaitable<std::expected<std::vector<ChangedPath>, SnapshotError>> restore(
      std::filesystem::path worktree, std::string target, RewindScope scope, std::string actor) = 0;
};

}  // namespace corvane::snapshot
