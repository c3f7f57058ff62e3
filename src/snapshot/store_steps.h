#pragma once
// The steps the snapshot engine runs while it holds a store's lock. Each expects its caller to own that
// lock (SnapshotEngine::lock_store) for the whole step: they read and write the shadow repository and its
// indexes without taking it themselves. Private to the snapshot component.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "snapshot/engine.h"

namespace corvane::snapshot {

class StoreSteps {
 public:
  explicit StoreSteps(SnapshotEngine& engine) : engine_(engine) {}

  // Creates the store and its shadow repository once; cheap (no git) when the ready marker exists.
  std::expected<void, SnapshotError> ensure_worktree_marker(const std::filesystem::path& worktree);
  std::expected<void, SnapshotError> ensure_init(const std::filesystem::path& worktree,
                                                 const CancelToken* cancel = nullptr);

  // The given worktree-relative paths that git's ignore rules ignore: the project's own repository's rules
  // when the worktree has ".git", else the shadow repository's.
  std::expected<std::unordered_set<std::string>, SnapshotError> check_ignored(
      const std::filesystem::path& worktree, const std::vector<std::string>& paths,
      const CancelToken* cancel = nullptr);

  // One listing run of git whose NUL-separated output becomes names (their bytes as git printed them).
  std::expected<std::vector<std::string>, SnapshotError> git_list(
      const std::filesystem::path& worktree, const std::vector<std::string>& command,
      const std::optional<std::filesystem::path>& scratch_index, const CancelToken* cancel = nullptr);
  // Brings changed and new files into the main index (no scratch index) or a scratch index, leaving out
  // ignored paths and untracked files above the large-file limit; returns the staged paths.
  std::expected<std::vector<std::string>, SnapshotError> stage_worktree(
      const std::filesystem::path& worktree, const std::optional<std::filesystem::path>& scratch_index,
      const CancelToken* cancel = nullptr);

  // Whether the shadow repository holds the object; a git that fails answers false, only a git that
  // cannot be run is an error.
  std::expected<bool, SnapshotError> tree_exists(const std::filesystem::path& worktree, const std::string& tree,
                                                 const CancelToken* cancel = nullptr);
  // Files that differ between `tree` and the worktree now, optionally limited to `scope` (already in git
  // form). The caller knows that the tree exists.
  std::expected<std::vector<ChangedPath>, SnapshotError> diff_worktree(
      const std::filesystem::path& worktree, const std::string& tree,
      const std::optional<std::vector<std::string>>& scope, const CancelToken* cancel = nullptr);

  // For each id, whether the shadow repository holds it.
  std::expected<std::unordered_map<std::string, bool>, SnapshotError> object_presence(
      const std::filesystem::path& worktree, const std::vector<std::string>& ids, const CancelToken* cancel = nullptr);

 private:
  SnapshotEngine& engine_;
};

}  // namespace corvane::snapshot
