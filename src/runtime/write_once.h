#pragma once
// A write-once cell: empty until the first set(), which is kept; later sets are ignored and their values
// dropped. Readers see either nothing or the final value, without taking a lock.
#include <atomic>
#include <mutex>
#include <optional>
#include <utility>

namespace corvane::runtime {

template <class T>
class WriteOnce {
 public:
  WriteOnce() = default;
  WriteOnce(const WriteOnce&) = delete;
  WriteOnce& operator=(const WriteOnce&) = delete;

  // True when this call filled the cell.
  bool set(T value) {
    std::lock_guard lk(mu_);
    if (ready_.load(std::memory_order_relaxed)) return false;
    value_.emplace(std::move(value));
    ready_.store(true, std::memory_order_release);
    return true;
  }

  // The value, or null while the cell is empty. The pointer stays valid for the cell's life.
  const T* get() const { return ready_.load(std::memory_order_acquire) ? &*value_ : nullptr; }
  bool filled() const { return ready_.load(std::memory_order_acquire); }

 private:
  std::mutex mu_;
  std::atomic<bool> ready_{false};
  std::optional<T> value_;
};

}  // namespace corvane::runtime
