#include "base/async/sleep.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <variant>

#include "async_testkit.h"
#include "base/async/cancellation.h"
#include "base/async/channel.h"
#include "base/async/notify.h"
#include "base/async/oneshot.h"
#include "base/async/semaphore.h"
#include "base/async/single_flight.h"
#include "base/async/watch.h"

namespace corvane_deadline_test {

using namespace std::chrono_literals;
using corvane::ManualClock;
using corvane::async::AsyncError;
using corvane_async_testkit::settle;
using corvane_async_testkit::start;

// Everything a waiting operation can park on, each arranged so that the wait cannot end by itself.
struct Parkable {
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::pair<corvane::async::Sender<int>, corvane::async::Receiver<int>> ch = corvane::async::channel<int>(1);
  std::pair<corvane::async::OneshotSender<int>, corvane::async::OneshotReceiver<int>> reply =
      corvane::async::oneshot<int>();
  std::pair<corvane::async::WatchSender<int>, corvane::async::WatchReceiver<int>> cell = corvane::async::watch<int>(0);
  corvane::async::Notify notify;
  corvane::async::Mutex mutex{clock};
  std::optional<corvane::async::Mutex::Guard> held;
  corvane::async::Semaphore empty_pool{0, clock};
  corvane::async::CancellationToken token;
  corvane::async::SingleFlight<int> flight;
  corvane::async::Notify fetch_gate;  // holds the single-flight fetch until the test ends

  Parkable() {
    EXPECT_TRUE(ch.first.try_send(0));
    held = mutex.try_lock();
  }
  ~Parkable() { fetch_gate.notify_one(); }
};

struct Case {
  std::string name;
  // Parks on one primitive and returns the kind of error the wait ended with ("ok" if none).
  std::function<asio::awaitable<std::string>(Parkable&)> wait;
};

template <class R>
std::string outcome(const R& r) {
  return r ? std::string("ok") : r.error().message();
}

std::vector<Case> cases() {
  return {
      {"channel send", [](Parkable& p) -> asio::awaitable<std::string> { co_return outcome(co_await p.ch.first.send(1)); }},
      {"oneshot receive",
       [](Parkable& p) -> asio::awaitable<std::string> { co_return outcome(co_await p.reply.second.receive()); }},
      {"watch changed",
       [](Parkable& p) -> asio::awaitable<std::string> { co_return outcome(co_await p.cell.second.changed()); }},
      {"notify wait", [](Parkable& p) -> asio::awaitable<std::string> { co_return outcome(co_await p.notify.wait()); }},
      {"mutex lock", [](Parkable& p) -> asio::awaitable<std::string> { co_return outcome(co_await p.mutex.lock()); }},
      {"semaphore acquire",
       [](Parkable& p) -> asio::awaitable<std::string> { co_return outcome(co_await p.empty_pool.acquire()); }},
      {"token cancelled",
       [](Parkable& p) -> asio::awaitable<std::string> { co_return outcome(co_await p.token.cancelled()); }},
      {"single flight",
       [](Parkable& p) -> asio::awaitable<std::string> {
         auto* gate = &p.fetch_gate;
         corvane::async::SingleFlight<int>::Fetch fetch = [gate]() -> asio::awaitable<int> {
           co_await gate->wait();
           co_return 1;
         };
         co_return outcome(co_await p.flight.run("k", std::move(fetch)));
       }},
      {"longer sleep",
       [](Parkable& p) -> asio::awaitable<std::string> {
         co_return outcome(co_await corvane::async::sleep_for(p.clock, 10s));
       }},
  };
}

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
