#include "snapshot/async_engine.h"

#include "base/async/runtime.h"
#include "base/async/semaphore.h"
#include "base/log/log.h"
#include "platform/process/process.h"

namespace corvane::snapshot {

namespace fs = std::filesystem;

AsyncSnapshotEngine::AsyncSnapshotEngine(std::shared_ptr<SnapshotEngine> engine) : engine_(std::move(engine)) {}

std::shared_ptr<async::Mutex> AsyncSnapshotEngine::store_mutex(const fs::path& worktree) {
  const std::string key = engine_->repo_dir(worktree).string();
  std::lock_guard lk(mutexes_mutex_);
  std::erase_if(mutexes_, [](const auto& kv) { return kv.second.expired(); });
  if (auto it = mutexes_.find(key); it != mutexes_.end()) {
    if (auto m = it->second.lock()) return m;
  }
  auto m = std::make_shared<async::Mutex>();
  mutexes_[key] = m;
  return m;
}

asio::awaitable<CaptureResult> AsyncSnapshotEngine::capture(fs::path worktree, std::string actor) {
  return capture_cancellable(std::move(worktree), std::move(actor), nullptr);
}

namespace {

// Awaits the store's lock, then the job (awaitables start only when awaited), then gives the lock back:
// after the job has returned, so after any git it ran was reaped.
template <class R>
asio::awaitable<R> under_store_lock(std::shared_ptr<async::Mutex> mutex, asio::awaitable<R> job) {
  auto guard = co_await mutex->lock();
  if (!guard) co_return R(std::unexpected(SnapshotError::io(std::make_error_code(std::errc::operation_canceled))));
  R result = co_await std::move(job);
  co_return result;
}

asio::awaitable<CaptureResult> logged_capture(asio::awaitable<CaptureResult> job) {
  CaptureResult result = co_await std::move(job);
  if (!result) {
    // The store lock is already released here: the blocking job held it and has returned.
    log::warn("corvane_snapshot", "worktree snapshot capture failed; the next turn's scan will recapture",
              {{"error", result.error().message()}});
  }
  co_return result;
}

}  // namespace

// The operations below are plain functions returning run_blocking's awaitable, not coroutines: under
// g++ 12 a job lambda built inside a coroutine from that coroutine's by-value parameters freed a string
// it never owned, so the jobs are built before any coroutine frame exists.
asio::awaitable<CaptureResult> AsyncSnapshotEngine::capture_cancellable(fs::path worktree, std::string actor,
                                                                        SharedCancel cancel) {
  auto engine = engine_;
  auto mutex = store_mutex(worktree);
  return logged_capture(under_store_lock(
      std::move(mutex), async::run_blocking([engine, worktree = std::move(worktree), actor = std::move(actor),
                                             cancel = std::move(cancel)] {
        return engine->capture(worktree, actor, cancel.get());
      })));
}

asio::awaitable<TreeResult> AsyncSnapshotEngine::capture_baseline(fs::path worktree, SharedCancel cancel) {
  auto engine = engine_;
  return under_store_lock(store_mutex(worktree), async::run_blocking(
      [engine, worktree, cancel] { return engine->current_tree(worktree, cancel.get()); }));
}

asio::awaitable<ChurnResult> AsyncSnapshotEngine::churn_since(fs::path worktree, std::string baseline,
                                                              SharedCancel cancel) {
  auto engine = engine_;
  return under_store_lock(store_mutex(worktree), async::run_blocking(
      [engine, worktree, baseline, cancel] { return engine->churn_since(worktree, baseline, cancel.get()); }));
}

asio::awaitable<ChangesResult> AsyncSnapshotEngine::preview(fs::path worktree, std::string tree, Scope scope,
                                                            SharedCancel cancel) {
  auto engine = engine_;
  return under_store_lock(store_mutex(worktree), async::run_blocking(
      [engine, worktree, tree, scope, cancel] { return engine->preview(worktree, tree, scope, cancel.get()); }));
}

asio::awaitable<ChangesResult> AsyncSnapshotEngine::restore(fs::path worktree, std::string tree, Scope scope,
                                                            SharedCancel cancel) {
  auto engine = engine_;
  return under_store_lock(store_mutex(worktree), async::run_blocking(
      [engine, worktree, tree, scope, cancel] { return engine->restore(worktree, tree, scope, cancel.get()); }));
}

asio::awaitable<std::expected<void, SnapshotError>> AsyncSnapshotEngine::record_restore(fs::path worktree,
                                                                                        RestoreMeta row) {
  auto engine = engine_;
  return under_store_lock(store_mutex(worktree), async::run_blocking([engine, worktree, row] { return engine->record_restore(worktree, row); }));
}

asio::awaitable<std::expected<std::vector<TimelineEntry>, SnapshotError>> AsyncSnapshotEngine::history(
    fs::path worktree) {
  auto engine = engine_;
  return async::run_blocking([engine, worktree] { return engine->history(worktree); });
}

asio::awaitable<std::expected<void, SnapshotError>> AsyncSnapshotEngine::gc(fs::path worktree,
                                                                            std::chrono::nanoseconds keep_age,
                                                                            SharedCancel cancel) {
  auto engine = engine_;
  return under_store_lock(store_mutex(worktree), async::run_blocking(
      [engine, worktree, keep_age, cancel] { return engine->gc(worktree, keep_age, cancel.get()); }));
}

asio::awaitable<std::expected<std::vector<fs::path>, SnapshotError>> AsyncSnapshotEngine::live_workflow_worktrees() {
  auto engine = engine_;
  return async::run_blocking([engine] { return engine->live_workflow_worktrees(); });
}

asio::awaitable<std::expected<std::size_t, SnapshotError>> AsyncSnapshotEngine::prune_removed_worktree_stores(
    SharedCancel cancel) {
  auto engine = engine_;
  return async::run_blocking(
      [engine, cancel] { return engine->prune_removed_worktree_stores(cancel.get()); });
}

}  // namespace corvane::snapshot
