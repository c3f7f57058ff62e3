#pragma once
// FIFO async semaphore and mutex. Waiters are served strictly in arrival order (a large request at the
// head holds back smaller ones behind it), so nobody starves. A permit is an owning handle: it goes
// back when the permit is destroyed, including when the coroutine holding it is cancelled or destroyed.
//
//   corvane::async::Semaphore pool(256, clock);
//   auto permit = co_await pool.acquire_for(std::chrono::seconds(120));   // timed_out after 120 s
//   if (!permit) co_return ...;
//   ... // the permit returns at the end of the scope
#include <asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>

#include "base/async/error.h"
#include "base/clock.h"

namespace corvane::async {

namespace detail {
class SemaphoreCore;
}

class SemaphorePermit {
 public:
  SemaphorePermit() = default;
  SemaphorePermit(std::shared_ptr<detail::SemaphoreCore> core, std::size_t n) : core_(std::move(core)), n_(n) {}
  SemaphorePermit(SemaphorePermit&& o) noexcept : core_(std::move(o.core_)), n_(std::exchange(o.n_, 0)) {}
  SemaphorePermit& operator=(SemaphorePermit&& o) noexcept {
    if (this != &o) {
      release();
      core_ = std::move(o.core_);
      n_ = std::exchange(o.n_, 0);
    }
    return *this;
  }
  ~SemaphorePermit() { release(); }

  std::size_t count() const { return n_; }
  explicit operator bool() const { return n_ != 0; }
  // Gives the permits back now.
  void release();

 private:
  std::shared_ptr<detail::SemaphoreCore> core_;
  std::size_t n_ = 0;
};

class Semaphore {
 public:
  // `clock` times acquire_for.
  explicit Semaphore(std::size_t permits, std::shared_ptr<Clock> clock = Clock::system());
  // Closes: waiters get `closed`. Permits still held may be released later, harmlessly.
  ~Semaphore();
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  // Waits for `n` permits. Errors: `closed`, `cancelled` (nothing is held then).
  asio::awaitable<std::expected<SemaphorePermit, AsyncError>> acquire(std::size_t n = 1);
  // The same with a time limit: `timed_out` once the clock reaches now + `timeout`.
  asio::awaitable<std::expected<SemaphorePermit, AsyncError>> acquire_for(std::chrono::nanoseconds timeout,
                                                                          std::size_t n = 1);
  // Permits now, only if nobody waits and enough are free.
  std::optional<SemaphorePermit> try_acquire(std::size_t n = 1);

  void add_permits(std::size_t n);
  std::size_t available() const;
  std::size_t waiting() const;
  void close();

 private:
  std::shared_ptr<detail::SemaphoreCore> core_;
  std::shared_ptr<Clock> clock_;
};

// A FIFO async mutex: a semaphore of one permit whose guard unlocks on destruction.
class Mutex {
 public:
  explicit Mutex(std::shared_ptr<Clock> clock = Clock::system()) : sem_(1, std::move(clock)) {}
  using Guard = SemaphorePermit;

  asio::awaitable<std::expected<Guard, AsyncError>> lock() { return sem_.acquire(1); }
  asio::awaitable<std::expected<Guard, AsyncError>> lock_for(std::chrono::nanoseconds timeout) {
    return sem_.acquire_for(timeout, 1);
  }
  std::optional<Guard> try_lock() { return sem_.try_acquire(1); }
  bool is_locked() const { return sem_.available() == 0; }
  void close() { sem_.close(); }

 private:
  Semaphore sem_;
};

}  // namespace corvane::async
