#pragma once
// Helpers shared by the async kit's tests: drive an io_context from the test thread, start coroutines
// with a cancellation signal attached, and record results.
#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <exception>
#include <functional>
#include <memory>
#include <optional>

namespace corvane_async_testkit {

// A coroutine started with its own cancellation signal (kept alive by the coroutine until it ends);
// `done` is set when it finishes.
struct Started {
  std::shared_ptr<asio::cancellation_signal> signal = std::make_shared<asio::cancellation_signal>();
  std::shared_ptr<bool> done = std::make_shared<bool>(false);
  void cancel(asio::cancellation_type t = asio::cancellation_type::terminal) { signal->emit(t); }
};

// Starts `fn()` on `ex`; an exception escaping it fails the test.
template <class F>
Started start(const asio::any_io_executor& ex, F fn) {
  Started s;
  asio::co_spawn(ex, std::move(fn),
                 asio::bind_cancellation_slot(s.signal->slot(), [done = s.done, keep = s.signal](std::exception_ptr ep) {
                   if (ep) {
                     try {
                       std::rethrow_exception(ep);
                     } catch (const std::exception& e) {
                       ADD_FAILURE() << "coroutine threw: " << e.what();
                     }
                   }
                   *done = true;
                 }));
  return s;
}

template <class F>
Started start(asio::io_context& io, F fn) {
  return start(asio::any_io_executor(io.get_executor()), std::move(fn));
}

// Runs handlers until none is ready (the test thread plays the io thread).
inline void settle(asio::io_context& io) {
  io.restart();
  io.poll();
}

}  // namespace corvane_async_testkit
