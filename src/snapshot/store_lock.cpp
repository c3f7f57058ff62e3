#include "snapshot/store_lock.h"

#include <algorithm>
#include <chrono>

#include "platform/process/process.h"
#include "base/try.h"
#include "snapshot/engine.h"
#include "snapshot/text.h"

namespace corvane::snapshot {

bool StoreLock::acquire(const platform::CancelToken* cancel) {
  std::unique_lock lk(m_);
  const std::uint64_t ticket = next_ticket_++;
  queue_.push_back(ticket);
  auto my_turn = [&] { return !held_ && queue_.front() == ticket; };
  while (!my_turn()) {
    if (cancel == nullptr) {
      cv_.wait(lk);
      continue;
    }
    // A cancellation has no way into the condition variable, so a waiter looks at it now and then.
    cv_.wait_for(lk, std::chrono::milliseconds(20));
    if (cancel->cancelled() && !my_turn()) {
      queue_.erase(std::find(queue_.begin(), queue_.end(), ticket));
      cv_.notify_all();  // the next in line may be free to go now
      return false;
    }
  }
  queue_.pop_front();
  held_ = true;
  return true;
}

void StoreLock::release() {
  {
    std::lock_guard lk(m_);
    held_ = false;
  }
  cv_.notify_all();
}

std::size_t StoreLock::waiting() const {
  std::lock_guard lk(m_);
  return queue_.size();
}

StoreGuard::StoreGuard(std::shared_ptr<StoreLock> lock) : lock_(std::move(lock)) {}

StoreGuard::~StoreGuard() {
  if (lock_) lock_->release();
}

StoreGuard& StoreGuard::operator=(StoreGuard&& o) noexcept {
  if (this != &o) {
    if (lock_) lock_->release();
    lock_ = std::move(o.lock_);
  }
  return *this;
}

std::shared_ptr<StoreLock> SnapshotEngine::lock_for(const std::filesystem::path& worktree) {
  const std::string key = repo_dir(worktree).string();
  std::lock_guard lk(store_locks_mutex_);
  std::erase_if(store_locks_, [](const auto& kv) { return kv.second.expired(); });
  if (auto it = store_locks_.find(key); it != store_locks_.end()) {
    if (auto lock = it->second.lock()) return lock;
  }
  auto lock = std::make_shared<StoreLock>();
  store_locks_[key] = lock;
  return lock;
}

std::expected<StoreGuard, SnapshotError> SnapshotEngine::lock_store(const std::filesystem::path& worktree,
                                                                    const CancelToken* cancel) {
  auto lock = lock_for(worktree);
  if (!lock->acquire(cancel)) {
    return std::unexpected(SnapshotError::io(std::make_error_code(std::errc::operation_canceled)));
  }
  return StoreGuard(std::move(lock));
}

std::size_t SnapshotEngine::lock_waiters(const std::filesystem::path& worktree) {
  return lock_for(worktree)->waiting();
}

}  // namespace corvane::snapshot
