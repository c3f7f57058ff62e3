#include "base/async/sleep.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <variant>

#include "async_testkit.h"
#include "parkable.h"

namespace corvane_deadline_test {

using namespace std::chrono_literals;
using corvane::ManualClock;
using corvane::async::AsyncError;
using corvane_async_testkit::settle;
using corvane_async_testkit::start;
using corvane_parkable::cases;
using corvane_parkable::Parkable;

TEST(Deadline, OrDeadlineReturnsForEveryPrimitive) {
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    Parkable p;
    std::optional<std::size_t> winner;
    std::string op_outcome = "not finished";
    start(io, [&]() -> asio::awaitable<void> {
      using namespace asio::experimental::awaitable_operators;
      auto op = [&]() -> asio::awaitable<void> { op_outcome = co_await c.wait(p); };
      auto r = co_await (op() || corvane::async::sleep_for(p.clock, 1s));
      winner = r.index();
    });
    settle(io);
    p.clock->advance(999ms);
    settle(io);
    EXPECT_FALSE(winner) << "ended before the deadline";
    p.clock->advance(1ms);
    settle(io);
    ASSERT_TRUE(winner) << "still waiting after the deadline";
    EXPECT_EQ(*winner, 1u);
    EXPECT_EQ(op_outcome, AsyncError{AsyncError::Kind::cancelled}.message());
  }
}

TEST(Deadline, WithTimeoutGivesTheResultOrTimedOut) {
  asio::io_context io;
  auto clock = std::make_shared<ManualClock>();
  auto [tx, rx] = corvane::async::oneshot<int>();
  std::optional<std::expected<int, AsyncError>> first, second;
  start(io, [&, rx = std::move(rx)]() mutable -> asio::awaitable<void> {
    first = co_await corvane::async::with_timeout<int>(clock, 5s, rx.receive());
    second = co_await corvane::async::with_timeout<int>(clock, 5s, rx.receive());
  });
  settle(io);
  clock->advance(5s);
  settle(io);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->error().kind, AsyncError::Kind::timed_out);
  ASSERT_TRUE(tx.send(8));
  settle(io);
  ASSERT_TRUE(second);
  EXPECT_EQ(**second, 8);
}

TEST(Sleep, ManualClockFiresAtItsTimeWithoutRealWaiting) {
  asio::io_context io;
  auto clock = std::make_shared<ManualClock>();
  std::vector<int> order;
  for (int ms : {30, 10, 20}) {
    start(io, [&, ms]() -> asio::awaitable<void> {
      auto r = co_await corvane::async::sleep_for(clock, std::chrono::milliseconds(ms));
      EXPECT_TRUE(r);
      order.push_back(ms);
    });
  }
  settle(io);
  clock->advance(10ms);
  settle(io);
  EXPECT_EQ(order, (std::vector<int>{10}));
  clock->advance(25ms);
  settle(io);
  EXPECT_EQ(order, (std::vector<int>{10, 20, 30}));
}

TEST(Sleep, SystemClockUsesARealTimerAndIsCancellable) {
  asio::io_context io;
  std::optional<std::expected<void, AsyncError>> done, cut;
  start(io, [&]() -> asio::awaitable<void> { done = co_await corvane::async::sleep_for(corvane::Clock::system(), 1ms); });
  auto s = start(io, [&]() -> asio::awaitable<void> { cut = co_await corvane::async::sleep_for(corvane::Clock::system(), 1h); });
  settle(io);
  s.cancel();
  io.restart();
  io.run();
  ASSERT_TRUE(done && cut);
  EXPECT_TRUE(*done);
  EXPECT_EQ(cut->error().kind, AsyncError::Kind::cancelled);
}

}  // namespace corvane_deadline_test
