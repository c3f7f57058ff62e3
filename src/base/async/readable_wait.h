#pragma once
// Waiting on the runtime's reactor for a descriptor to become readable, so that a coroutine can read a
// child's pipe without holding a blocking thread. The descriptor stays the caller's; it is registered
// with the reactor once, for the life of the wait object, and read by the caller (set it non-blocking).
//
//   async::ReadableWait readable(ex, pipe.get());
//   for (;;) {
//     const ssize_t n = ::read(pipe.get(), buf, sizeof buf);
//     if (n < 0 && errno == EAGAIN) {
//       if (!co_await readable.ready()) break;        // cancelled, or the descriptor cannot be watched
//       continue;
//     }
//     ...
//   }
#include <asio/awaitable.hpp>

#include <expected>
#include <memory>

#include "base/async/error.h"

namespace corvane::async {

class ReadableWait {
 public:
  // `fd` must stay open while this object lives; it is never closed here.
  ReadableWait(const asio::any_io_executor& ex, int fd);
  // Gives the descriptor back to its owner: a wait still parked ends with `cancelled`.
  ~ReadableWait();
  ReadableWait(const ReadableWait&) = delete;
  ReadableWait& operator=(const ReadableWait&) = delete;

  // Completes once the descriptor is readable, at its end or in error (the next read says which).
  // Errors: `cancelled` when this wait is cancelled; `closed` when the descriptor cannot be watched by
  // the reactor (a regular file, a closed descriptor), so nothing will ever be reported for it.
  // One wait at a time.
  asio::awaitable<std::expected<void, AsyncError>> ready();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvane::async
