// The broadcast channel the registry publishes its changes on: every receiver gets every value sent
// after it subscribed, a slow receiver is told how many it lost, and waits end on send, close and
// cancellation.
#include "base/async/broadcast.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "async_testkit.h"
#include "base/async/sleep.h"
#include "base/clock.h"

namespace corvane_broadcast_test {

using corvane::async::Broadcast;
using corvane::async::BroadcastError;
using corvane_async_testkit::settle;
using corvane_async_testkit::start;
using Got = std::optional<std::expected<int, BroadcastError>>;

TEST(Broadcast, EveryReceiverGetsEveryValueSentAfterItSubscribed) {
  Broadcast<int> b(4);
  EXPECT_EQ(b.send(1), 0u);  // nobody listens: nothing kept
  auto early = b.subscribe();
  EXPECT_EQ(b.send(2), 1u);
  auto late = b.subscribe();
  EXPECT_EQ(b.send(3), 2u);
  EXPECT_EQ(*early.try_receive(), 2);
  EXPECT_EQ(*early.try_receive(), 3);
  EXPECT_EQ(*late.try_receive(), 3);  // never sees 2, sent before it subscribed
  EXPECT_EQ(late.try_receive().error().kind, BroadcastError::Kind::empty);
}

TEST(Broadcast, AReceiverTooFarBehindIsToldHowManyItLostThenReadsTheOldestKept) {
  struct Case {
    int capacity;
    int sent;
    std::uint64_t missed;  // 0: no lag reported
  };
  const Case cases[] = {{256, 256, 0}, {256, 257, 1}, {256, 300, 44}, {1, 3, 2}, {4, 0, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "capacity " << c.capacity << ", sent " << c.sent);
    Broadcast<int> b(c.capacity);
    auto rx = b.subscribe();
    for (int i = 0; i < c.sent; ++i) b.send(i);
    int first = 0;
    if (c.missed > 0) {
      auto lag = rx.try_receive();
      ASSERT_FALSE(lag.has_value());
      EXPECT_EQ(lag.error(), (BroadcastError{BroadcastError::Kind::lagged, c.missed}));
      EXPECT_EQ(lag.error().message(), "receiver lagged behind and missed " + std::to_string(c.missed) + " values");
      first = static_cast<int>(c.missed);
    }
    for (int i = first; i < c.sent; ++i) ASSERT_EQ(*rx.try_receive(), i);
    EXPECT_EQ(rx.try_receive().error().kind, BroadcastError::Kind::empty);
  }
}

TEST(Broadcast, ReceiversDrainThenSeeClosedOnceTheLastSenderIsGone) {
  auto b = std::make_unique<Broadcast<int>>(8);
  auto rx = b->subscribe();
  auto copy = std::make_unique<Broadcast<int>>(*b);
  b->send(5);
  b.reset();
  EXPECT_EQ(*rx.try_receive(), 5);
  EXPECT_EQ(rx.try_receive().error().kind, BroadcastError::Kind::empty);  // a copy still sends
  copy.reset();
  EXPECT_EQ(rx.try_receive().error().kind, BroadcastError::Kind::closed);
}

struct Waiting {
  asio::io_context io;
  Broadcast<int> b{8};
  corvane::async::BroadcastReceiver<int> rx = b.subscribe();
  std::shared_ptr<Got> got = std::make_shared<Got>();
  corvane_async_testkit::Started coro;
  Waiting() {
    coro = start(io, [this]() -> asio::awaitable<void> { *got = co_await rx.receive(); });
    settle(io);
  }
};

TEST(Broadcast, AParkedWaitEndsOnSendOnCloseAndOnCancellation) {
  {
    Waiting w;
    EXPECT_FALSE(w.got->has_value());
    w.b.send(9);
    settle(w.io);
    ASSERT_TRUE(w.got->has_value());
    EXPECT_EQ(**w.got, 9);
  }
  {
    Waiting w;
    { auto gone = std::move(w.b); }
    settle(w.io);
    ASSERT_TRUE(w.got->has_value());
    EXPECT_EQ((*w.got)->error().kind, BroadcastError::Kind::closed);
  }
  {
    Waiting w;
    w.coro.cancel();
    settle(w.io);
    ASSERT_TRUE(w.got->has_value());
    EXPECT_EQ((*w.got)->error().kind, BroadcastError::Kind::cancelled);
    w.b.send(4);  // nothing was taken by the cancelled wait
    EXPECT_EQ(*w.rx.try_receive(), 4);
  }
}

TEST(Broadcast, AWaitRacedAgainstADeadlineReturnsWhenTheDeadlinePasses) {
  asio::io_context io;
  auto clock = std::make_shared<corvane::ManualClock>();
  Broadcast<int> b(4);
  auto rx = b.subscribe();
  auto expired = std::make_shared<std::optional<bool>>();
  auto got = std::make_shared<Got>();
  start(io, [&rx, clock, expired, got]() -> asio::awaitable<void> {
    auto wait = [](corvane::async::BroadcastReceiver<int>* r, std::shared_ptr<Got> out) -> asio::awaitable<void> {
      *out = co_await r->receive();
    };
    auto op = wait(&rx, got);
    *expired = co_await corvane::async::detail::race_deadline(std::move(op), clock,
                                                               clock->now_steady() + std::chrono::seconds(5));
  });
  settle(io);
  EXPECT_FALSE(expired->has_value());
  clock->advance(std::chrono::seconds(5));
  settle(io);
  ASSERT_TRUE(expired->has_value());
  EXPECT_TRUE(**expired);
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ((*got)->error().kind, BroadcastError::Kind::cancelled);
}

TEST(Broadcast, DroppingTheContextFreesAParkedWait) {
  Broadcast<int> b(4);
  auto rx = b.subscribe();
  auto got = std::make_shared<Got>();
  {
    asio::io_context io;
    start(io, [&rx, got]() -> asio::awaitable<void> { *got = co_await rx.receive(); });
    settle(io);
  }  // the parked wait is destroyed with its context, never resumed
  EXPECT_FALSE(got->has_value());
  EXPECT_EQ(b.send(1), 1u);  // and a later send finds no stale waiter to complete
  EXPECT_EQ(*rx.try_receive(), 1);
}

// Threads send while coroutines on another thread receive: each receiver sees each sender's values in
// order, and what it saw plus what it was told it missed adds up to everything sent.
TEST(Broadcast, StressSendersAndReceiversOnManyThreads) {
  constexpr int kSenders = 4;
  constexpr int kEach = 3000;
  constexpr int kReceivers = 3;
  asio::io_context io;
  auto b = std::make_unique<Broadcast<int>>(64);
  struct Tally {
    std::uint64_t seen = 0, missed = 0;
    std::vector<int> last = std::vector<int>(kSenders, -1);
    bool in_order = true;
  };
  std::vector<Tally> tallies(kReceivers);
  for (int r = 0; r < kReceivers; ++r) {
    start(io, [rx = b->subscribe(), t = &tallies[r]]() mutable -> asio::awaitable<void> {
      for (;;) {
        auto v = co_await rx.receive();
        if (!v) {
          if (v.error().kind == BroadcastError::Kind::lagged) {
            t->missed += v.error().missed;
            continue;
          }
          co_return;
        }
        ++t->seen;
        int s = *v / kEach;
        if (*v <= t->last[s]) t->in_order = false;
        t->last[s] = *v;
      }
    });
  }
  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; ++s)
    senders.emplace_back([b = Broadcast<int>(*b), s] {
      for (int i = 0; i < kEach; ++i) b.send(s * kEach + i);
    });
  std::thread runner([&] { io.run(); });
  for (auto& t : senders) t.join();
  b.reset();
  runner.join();
  for (const Tally& t : tallies) {
    EXPECT_TRUE(t.in_order);
    EXPECT_EQ(t.seen + t.missed, static_cast<std::uint64_t>(kSenders * kEach));
  }
}

}  // namespace corvane_broadcast_test
