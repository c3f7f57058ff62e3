// The coroutine side of the channel (receive_async), the unbounded mode, and first_of over the kit's
// waits, which the session ingress combines.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "async_testkit.h"
#include "base/async/cancellation.h"
#include "base/async/channel.h"
#include "base/async/notify.h"
#include "base/async/select.h"

namespace corvane_channel_receive_async_test {

using corvane::async::AsyncError;
using corvane_async_testkit::settle;
using corvane_async_testkit::start;
using Got = std::optional<std::expected<int, AsyncError>>;

struct Receiving {
  asio::io_context io;
  std::pair<corvane::async::Sender<int>, corvane::async::Receiver<int>> ch = corvane::async::unbounded_channel<int>();
  std::shared_ptr<Got> got = std::make_shared<Got>();
  corvane_async_testkit::Started coro;

  Receiving() {
    coro = start(io, [this]() -> asio::awaitable<void> { *got = co_await ch.second.receive_async(); });
    settle(io);
  }
};

TEST(ChannelReceiveAsync, ParkedReceiverGetsTheNextSendAndQueuedValuesComeInOrder) {
  Receiving r;
  EXPECT_FALSE(r.got->has_value());
  ASSERT_TRUE(r.ch.first.try_send(7));
  ASSERT_TRUE(r.ch.first.try_send(8));
  settle(r.io);
  ASSERT_TRUE(r.got->has_value());
  EXPECT_EQ(**r.got, 7);
  // The second value was queued, not handed to the finished wait.
  EXPECT_EQ(r.ch.second.size(), 1u);
  EXPECT_EQ(*r.ch.second.try_receive(), 8);
}

TEST(ChannelReceiveAsync, EndsWithClosedWhenTheLastSenderGoesOrTheReceiverCloses) {
  {
    Receiving r;
    auto extra = r.ch.first;
    { auto gone = std::move(r.ch.first); }
    settle(r.io);
    EXPECT_FALSE(r.got->has_value());  // one sender is left
    { auto gone = std::move(extra); }
    settle(r.io);
    ASSERT_TRUE(r.got->has_value());
    EXPECT_EQ((*r.got)->error().kind, AsyncError::Kind::closed);
  }
  {
    Receiving r;
    r.ch.second.close();
    settle(r.io);
    ASSERT_TRUE(r.got->has_value());
    EXPECT_EQ((*r.got)->error().kind, AsyncError::Kind::closed);
  }
}

TEST(ChannelReceiveAsync, CancelledWaitTakesNothing) {
  Receiving r;
  r.coro.cancel();
  settle(r.io);
  ASSERT_TRUE(r.got->has_value());
  EXPECT_EQ((*r.got)->error().kind, AsyncError::Kind::cancelled);
  ASSERT_TRUE(r.ch.first.try_send(3));
  EXPECT_EQ(*r.ch.second.try_receive(), 3);
}

TEST(ChannelReceiveAsync, UnboundedChannelNeverRefusesForSpace) {
  auto [tx, rx] = corvane::async::unbounded_channel<int>();
  for (int i = 0; i < 5000; ++i) ASSERT_TRUE(tx.try_send(i));
  EXPECT_EQ(rx.size(), 5000u);
  asio::io_context io;
  auto sent = std::make_shared<std::optional<std::expected<void, AsyncError>>>();
  start(io, [tx = tx, sent]() -> asio::awaitable<void> { *sent = co_await tx.send(5000); });
  settle(io);
  ASSERT_TRUE(sent->has_value());  // sent without waiting for the receiver
  EXPECT_TRUE(sent->value().has_value());
  for (int i = 0; i <= 5000; ++i) ASSERT_EQ(*rx.try_receive(), i);
}

TEST(ChannelReceiveAsync, StressThreadsSendWhileACoroutineReceivesEverythingOnce) {
  asio::io_context io;
  auto [tx, rx] = corvane::async::unbounded_channel<int>();
  constexpr int kThreads = 4;
  constexpr int kEach = 5000;
  std::vector<int> got;
  start(io, [&got, rx = std::move(rx)]() mutable -> asio::awaitable<void> {
    while (auto v = co_await rx.receive_async()) got.push_back(*v);
  });
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t)
    senders.emplace_back([tx = tx, t] {
      for (int i = 0; i < kEach; ++i) ASSERT_TRUE(tx.try_send(t * kEach + i));
    });
  { auto gone = std::move(tx); }
  std::thread runner([&] { io.run(); });
  for (auto& s : senders) s.join();
  runner.join();
  ASSERT_EQ(got.size(), static_cast<std::size_t>(kThreads * kEach));
  // Per sender, arrival order is kept.
  std::vector<int> last(kThreads, -1);
  for (int v : got) {
    int t = v / kEach;
    EXPECT_GT(v, last[t]);
    last[t] = v;
  }
}

