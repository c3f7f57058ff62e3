#pragma once
// Notify: wake one waiting coroutine (first come, first served) or all of them. A notify_one with
// nobody waiting is kept (at most one) for the next wait, so a wake-up between "check" and "wait" is
// never lost.
//
//   for (;;) { if (auto job = queue.take()) run(*job); else co_await wake.wait(); }
#include <asio/awaitable.hpp>

#include <expected>
#include <memory>

#include "base/async/error.h"

namespace corvane::async {

namespace detail {
class NotifyCore;
}

class Notify {
 public:
  Notify();
  // Closes: waiters get `closed`.
  ~Notify();
  Notify(const Notify&) = delete;
  Notify& operator=(const Notify&) = delete;

  // Wakes the oldest waiter, or stores one permit if none waits. Any thread.
  void notify_one();
  // Wakes every current waiter; stores nothing. Any thread.
  void notify_all();
  // Wakes every waiter with `closed`; later waits return `closed` at once.
  void close();

  // Errors: `closed`, `cancelled`.
  asio::awaitable<std::expected<void, AsyncError>> wait();

 private:
  std::shared_ptr<detail::NotifyCore> core_;
};

}  // namespace corvane::async
