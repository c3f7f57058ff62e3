#include "base/async/channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "async_testkit.h"
#include "base/async/oneshot.h"

namespace corvane_channel_test {

using corvane::async::AsyncError;
using corvane_async_testkit::settle;
using corvane_async_testkit::start;
using Result = std::optional<std::expected<void, AsyncError>>;

// Parks `n` senders (values 1..n) on a channel of capacity 1 that already holds 0.
struct FullChannel {
  asio::io_context io;
  std::pair<corvane::async::Sender<int>, corvane::async::Receiver<int>> ch = corvane::async::channel<int>(1);
  std::vector<std::shared_ptr<Result>> results;
  std::vector<corvane_async_testkit::Started> coros;

  explicit FullChannel(int n) {
    EXPECT_TRUE(ch.first.try_send(0));
    for (int i = 1; i <= n; ++i) {
      auto r = std::make_shared<Result>();
      results.push_back(r);
      coros.push_back(start(io, [tx = ch.first, r, i]() -> asio::awaitable<void> { *r = co_await tx.send(i); }));
    }
    settle(io);
  }
};

TEST(Channel, WaitingSendersAreServedInArrivalOrder) {
  FullChannel f(5);
  for (auto& r : f.results) EXPECT_FALSE(r->has_value());
  std::vector<int> got;
  while (auto v = f.ch.second.try_receive()) {
    got.push_back(*v);
    settle(f.io);
  }
  EXPECT_EQ(got, (std::vector<int>{0, 1, 2, 3, 4, 5}));
  for (auto& r : f.results) ASSERT_TRUE(r->has_value() && r->value().has_value());
}

TEST(Channel, TrySendDoesNotOvertakeWaitingSenders) {
  FullChannel f(1);
  // A slot frees up only when received; a try_send must not jump the queue of parked senders.
  EXPECT_EQ(f.ch.first.try_send(9).error().kind, AsyncError::Kind::full);
  EXPECT_EQ(*f.ch.second.try_receive(), 0);
  EXPECT_EQ(f.ch.first.try_send(9).error().kind, AsyncError::Kind::full);  // sender 1 took the slot
  EXPECT_EQ(*f.ch.second.try_receive(), 1);
  EXPECT_EQ(f.ch.second.try_receive().error().kind, AsyncError::Kind::empty);
}

TEST(Channel, CancelledWhileWaitingQueuesNothing) {
  FullChannel f(3);
  f.coros[1].cancel();  // value 2
  settle(f.io);
  ASSERT_TRUE(f.results[1]->has_value());
  EXPECT_EQ(f.results[1]->value().error().kind, AsyncError::Kind::cancelled);
  std::vector<int> got;
  while (auto v = f.ch.second.try_receive()) got.push_back(*v);
  EXPECT_EQ(got, (std::vector<int>{0, 1, 3}));
  settle(f.io);
  EXPECT_TRUE(f.results[0]->value().has_value());
  EXPECT_TRUE(f.results[2]->value().has_value());
}

TEST(Channel, CancelledAfterTheValueWasQueuedReportsSuccess) {
  FullChannel f(1);
  // The receive moves the waiting value into the queue; the cancellation arrives before the sender
  // resumes. The value is in the queue, so the send must say so (a retry would duplicate it).
  EXPECT_EQ(*f.ch.second.try_receive(), 0);
  f.coros[0].cancel();
  settle(f.io);
  ASSERT_TRUE(f.results[0]->has_value());
  EXPECT_TRUE(f.results[0]->value().has_value());
  EXPECT_EQ(*f.ch.second.try_receive(), 1);
  EXPECT_EQ(f.ch.second.try_receive().error().kind, AsyncError::Kind::empty);
}

TEST(Channel, SendFromAnAlreadyCancelledCoroutineReturnsAtOnce) {
  FullChannel f(0);
  auto [otx, orx] = corvane::async::oneshot<int>();
  auto first = std::make_shared<std::optional<std::expected<int, AsyncError>>>();
  auto r = std::make_shared<Result>();
  auto s = start(f.io, [tx = f.ch.first, rx = std::move(orx), first, r]() mutable -> asio::awaitable<void> {
    co_await asio::this_coro::throw_if_cancelled(false);
    *first = co_await rx.receive();
    *r = co_await tx.send(7);  // must neither park nor queue
  });
  settle(f.io);
  s.cancel();
  settle(f.io);
  ASSERT_TRUE(*s.done);
  EXPECT_EQ((*first)->error().kind, AsyncError::Kind::cancelled);
  EXPECT_EQ((*r)->error().kind, AsyncError::Kind::cancelled);
  EXPECT_EQ(*f.ch.second.try_receive(), 0);
  EXPECT_EQ(f.ch.second.try_receive().error().kind, AsyncError::Kind::empty);
}

TEST(Channel, ClosingWakesWaitingSenders) {
  FullChannel f(2);
  f.ch.second.close();
  settle(f.io);
  for (auto& r : f.results) EXPECT_EQ((*r)->error().kind, AsyncError::Kind::closed);
  // What was queued before the close can still be received.
  EXPECT_EQ(*f.ch.second.try_receive(), 0);
  EXPECT_EQ(f.ch.second.try_receive().error().kind, AsyncError::Kind::closed);
  EXPECT_EQ(f.ch.first.try_send(1).error().kind, AsyncError::Kind::closed);
}

TEST(Channel, DroppingTheReceiverWakesWaitingSenders) {
  FullChannel f(1);
  { auto gone = std::move(f.ch.second); }
  settle(f.io);
  EXPECT_EQ((*f.results[0])->error().kind, AsyncError::Kind::closed);
}

TEST(Channel, BlockedReceiverEndsWhenTheLastSenderGoesAfterDraining) {
  auto [tx, rx] = corvane::async::channel<std::string>(4);
  std::vector<std::string> got;
  std::optional<AsyncError> end;
  std::thread receiver([&, rx = std::move(rx)]() mutable {
    for (;;) {
      auto v = rx.receive();
      if (!v) {
        end = v.error();
        return;
      }
      got.push_back(*v);
    }
  });
  auto tx2 = tx;
  ASSERT_TRUE(tx.try_send("a"));
  ASSERT_TRUE(tx2.try_send("b"));
  { auto gone = std::move(tx); }
  { auto gone = std::move(tx2); }
  receiver.join();
  EXPECT_EQ(got, (std::vector<std::string>{"a", "b"}));
  ASSERT_TRUE(end);
  EXPECT_EQ(end->kind, AsyncError::Kind::closed);
}

TEST(Channel, ForeignReceiverThreadResumesSendersOnTheirOwnThread) {
  asio::io_context io;
  auto [tx, rx] = corvane::async::channel<int>(1);
  constexpr int kSenders = 8;
  std::atomic<int> resumed_elsewhere{0};
  std::atomic<int> ok{0};
  const auto io_thread = std::this_thread::get_id();
  for (int i = 0; i < kSenders; ++i) {
    start(io, [tx = tx, i, &resumed_elsewhere, &ok, io_thread]() -> asio::awaitable<void> {
      auto r = co_await tx.send(i);
      if (std::this_thread::get_id() != io_thread) ++resumed_elsewhere;
      if (r) ++ok;
    });
  }
  { auto gone = std::move(tx); }
  std::vector<int> got;
  std::thread receiver([&, rx = std::move(rx)]() mutable {
    while (auto v = rx.receive()) got.push_back(*v);
  });
  io.run();  // parked senders keep the context busy until the foreign thread has woken them all
  receiver.join();
  EXPECT_EQ(ok.load(), kSenders);
  EXPECT_EQ(resumed_elsewhere.load(), 0);
  EXPECT_EQ(got.size(), static_cast<std::size_t>(kSenders));
}

TEST(Channel, StressManySendersOneBlockingReceiverLosesNothing) {
  asio::io_context io(4);
  auto [tx, rx] = corvane::async::channel<std::uint64_t>(4);
  constexpr int kSenders = 64;
  constexpr int kEach = 500;
  for (int s = 0; s < kSenders; ++s) {
    start(asio::make_strand(io), [tx = tx, s]() -> asio::awaitable<void> {
      for (int i = 0; i < kEach; ++i) {
        auto r = co_await tx.send(static_cast<std::uint64_t>(s) * kEach + i);
        EXPECT_TRUE(r);
      }
    });
  }
  { auto gone = std::move(tx); }
  std::uint64_t count = 0, sum = 0;
  std::thread receiver([&, rx = std::move(rx)]() mutable {
    while (auto v = rx.receive()) {
      ++count;
      sum += *v;
    }
  });
  std::vector<std::thread> workers;
  for (int i = 0; i < 4; ++i) workers.emplace_back([&] { io.run(); });
  for (auto& w : workers) w.join();
  receiver.join();
  const std::uint64_t n = std::uint64_t{kSenders} * kEach;
  EXPECT_EQ(count, n);
  EXPECT_EQ(sum, n * (n - 1) / 2);
}

}  // namespace corvane_channel_test
