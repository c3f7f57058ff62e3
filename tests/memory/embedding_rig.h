#pragma once
// A real memory.db with the fake embedder behind the router seam, in-process, on a manual clock, and an
// io_context on the test thread that runs the memory's coroutines (their store work goes to the blocking
// pool meanwhile).
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

#include "base/clock.h"
#include "entries_fixture.h"
#include "testkit/fake_embedder.h"
#include "testkit/fake_router_calls.h"
#include "testkit/http_support.h"

namespace memory_test {

// Runs coroutines on an io_context of the test thread until they finish.
struct CoroDriver {
  asio::io_context io;

  void start(std::function<asio::awaitable<void>()> fn, bool* finished) {
    asio::co_spawn(
        io,
        [fn = std::move(fn), finished]() -> asio::awaitable<void> {
          co_await fn();
          *finished = true;
        },
        corvane::testkit::rethrow_into_test);
  }
  // Runs what is ready now (blocking-pool jobs may still be running elsewhere).
  void poll() {
    io.restart();
    io.poll();
  }
  void drive(const std::function<bool()>& done) {
    for (;;) {
      io.restart();
      const auto ran = io.poll();
      if (done()) return;
      if (!ran) std::this_thread::yield();
    }
  }
  template <class T>
  T run(std::function<asio::awaitable<T>()> fn) {
    std::optional<T> out;
    bool finished = false;
    start([&]() -> asio::awaitable<void> { out.emplace(co_await fn()); }, &finished);
    drive([&] { return finished; });
    return std::move(*out);
  }
};

class EmbeddingTest : public StoreTest {
 protected:
  std::shared_ptr<corvane::testkit::FakeEmbedder> embedder_ = std::make_shared<corvane::testkit::FakeEmbedder>();
  std::shared_ptr<corvane::ManualClock> clock_ = std::make_shared<corvane::ManualClock>(
      corvane::Clock::system_time(std::chrono::seconds(1'700'000'000)));
  std::shared_ptr<const corvane::testkit::FakeRouterCalls> calls_ =
      std::make_shared<corvane::testkit::FakeRouterCalls>(embedder_, clock_);
  CoroDriver driver_;
};

}  // namespace memory_test
