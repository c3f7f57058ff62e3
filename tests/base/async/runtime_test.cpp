#include "base/async/runtime.h"

#include <gtest/gtest.h>

#include <future>
#include <stdexcept>
#include <thread>

#include "async_testkit.h"
#include "base/async/channel.h"
#include "base/async/oneshot.h"
#include "parkable.h"

namespace corvane_runtime_test {

using corvane::async::AsyncError;
using corvane::async::Runtime;

TEST(RunBlocking, RunsOffTheStrandAndResumesOnIt) {
  Runtime rt({.worker_threads = 2});
  auto strand = rt.make_strand();
  std::promise<std::tuple<bool, bool, int>> seen;
  corvane::async::spawn(strand, "probe", [&seen, strand]() -> asio::awaitable<void> {
    auto caller = std::this_thread::get_id();
    bool ran_elsewhere = false;
    int v = co_await corvane::async::run_blocking([&] {
      ran_elsewhere = std::this_thread::get_id() != caller;
      return 42;
    });
    using Strand = asio::strand<asio::io_context::executor_type>;
    seen.set_value({ran_elsewhere, strand.target<Strand>()->running_in_this_thread(), v});
  });
  auto [elsewhere, on_strand, v] = seen.get_future().get();
  EXPECT_TRUE(elsewhere);
  EXPECT_TRUE(on_strand);
  EXPECT_EQ(v, 42);
}

TEST(RunBlocking, AnExceptionFromTheWorkIsRethrownInTheCaller) {
  Runtime rt;
  std::promise<std::string> caught;
  corvane::async::spawn(rt.executor(), "probe", [&caught]() -> asio::awaitable<void> {
    try {
      co_await corvane::async::run_blocking([]() -> int { throw std::runtime_error("disk gone"); });
      caught.set_value("nothing");
    } catch (const std::runtime_error& e) {
      caught.set_value(e.what());
    }
  });
  EXPECT_EQ(caught.get_future().get(), "disk gone");
}

TEST(SpawnDeathTest, AnEscapingExceptionIsLoggedAndAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        Runtime rt;
        corvane::async::spawn(rt.executor(), "doomed_task", []() -> asio::awaitable<void> {
          throw std::logic_error("invariant broken");
          co_return;
        });
        std::this_thread::sleep_for(std::chrono::seconds(30));
      },
      "doomed_task.*invariant broken");
}

// Shutting down with coroutines parked on primitives frees their frames (a leak would show as a
// canary still referenced, and under ASan as a leak report at exit).
TEST(Runtime, ShutdownFreesCoroutinesStillParked) {
  auto canary = std::make_shared<int>(0);
  auto [tx, rx] = corvane::async::channel<int>(1);
  auto [otx, orx] = corvane::async::oneshot<int>();
  std::promise<void> parked_all;
  {
    Runtime rt({.worker_threads = 2});
    ASSERT_TRUE(tx.try_send(0));
    std::atomic<int> started{0};
    for (int i = 0; i < 4; ++i) {
      corvane::async::spawn(rt.make_strand(), "sender", [canary, tx = tx, &started]() -> asio::awaitable<void> {
        ++started;
        co_await tx.send(1);  // parks forever: nobody receives
        ADD_FAILURE() << "resumed after shutdown";
      });
    }
    corvane::async::spawn(rt.executor(), "reply", [canary, orx = std::move(orx)]() mutable -> asio::awaitable<void> {
      co_await orx.receive();  // parks forever: the sender is kept
      ADD_FAILURE() << "resumed after shutdown";
    });
    while (started.load() < 4 || canary.use_count() < 6) std::this_thread::yield();
    rt.shutdown();
    EXPECT_EQ(canary.use_count(), 1);
  }
  EXPECT_EQ(canary.use_count(), 1);
  // The primitives outlive the runtime and still work for plain threads.
  EXPECT_EQ(*rx.try_receive(), 0);
  EXPECT_TRUE(otx.is_closed());
}

TEST(Runtime, ShutdownFreesCoroutinesParkedOnEveryPrimitive) {
  for (const auto& c : corvane_parkable::cases()) {
    SCOPED_TRACE(c.name);
    corvane_parkable::Parkable p;
    auto canary = std::make_shared<int>(0);
    std::atomic<bool> resumed{false};
    {
      Runtime rt({.worker_threads = 2});
      std::promise<void> started;
      corvane::async::spawn(rt.make_strand(), "parked", [&, canary]() -> asio::awaitable<void> {
        started.set_value();
        co_await c.wait(p);
        resumed = true;
      });
      started.get_future().wait();
      rt.shutdown();
      EXPECT_EQ(canary.use_count(), 1);
    }
    EXPECT_FALSE(resumed.load());
  }
}

TEST(Runtime, ShutdownWithBlockingWorkRunningAndQueuedFreesItsWaiters) {
  auto canary = std::make_shared<int>(0);
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<int> entered{0};
  {
    Runtime rt({.worker_threads = 1, .blocking_threads = 1});
    for (int i = 0; i < 3; ++i) {
      corvane::async::spawn(rt.executor(), "blocker", [canary, released, &entered]() -> asio::awaitable<void> {
        co_await corvane::async::run_blocking([&] {
          ++entered;
          released.wait();
        });
      });
    }
    while (entered.load() < 1) std::this_thread::yield();
    // Released while shutdown is under way (or just before: then more of the queue may run first).
    std::thread opener([&] {
      while (!rt.context().stopped()) std::this_thread::yield();
      release.set_value();
    });
    rt.shutdown();  // waits for the running job; what is still queued is dropped unrun
    opener.join();
  }
  EXPECT_GE(entered.load(), 1);
  EXPECT_EQ(canary.use_count(), 1);
}

}  // namespace corvane_runtime_test
