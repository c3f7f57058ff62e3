#pragma once
// The snapshot engine: one shadow git repository per worktree under <data folder>/snapshot/<key>, where
// the key is the BLAKE3 of the worktree's canonical path in hex. Captures stage the worktree into the
// shadow repository's index and write a tree; previews and restores compare and bring back those trees;
// the garbage collection prunes old trees and the stores of removed workflow worktrees.
//
// Every operation here is synchronous and blocking (it runs git): call it from the blocking pool, never
// from an I/O thread. Operations that take `cancel` stop when it is cancelled: a git child that is running
// then has its process group killed and is reaped before the store lock is released.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "snapshot/error.h"
#include "snapshot/timeline.h"

namespace corvane::platform {
class CancelToken;
}

namespace corvane::snapshot {

using platform::CancelToken;

namespace git {
struct GitOutput;
}  // namespace git

// How git is started. The watchdog exists only to end a git that hangs: it is generous enough for the
// first capture of a very large worktree, which stages every file.
struct GitRunner {
  std::string program = "git";
  std::chrono::milliseconds watchdog = std::chrono::hours(1);
  // Output past this many bytes spills to a file while git runs; run_git reads standard output back whole.
  std::size_t capture_limit = 64u << 20;
};

enum class ChangeStatus : std::uint8_t { Modified, Added, Deleted };

// One file that differs between a snapshot tree (old side) and the worktree (new side).
struct ChangedPath {
  std::string path;  // worktree-relative, as git prints it (unquoted; its bytes, which need not be UTF-8)
  std::uint64_t added_lines = 0;
  std::uint64_t deleted_lines = 0;
  ChangeStatus status = ChangeStatus::Modified;
  bool operator==(const ChangedPath&) const = default;
};

// A store under the snapshot folder and the text of its "worktree-root" marker, as read.
struct StoreListing {
  std::filesystem::path store_dir;
  std::string worktree_root;
};

class StoreLock;

// Exclusive ownership of one store's lock; released when destroyed.
class StoreGuard {
 public:
  StoreGuard() = default;
  explicit StoreGuard(std::shared_ptr<StoreLock> lock);
  ~StoreGuard();
  StoreGuard(StoreGuard&& o) noexcept = default;
  StoreGuard& operator=(StoreGuard&& o) noexcept;
  StoreGuard(const StoreGuard&) = delete;
  StoreGuard& operator=(const StoreGuard&) = delete;

