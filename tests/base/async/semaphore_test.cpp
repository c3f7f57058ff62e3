#include "base/async/semaphore.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "async_testkit.h"
#include "base/async/notify.h"
#include "base/async/sleep.h"

namespace corvane_semaphore_test {

using namespace std::chrono_literals;
using corvane::ManualClock;
using corvane::async::AsyncError;
using corvane::async::SemaphorePermit;
using corvane_async_testkit::settle;
using corvane_async_testkit::start;
using Got = std::optional<std::expected<SemaphorePermit, AsyncError>>;

struct Pool {
  asio::io_context io;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  corvane::async::Semaphore sem;
  explicit Pool(std::size_t permits) : sem(permits, clock) {}

  // Starts an acquire of `n` that records the order of grants in `order` and keeps the permit in `*got`.
  corvane_async_testkit::Started acquire(std::size_t n, int tag, std::vector<int>& order, std::shared_ptr<Got> got) {
    auto s = start(io, [this, n, tag, &order, got]() -> asio::awaitable<void> {
      *got = co_await sem.acquire(n);
      if (got->has_value() && got->value()) order.push_back(tag);
    });
    settle(io);
    return s;
  }
};

TEST(Semaphore, WaitersAreServedInArrivalOrderEvenWhenALaterOneWouldFit) {
  Pool p(3);
  auto first = p.sem.try_acquire(3);
  ASSERT_TRUE(first);
  std::vector<int> order;
  std::vector<std::shared_ptr<Got>> got;
  for (auto [n, tag] : std::vector<std::pair<std::size_t, int>>{{2, 1}, {1, 2}, {2, 3}, {1, 4}}) {
    got.push_back(std::make_shared<Got>());
    p.acquire(n, tag, order, got.back());
  }
  first->release();
  settle(p.io);
  // 3 free: tag 1 takes 2, tag 2 takes 1; tag 3 (2) must wait and hold back tag 4 (1).
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  EXPECT_EQ(p.sem.available(), 0u);
  got[0]->reset();  // tag 1 gives back 2: tag 3 fits, then tag 4 does not (0 left)
  settle(p.io);
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
  got[1]->reset();
  settle(p.io);
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4}));
  EXPECT_FALSE(p.sem.try_acquire());
}

TEST(Semaphore, CancellingTheHeadLetsSmallerRequestsBehindItThrough) {
  Pool p(1);
  std::vector<int> order;
  auto big = std::make_shared<Got>(), small = std::make_shared<Got>();
  auto s = p.acquire(2, 1, order, big);
  p.acquire(1, 2, order, small);
  EXPECT_TRUE(order.empty());
  s.cancel();
  settle(p.io);
  EXPECT_EQ((*big)->error().kind, AsyncError::Kind::cancelled);
  EXPECT_EQ(order, (std::vector<int>{2}));
}

TEST(Semaphore, APermitGrantedToACancelledHolderGoesBack) {
  Pool p(0);
  std::optional<std::size_t> winner;
  start(p.io, [&]() -> asio::awaitable<void> {
    using namespace asio::experimental::awaitable_operators;
    auto r = co_await (p.sem.acquire() || corvane::async::sleep_for(p.clock, 1s));
    winner = r.index();
  });
  settle(p.io);
  // The deadline completes first; then, before the waiter can see its cancellation, a permit is handed
  // to it. The losing branch's permit must come back rather than leak.
  p.clock->advance(1s);
  p.sem.add_permits(1);
  settle(p.io);
  ASSERT_TRUE(winner);
  EXPECT_EQ(*winner, 1u);
  EXPECT_EQ(p.sem.available(), 1u);
}

TEST(Semaphore, AHolderCancelledWhileHoldingReleasesItsPermit) {
  Pool p(1);
  corvane::async::Notify never;
  auto holder = start(p.io, [&]() -> asio::awaitable<void> {
    auto permit = co_await p.sem.acquire();
    EXPECT_TRUE(permit);
    co_await never.wait();  // cancelled here, permit still held
  });
  std::vector<int> order;
  auto next = std::make_shared<Got>();
  p.acquire(1, 7, order, next);
  EXPECT_TRUE(order.empty());
  holder.cancel();
  settle(p.io);
  EXPECT_EQ(order, (std::vector<int>{7}));
}

