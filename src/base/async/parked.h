#pragma once
// Awaiting a callback API: the coroutine parks until a callback (from any thread) delivers its result.
//
//   net::Chunk chunk = co_await async::await_callback<net::Chunk>([ex](async::Completion<net::Chunk> done) {
//     ex->next_chunk([done](net::Chunk c) { done.complete(std::move(c)); });
//     done.on_cancel([ex] { ex->cancel(); });   // the API then completes with its own "cancelled"
//   });
//
// The parked await is registered with the io_context of the coroutine's executor: if that context is
// destroyed (or shut down) while the await is parked, the await is dropped there (its coroutine frame
// freed, its cancel hook run) and a later complete() does nothing, so the callback never completes into
// freed memory. While parked, the await counts as outstanding work of its context.
// Completion runs on the coroutine's own executor, never inline on the callback's thread.
#include <asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "base/async/node.h"

namespace corvane::async {

namespace detail {
class ParkedCore;
// False (and `value` dropped) when the await already completed or was dropped.
bool parked_complete(ParkedCore& core, NodePtr value);
void parked_on_cancel(ParkedCore& core, std::move_only_function<void()> hook);
asio::awaitable<NodePtr> park(std::move_only_function<void(std::shared_ptr<ParkedCore>)> start);
}  // namespace detail

// The callback side's end of one parked await. Copies share it; every method is safe from any thread.
template <class T>
class Completion {
 public:
  // Delivers the result: the coroutine resumes with it on its own executor. Only the first call counts;
  // false (the value dropped) when the await completed already or was dropped with its io_context.
  bool complete(T value) const { return detail::parked_complete(*core_, detail::box(std::move(value))); }

  // `hook` runs once, on the thread that cancels, when the coroutine's cancellation slot fires or its
  // io_context drops the await, and at once when that happened already. It never runs after complete().
  // It should make the operation complete (typically with its own "cancelled" result): a cancelled
  // await still waits for complete() unless its context dropped it. One hook per await; a second
  // replaces the first.
  void on_cancel(std::move_only_function<void()> hook) const { detail::parked_on_cancel(*core_, std::move(hook)); }

  explicit Completion(std::shared_ptr<detail::ParkedCore> core) : core_(std::move(core)) {}

 private:
  std::shared_ptr<detail::ParkedCore> core_;
};

// Parks the calling coroutine. `start` is called once, inside the await, with the completion that the
// callback API must eventually complete (or that the io_context drops).
template <class T>
asio::awaitable<T> await_callback(std::move_only_function<void(Completion<T>)> start) {
  std::move_only_function<void(std::shared_ptr<detail::ParkedCore>)> erased =
      [start = std::move(start)](std::shared_ptr<detail::ParkedCore> core) mutable {
        start(Completion<T>(std::move(core)));
      };
  // Awaited as a named local: g++ 12 mishandles temporaries built inside a co_await expression.
  auto parked = detail::park(std::move(erased));
  detail::NodePtr node = co_await std::move(parked);
  co_return detail::unbox<T>(node);
}

}  // namespace corvane::async
