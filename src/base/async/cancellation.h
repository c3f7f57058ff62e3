#pragma once
// Cancellation token: a shared flag that, once set, stays set, wakes everything waiting on it, and
// cancels the tasks spawned under it. Copies share the flag.
// A blocking child-process run takes platform::CancelToken instead: it waits in poll() on a descriptor,
// off any executor; code that holds this token and starts such a run cancels both.
//
//   CancellationToken stop;
//   corvane::async::spawn(strand, "turn_loop", [...]() -> asio::awaitable<void> {...}, stop);
//   ...
//   stop.cancel();   // any thread: the task's current wait ends with `cancelled`
#include <asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <string>

#include "base/async/error.h"
#include "base/async/runtime.h"

namespace corvane::async {

namespace detail {
class CancelCore;
}

class CancellationToken {
 public:
  CancellationToken();

  // Sets the flag (idempotent) and wakes every waiter and spawned task. Any thread.
  void cancel() const;
  bool is_cancelled() const;

  // A new token that is cancelled when this one is (at once if it already is); cancelling the child
  // leaves this token alone. The parent keeps no trace of a child once every copy of the child is gone.
  CancellationToken child() const;

  // Completes once the token is cancelled (at once if it is). Error: `cancelled` when this wait itself
  // is cancelled.
  asio::awaitable<std::expected<void, AsyncError>> cancelled() const;

 private:
  friend void spawn(const asio::any_io_executor&, std::string, TaskFn, const CancellationToken&);
  explicit CancellationToken(std::shared_ptr<detail::CancelCore> core) : core_(std::move(core)) {}
  std::shared_ptr<detail::CancelCore> core_;
};

// spawn() whose task receives a terminal cancellation (delivered on its own executor) when `token` is
// cancelled; a token cancelled already cancels the task before its first wait.
void spawn(const asio::any_io_executor& ex, std::string name, TaskFn fn, const CancellationToken& token);

}  // namespace corvane::async