 private:
  std::shared_ptr<StoreLock> lock_;
};

namespace engine {

// The canonical text of a worktree: its resolved path (the path as given when it cannot be resolved) as
// UTF-8, invalid bytes replaced. This is what is hashed for the store key and what "worktree-root" holds.
std::string canonical_text(const std::filesystem::path& worktree);
// A worktree-relative path in the form git takes it. Linux separators already are git's.
std::string git_path(const std::filesystem::path& path);
// True when base/relative cannot be examined (missing, dangling link, no access); links are followed.
bool is_missing(const std::filesystem::path& base, std::string_view relative);
// Deletes the file of every flagged entry; a file already gone is fine, any other failure stops with Io.
std::expected<void, SnapshotError> remove_flagged_paths(const std::filesystem::path& worktree,
                                                        const std::vector<std::pair<std::string, bool>>& entries);
// Creates `folder` and its missing ancestors with mode 0700, and closes `folder` itself to everyone but
// its owner when it already exists (a store made by an earlier version). A link in its place is refused.
std::expected<void, SnapshotError> ensure_private_folder(const std::filesystem::path& folder);
// Refreshes repo/index.preview from repo/index (modification time included) and returns its path.
// Never fails: a missing main index leaves the preview index as it was.
std::filesystem::path prepare_preview_index(const std::filesystem::path& repo);

// A path whose parent folder is "worktrees" and grandparent ".brisklode" (exact case).
bool is_workflow_worktree(const std::filesystem::path& path);
// The project folder of a workflow worktree path (the grandparent's parent), or none.
std::optional<std::filesystem::path> workflow_worktree_project(const std::filesystem::path& path);

// The prune argument of a keep age: "now" for zero, else its whole seconds and ".seconds.ago".
std::string prune_value(std::chrono::nanoseconds keep_age);

}  // namespace engine

// Deletes a scratch index when the operation that prepared it ends, however it ends.
class PreviewIndexGuard {
 public:
  explicit PreviewIndexGuard(std::filesystem::path path) : path_(std::move(path)) {}
  ~PreviewIndexGuard();
  PreviewIndexGuard(const PreviewIndexGuard&) = delete;
  PreviewIndexGuard& operator=(const PreviewIndexGuard&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

class SnapshotEngine {
 public:
  static constexpr std::uint64_t kLargeFileBytes = 2'097'152;

  // Creates nothing on disk. `data_folder` holds the "snapshot" folder of all stores; `clock` stamps the
  // timeline rows.
  explicit SnapshotEngine(std::filesystem::path data_folder, GitRunner runner = {},
                          std::shared_ptr<Clock> clock = Clock::system());
  SnapshotEngine(const SnapshotEngine&) = delete;
  SnapshotEngine& operator=(const SnapshotEngine&) = delete;

  const std::filesystem::path& root() const { return root_; }
  std::uint64_t large_file_bytes() const { return large_file_bytes_; }
  const GitRunner& runner() const { return runner_; }

  // Store layout. Nothing is created; a worktree that cannot be resolved maps to its path as given.
  std::filesystem::path store_dir(const std::filesystem::path& worktree) const;
  std::filesystem::path repo_dir(const std::filesystem::path& worktree) const;
  std::filesystem::path timeline_path(const std::filesystem::path& worktree) const;

  // ["-c" "core.quotepath=false"] "--git-dir" <repo> "--work-tree" <worktree as given> <command...>
  std::vector<std::string> git_args(const std::filesystem::path& worktree, bool quote,
                                    const std::vector<std::string>& command) const;

  // Waits, first come first served, until this store's lock is owned. Every spelling of one folder meets
  // the same lock. Not re-entrant. Fails only when `cancel` fires while waiting (Io).
  std::expected<StoreGuard, SnapshotError> lock_store(const std::filesystem::path& worktree,
                                                      const CancelToken* cancel = nullptr);
  // How many callers are queued for a store's lock (not counting its holder); for diagnostics and tests.
  std::size_t lock_waiters(const std::filesystem::path& worktree);

  // Takes one snapshot and appends its row; none when nothing needed staging. Takes the store lock itself.
  std::expected<std::optional<std::string>, SnapshotError> capture(const std::filesystem::path& worktree,
                                                                   const std::string& actor,
                                                                   const CancelToken* cancel = nullptr);
  // The tree id of the worktree as it is now, computed on the scratch index; records nothing.
  std::expected<std::string, SnapshotError> current_tree(const std::filesystem::path& worktree,
                                                         const CancelToken* cancel = nullptr);

  // Scope paths may be relative to the worktree or absolute inside it; each is normalised to git form
  // once, and one that leaves the worktree is refused with OutsideWorkspace.
  std::expected<std::vector<ChangedPath>, SnapshotError> preview(const std::filesystem::path& worktree,
                                                                 const std::string& tree,
                                                                 const std::optional<std::vector<std::string>>& scope,
                                                                 const CancelToken* cancel = nullptr);
  std::expected<std::vector<ChangedPath>, SnapshotError> restore(const std::filesystem::path& worktree,
                                                                 const std::string& tree,
                                                                 const std::optional<std::vector<std::string>>& scope,
                                                                 const CancelToken* cancel = nullptr);
  std::expected<void, SnapshotError> record_restore(const std::filesystem::path& worktree, const RestoreMeta& row,
                                                    const CancelToken* cancel = nullptr);
  // Recognised timeline rows, oldest first. Takes no lock.
  std::expected<std::vector<TimelineEntry>, SnapshotError> history(const std::filesystem::path& worktree);
  // Lines added plus deleted since `baseline`; binary files count 0.
  std::expected<std::uint64_t, SnapshotError> churn_since(const std::filesystem::path& worktree,
                                                          const std::string& baseline,
                                                          const CancelToken* cancel = nullptr);

  // Scope normalisation on its own (see preview).
  std::expected<std::vector<std::string>, SnapshotError> normalise_scope(const std::filesystem::path& worktree,
                                                                         const std::vector<std::string>& scope) const;

  // Garbage collection: git gc with the keep age, then drop timeline rows whose tree is gone.
  std::expected<void, SnapshotError> gc(const std::filesystem::path& worktree, std::chrono::nanoseconds keep_age,
                                        const CancelToken* cancel = nullptr);
  std::expected<std::vector<StoreListing>, SnapshotError> list_stores() const;
  std::expected<std::vector<std::filesystem::path>, SnapshotError> live_workflow_worktrees() const;
  // Deletes the stores of workflow worktrees that no longer exist and that their project no longer lists.
  std::expected<std::size_t, SnapshotError> prune_removed_worktree_stores(const CancelToken* cancel = nullptr);
  // Whether the project's own repository still lists the worktree.
  std::expected<bool, SnapshotError> worktree_registered(const std::filesystem::path& project_root,
                                                         const std::filesystem::path& worktree,
                                                         const CancelToken* cancel = nullptr);

 private:
  // The steps that run under a store's lock (snapshot/store_steps.h) reach git and the runner from here.
  friend class StoreSteps;

  // What preview and restore share: the scope in git form, the store's lock held, the tree known to exist.
  struct TreeOperation {
    StoreGuard guard;
    std::optional<std::vector<std::string>> scope;
  };
  std::expected<TreeOperation, SnapshotError> begin_tree_operation(
      const std::filesystem::path& worktree, const std::string& tree,
      const std::optional<std::vector<std::string>>& scope, const CancelToken* cancel);

  std::expected<git::GitOutput, SnapshotError> git(const std::filesystem::path& worktree, bool quote,
                                              const std::vector<std::string>& command,
                                              const std::optional<std::filesystem::path>& scratch_index,
                                              std::optional<std::string> input, const CancelToken* cancel);
  std::shared_ptr<StoreLock> lock_for(const std::filesystem::path& worktree);

  std::filesystem::path root_;
  GitRunner runner_;
  std::shared_ptr<Clock> clock_;
  std::uint64_t large_file_bytes_ = kLargeFileBytes;
  std::mutex store_locks_mutex_;
  std::unordered_map<std::string, std::weak_ptr<StoreLock>> store_locks_;
};

}  // namespace corvane::snapshot
