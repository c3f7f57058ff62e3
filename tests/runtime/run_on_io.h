#pragma once
// Running an awaitable to completion on a test's own io_context: the registry and the logs finish work on
// their own threads, so the context is polled in short waits until the result is in (the CTest time-out is
// the only bound).
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include <chrono>
#include <exception>
#include <optional>
#include <utility>

namespace corvane::runtime::testing {

template <class T>
T run_on(asio::io_context& io, asio::awaitable<T> op) {
  std::optional<T> out;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { out.emplace(co_await std::move(op)); },
                 [](std::exception_ptr ep) {
                   if (ep) std::rethrow_exception(ep);
                 });
  while (!out) {
    io.restart();
    io.run_one_for(std::chrono::milliseconds(20));
  }
  return std::move(*out);
}

inline void run_void_on(asio::io_context& io, asio::awaitable<void> op) {
  bool done = false;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    co_await std::move(op);
    done = true;
  }, [](std::exception_ptr ep) {
    if (ep) std::rethrow_exception(ep);
  });
  while (!done) {
    io.restart();
    io.run_one_for(std::chrono::milliseconds(20));
  }
}

}  // namespace corvane::runtime::testing
