#pragma once
// The engine as the coroutines of the rest of the system see it: every operation runs the synchronous
// one on the blocking pool and resumes on the caller's executor. Operations on one store first wait for
// that store's asynchronous FIFO lock, so a queue of waiters holds no thread at all; only the holder
// occupies a blocking thread, where the engine's own (then uncontended) store lock guards the git runs.
// A waiter whose coroutine is cancelled leaves the queue without taking the lock.
//
// Operations that take a cancellation token end early once it is cancelled: a git child that is running
// is killed with its process group and reaped before the store lock passes to the next caller. A caller
// that wants to stop waiting (a time limit, a shutdown) cancels the token; run_blocking itself cannot be
// abandoned.
#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <string>
#include <vector>

#include "snapshot/engine.h"

namespace corvane::async {
class Mutex;
}

namespace corvane::snapshot {

using CaptureResult = std::expected<std::optional<std::string>, SnapshotError>;
using TreeResult = std::expected<std::string, SnapshotError>;
using ChurnResult = std::expected<std::uint64_t, SnapshotError>;
using ChangesResult = std::expected<std::vector<ChangedPath>, SnapshotError>;
using Scope = std::optional<std::vector<std::string>>;
using SharedCancel = std::shared_ptr<platform::CancelToken>;

// The capture hook a project scope hands to its sessions: the turn loop awaits it after tool calls that
// may have written files. A failure is logged here once and returned; callers ignore it.
class SnapshotCapture {
 public:
  virtual ~SnapshotCapture() = default;
  virtual asio::awaitable<CaptureResult> capture(std::filesystem::path worktree, std::string actor) = 0;
};

// What the oversight cadence needs: a baseline tree, then the lines changed since it.
class ChurnProbe {
 public:
  virtual ~ChurnProbe() = default;
  virtual asio::awaitable<TreeResult> capture_baseline(std::filesystem::path worktree, SharedCancel cancel) = 0;
  virtual asio::awaitable<ChurnResult> churn_since(std::filesystem::path worktree, std::string baseline,
                                                   SharedCancel cancel) = 0;
};

class AsyncSnapshotEngine final : public SnapshotCapture, public ChurnProbe {
 public:
  // `engine` must not be null; it is shared with whoever else holds it.
  explicit AsyncSnapshotEngine(std::shared_ptr<SnapshotEngine> engine);

  const std::shared_ptr<SnapshotEngine>& engine() const { return engine_; }

  asio::awaitable<CaptureResult> capture(std::filesystem::path worktree, std::string actor) override;
  asio::awaitable<TreeResult> capture_baseline(std::filesystem::path worktree, SharedCancel cancel) override;
  asio::awaitable<ChurnResult> churn_since(std::filesystem::path worktree, std::string baseline,
                                           SharedCancel cancel) override;

  asio::awaitable<CaptureResult> capture_cancellable(std::filesystem::path worktree, std::string actor,
                                                     SharedCancel cancel);
  asio::awaitable<ChangesResult> preview(std::filesystem::path worktree, std::string tree, Scope scope,
                                         SharedCancel cancel);
  asio::awaitable<ChangesResult> restore(std::filesystem::path worktree, std::string tree, Scope scope,
                                         SharedCancel cancel);
  asio::awaitable<std::expected<void, SnapshotError>> record_restore(std::filesystem::path worktree, RestoreMeta row);
  asio::awaitable<std::expected<std::vector<TimelineEntry>, SnapshotError>> history(std::filesystem::path worktree);
  asio::awaitable<std::expected<void, SnapshotError>> gc(std::filesystem::path worktree,
                                                         std::chrono::nanoseconds keep_age, SharedCancel cancel);
  asio::awaitable<std::expected<std::vector<std::filesystem::path>, SnapshotError>> live_workflow_worktrees();
  asio::awaitable<std::expected<std::size_t, SnapshotError>> prune_removed_worktree_stores(SharedCancel cancel);

 private:
  // The asynchronous lock of a worktree's store; every spelling of one folder gets the same lock. The
  // map holds weak references, so a lock lives only while someone holds or waits for it.
  std::shared_ptr<async::Mutex> store_mutex(const std::filesystem::path& worktree);

  std::shared_ptr<SnapshotEngine> engine_;
  std::mutex mutexes_mutex_;
  std::unordered_map<std::string, std::weak_ptr<async::Mutex>> mutexes_;
};

}  // namespace corvane::snapshot
