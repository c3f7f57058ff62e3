#pragma once
// A first-come-first-served mutual exclusion lock with no protected value. Blocking: waiters sleep on a
// condition variable, in a blocking-pool thread.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>

namespace corvane::platform {
class CancelToken;
}

namespace corvane::snapshot {

class StoreLock {
 public:
  // Waits until the lock is owned, in arrival order. Returns false, having left the queue, when `cancel`
  // fires first (it may be null).
  bool acquire(const platform::CancelToken* cancel);
  void release();
  std::size_t waiting() const;

 private:
  mutable std::mutex m_;
  std::condition_variable cv_;
  bool held_ = false;
  std::uint64_t next_ticket_ = 0;
  std::deque<std::uint64_t> queue_;
};

}  // namespace corvane::snapshot