TEST(Semaphore, TimedAcquireTimesOutExactlyAtItsDeadline) {
  Pool p(0);
  Got got;
  start(p.io, [&]() -> asio::awaitable<void> { got = co_await p.sem.acquire_for(5s); });
  settle(p.io);
  p.clock->advance(5s - 1ns);
  settle(p.io);
  EXPECT_FALSE(got) << "timed out before its deadline";
  p.clock->advance(1ns);
  settle(p.io);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->error().kind, AsyncError::Kind::timed_out);
  EXPECT_EQ(p.sem.waiting(), 0u);
  p.sem.add_permits(1);
  EXPECT_EQ(p.sem.available(), 1u) << "the timed-out waiter must not take a later permit";
}

TEST(Semaphore, TimedAcquireGetsAPermitReleasedBeforeTheDeadline) {
  Pool p(0);
  Got got;
  start(p.io, [&]() -> asio::awaitable<void> { got = co_await p.sem.acquire_for(5s); });
  settle(p.io);
  p.clock->advance(4s);
  p.sem.add_permits(1);
  settle(p.io);
  ASSERT_TRUE(got);
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ(got->value().count(), 1u);
  p.clock->advance(1s);  // the deadline passing later changes nothing
  settle(p.io);
  EXPECT_TRUE(got->has_value());
}

TEST(Semaphore, CloseFailsWaitersAndLaterAcquires) {
  Pool p(0);
  std::vector<int> order;
  auto got = std::make_shared<Got>();
  p.acquire(1, 1, order, got);
  p.sem.close();
  settle(p.io);
  EXPECT_EQ((*got)->error().kind, AsyncError::Kind::closed);
  Got later;
  start(p.io, [&]() -> asio::awaitable<void> { later = co_await p.sem.acquire(); });
  settle(p.io);
  EXPECT_EQ(later->error().kind, AsyncError::Kind::closed);
}

TEST(Mutex, StressNoLostWakeUpAndMutualExclusion) {
  asio::io_context io(4);
  corvane::async::Mutex mutex;
  constexpr int kTasks = 200;
  constexpr int kRounds = 50;
  int counter = 0;  // guarded by `mutex` only
  std::atomic<int> inside{0}, overlap{0};
  for (int t = 0; t < kTasks; ++t) {
    start(asio::make_strand(io), [&]() -> asio::awaitable<void> {
      for (int i = 0; i < kRounds; ++i) {
        auto guard = co_await mutex.lock();
        EXPECT_TRUE(guard);
        if (inside.fetch_add(1) != 0) ++overlap;
        ++counter;
        inside.fetch_sub(1);
      }
    });
  }
  std::vector<std::thread> workers;
  for (int i = 0; i < 4; ++i) workers.emplace_back([&] { io.run(); });
  for (auto& w : workers) w.join();
  EXPECT_EQ(counter, kTasks * kRounds);
  EXPECT_EQ(overlap.load(), 0);
  EXPECT_FALSE(mutex.is_locked());
}

TEST(Semaphore, PermitFromAForeignThreadWakesTheWaiterOnItsOwnThread) {
  asio::io_context io;
  corvane::async::Semaphore sem(0);
  const auto io_thread = std::this_thread::get_id();
  bool resumed_on_io_thread = false;
  start(io, [&]() -> asio::awaitable<void> {
    auto p = co_await sem.acquire();
    EXPECT_TRUE(p);
    resumed_on_io_thread = std::this_thread::get_id() == io_thread;
  });
  std::thread releaser([&] {
    while (sem.waiting() == 0) std::this_thread::yield();
    sem.add_permits(1);
  });
  io.run();  // the parked waiter keeps the context running until the foreign thread wakes it
  releaser.join();
  EXPECT_TRUE(resumed_on_io_thread);
}

}  // namespace corvane_semaphore_test