TEST(FirstOf, ReportsTheFirstAndKeepsAValueThatArrivedWhileTheOthersWereCancelled) {
  asio::io_context io;
  auto [tx, rx] = corvane::async::unbounded_channel<int>();
  corvane::async::CancellationToken stop;
  corvane::async::Notify wake;
  std::optional<std::expected<void, AsyncError>> stopped, woken;
  Got value;
  std::optional<std::size_t> first;
  auto run = [&]() -> asio::awaitable<void> {
    std::vector<asio::awaitable<void>> ops;
    ops.push_back(corvane::async::store_result(stop.cancelled(), &stopped));
    ops.push_back(corvane::async::store_result(rx.receive_async(), &value));
    ops.push_back(corvane::async::store_result(wake.wait(), &woken));
    auto race = corvane::async::first_of(std::move(ops));
    first = co_await std::move(race);
  };
  start(io, run);
  settle(io);
  EXPECT_FALSE(first);
  // The stop and a value come in the same moment: the value is handed to the parked receive before
  // the race learns of the stop, so both results are there.
  stop.cancel();
  ASSERT_TRUE(tx.try_send(42));
  settle(io);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, 0u);
  ASSERT_TRUE(stopped && *stopped);
  ASSERT_TRUE(value && *value);
  EXPECT_EQ(**value, 42);
  ASSERT_TRUE(woken);
  EXPECT_EQ(woken->error().kind, AsyncError::Kind::cancelled);

  // A cancellation of the caller reaches every op.
  stopped.reset();
  value.reset();
  woken.reset();
  first.reset();
  corvane::async::CancellationToken never;
  auto again = [&]() -> asio::awaitable<void> {
    std::vector<asio::awaitable<void>> ops;
    ops.push_back(corvane::async::store_result(never.cancelled(), &stopped));
    ops.push_back(corvane::async::store_result(rx.receive_async(), &value));
    auto race = corvane::async::first_of(std::move(ops));
    first = co_await std::move(race);
  };
  auto s = start(io, again);
  settle(io);
  s.cancel();
  settle(io);
  ASSERT_TRUE(*s.done);
  EXPECT_EQ(stopped->error().kind, AsyncError::Kind::cancelled);
  EXPECT_EQ(value->error().kind, AsyncError::Kind::cancelled);
}

TEST(AllOf, KeepsAtMostTheLimitRunningStartsInOrderAndWaitsForEvery) {
  asio::io_context io;
  constexpr std::size_t kOps = 7;
  std::vector<std::shared_ptr<corvane::async::Notify>> gates;
  std::vector<std::size_t> started;
  std::size_t running = 0, peak = 0, ended = 0;
  bool all_done = false;
  auto op = [&](std::size_t i) -> asio::awaitable<void> {
    started.push_back(i);
    peak = std::max(peak, ++running);
    auto gate = gates[i];
    (void)co_await gate->wait();
    --running;
    ++ended;
  };
  for (std::size_t i = 0; i < kOps; ++i) gates.push_back(std::make_shared<corvane::async::Notify>());
  start(io, [&]() -> asio::awaitable<void> {
    std::vector<asio::awaitable<void>> ops;
    for (std::size_t i = 0; i < kOps; ++i) ops.push_back(op(i));
    auto all = corvane::async::all_of(std::move(ops), 3);
    co_await std::move(all);
    all_done = true;
  });
  settle(io);
  EXPECT_EQ(started, (std::vector<std::size_t>{0, 1, 2}));
  // Ending one op lets exactly the next one in.
  gates[1]->notify_one();
  settle(io);
  EXPECT_EQ(started, (std::vector<std::size_t>{0, 1, 2, 3}));
  for (std::size_t i = 0; i < kOps; ++i) {
    gates[i]->notify_one();
    settle(io);
  }
  for (std::size_t i = 0; i < kOps; ++i) gates[i]->notify_one();  // the ones started late
  settle(io);
  EXPECT_TRUE(all_done);
  EXPECT_EQ(ended, kOps);
  EXPECT_EQ(peak, 3u);

  // Nothing to run, and a limit of 0 still runs one at a time.
  bool empty_done = false, zero_done = false;
  std::size_t zero_ran = 0;
  auto count = [](std::size_t* n) -> asio::awaitable<void> {
    ++*n;
    co_return;
  };
  start(io, [&]() -> asio::awaitable<void> {
    auto none = corvane::async::all_of({}, 32);
    co_await std::move(none);
    empty_done = true;
    std::vector<asio::awaitable<void>> ops;
    for (int i = 0; i < 2; ++i) ops.push_back(count(&zero_ran));
    auto two = corvane::async::all_of(std::move(ops), 0);
    co_await std::move(two);
    zero_done = true;
  });
  settle(io);
  EXPECT_TRUE(empty_done);
  EXPECT_TRUE(zero_done);
  EXPECT_EQ(zero_ran, 2u);
}

}  // namespace corvane_channel_receive_async_test
