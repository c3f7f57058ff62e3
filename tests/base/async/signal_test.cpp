// Notify, watch cell and cancellation token: the primitives that wake waiters without handing them a
// resource.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include "async_testkit.h"
#include "base/async/cancellation.h"
#include "base/async/notify.h"
#include "base/async/runtime.h"
#include "base/async/watch.h"

namespace corvane_signal_test {

using corvane::async::AsyncError;
using corvane_async_testkit::settle;
using corvane_async_testkit::start;

TEST(Notify, NotifyOneWakesWaitersInArrivalOrder) {
  asio::io_context io;
  corvane::async::Notify n;
  std::vector<int> order;
  for (int i = 0; i < 4; ++i) {
    start(io, [&, i]() -> asio::awaitable<void> {
      EXPECT_TRUE(co_await n.wait());
      order.push_back(i);
    });
  }
  settle(io);
  for (int i = 0; i < 4; ++i) {
    n.notify_one();
    settle(io);
  }
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
}

TEST(Notify, ANotifyBeforeTheWaitIsKeptOnceAndNotifyAllKeepsNothing) {
  asio::io_context io;
  corvane::async::Notify n;
  n.notify_one();
  n.notify_one();  // permits do not add up
  int woken = 0;
  for (int i = 0; i < 2; ++i) {
    start(io, [&]() -> asio::awaitable<void> {
      if (co_await n.wait()) ++woken;
    });
  }
  settle(io);
  EXPECT_EQ(woken, 1);
  n.notify_all();
  settle(io);
  EXPECT_EQ(woken, 2);
  start(io, [&]() -> asio::awaitable<void> {
    if (co_await n.wait()) ++woken;
  });
  settle(io);
  EXPECT_EQ(woken, 2) << "notify_all must not leave a permit behind";
  n.notify_one();
  settle(io);
  EXPECT_EQ(woken, 3);
}

TEST(Notify, CloseWakesWaitersWithClosed) {
  asio::io_context io;
  std::optional<std::expected<void, AsyncError>> r;
  {
    corvane::async::Notify n;
    start(io, [&]() -> asio::awaitable<void> { r = co_await n.wait(); });
    settle(io);
  }  // destroyed while waited on
  settle(io);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->error().kind, AsyncError::Kind::closed);
}

TEST(Notify, StressForeignNotifierLosesNoWakeUp) {
  // Each round the waiter checks a flag, then waits; the notifier thread sets the flag, then notifies.
  // A wake-up lost between the check and the wait would hang the test (caught by the CTest timeout).
  asio::io_context io;
  corvane::async::Notify n;
  std::atomic<int> produced{0};
  constexpr int kRounds = 20000;
  int consumed = 0;
  start(io, [&]() -> asio::awaitable<void> {
    while (consumed < kRounds) {
      if (produced.load() > consumed) {
        ++consumed;
        continue;
      }
      EXPECT_TRUE(co_await n.wait());
    }
  });
  std::thread producer([&] {
    for (int i = 0; i < kRounds; ++i) {
      produced.fetch_add(1);
      n.notify_one();
    }
  });
  io.run();
  producer.join();
  EXPECT_EQ(consumed, kRounds);
}

TEST(Watch, ReadersSeeTheLatestValueAndSkipIntermediateOnes) {
  asio::io_context io;
  auto [tx, rx] = corvane::async::watch<int>(10);
  EXPECT_EQ(rx.get().value, 10);
  EXPECT_EQ(rx.get().version, 0u);
  std::vector<std::pair<int, std::uint64_t>> seen;
  start(io, [&, rx = rx]() mutable -> asio::awaitable<void> {
    for (;;) {
      auto v = co_await rx.changed();
      if (!v) co_return;
      seen.emplace_back(v->value, v->version);
    }
  });
  settle(io);
  tx.send(11);
  tx.send(12);  // before the reader resumes: it sees 12 only
  settle(io);
  tx.send(13);
  settle(io);
  EXPECT_EQ(seen, (std::vector<std::pair<int, std::uint64_t>>{{12, 2}, {13, 3}}));
}

TEST(Watch, ClosingEndsWaitsButKeepsTheLastValue) {
  asio::io_context io;
  auto [tx, rx] = corvane::async::watch<std::string>("a");
  std::optional<std::expected<corvane::async::Versioned<std::string>, AsyncError>> first, second;
  start(io, [&, rx = rx]() mutable -> asio::awaitable<void> {
    first = co_await rx.changed();
    second = co_await rx.changed();
  });
  settle(io);
  tx.send("b");
  { auto gone = std::move(tx); }  // closes after a value nobody has read yet
  settle(io);
  ASSERT_TRUE(first && second);
  EXPECT_EQ((*first)->value, "b") << "a value sent before the close is still delivered";
  EXPECT_EQ(second->error().kind, AsyncError::Kind::closed);
  EXPECT_TRUE(rx.is_closed());
  EXPECT_EQ(rx.get().value, "b");
}

TEST(Watch, ForeignWriterThreadWakesEveryReader) {
  asio::io_context io;
  auto [tx, rx] = corvane::async::watch<std::int64_t>(0);
  constexpr std::int64_t kLast = 5000;
  std::atomic<int> finished{0};
  for (int r = 0; r < 8; ++r) {
    start(io, [&, rx = rx]() mutable -> asio::awaitable<void> {
      for (;;) {
        auto v = co_await rx.changed();
        if (!v || v->value == kLast) break;
      }
      ++finished;
    });
  }
  settle(io);
  std::thread writer([tx = std::move(tx)]() mutable {
    for (std::int64_t i = 1; i <= kLast; ++i) tx.send(i);
  });
  io.run();
  writer.join();
  EXPECT_EQ(finished.load(), 8);
}

TEST(CancellationToken, WakesWaitersAndStaysSet) {
  asio::io_context io;
  corvane::async::CancellationToken token;
  int woken = 0;
  for (int i = 0; i < 3; ++i) {
    start(io, [&, token]() -> asio::awaitable<void> {
      if (co_await token.cancelled()) ++woken;
    });
  }
  settle(io);
  EXPECT_EQ(woken, 0);
  std::thread([token] { token.cancel(); }).join();
  settle(io);
  EXPECT_EQ(woken, 3);
  EXPECT_TRUE(token.is_cancelled());
  start(io, [&, token]() -> asio::awaitable<void> {
    if (co_await token.cancelled()) ++woken;
  });
  settle(io);
  EXPECT_EQ(woken, 4);
}

TEST(CancellationToken, CancelsATaskSpawnedUnderIt) {
  corvane::async::Runtime rt;
  for (bool cancel_first : {false, true}) {
    SCOPED_TRACE(cancel_first ? "token cancelled before the spawn" : "token cancelled while the task waits");
    corvane::async::CancellationToken token;
    if (cancel_first) token.cancel();
    auto never = std::make_shared<corvane::async::Notify>();
    std::promise<AsyncError::Kind> ended;
    std::promise<void> waiting;
    corvane::async::spawn(
        rt.make_strand(), "cancellable",
        [never, &ended, &waiting]() -> asio::awaitable<void> {
          waiting.set_value();
          auto r = co_await never->wait();
          ended.set_value(r ? AsyncError::Kind::empty : r.error().kind);
        },
        token);
    waiting.get_future().wait();
    if (!cancel_first) token.cancel();
    EXPECT_EQ(ended.get_future().get(), AsyncError::Kind::cancelled);
  }
}

TEST(CancellationToken, ChildFiresWithItsParentButNotTheOtherWay) {
  asio::io_context io;
  corvane::async::CancellationToken parent;
  auto child = parent.child();
  auto grandchild = child.child();
  auto sibling = parent.child();
  int woken = 0;
  for (const auto& t : {child, grandchild}) {
    start(io, [&, t]() -> asio::awaitable<void> {
      if (co_await t.cancelled()) ++woken;
    });
  }
  settle(io);

  sibling.cancel();
  EXPECT_FALSE(parent.is_cancelled());
  EXPECT_FALSE(child.is_cancelled());

  std::thread([parent] { parent.cancel(); }).join();
  settle(io);
  EXPECT_EQ(woken, 2);
  EXPECT_TRUE(child.is_cancelled());
  EXPECT_TRUE(grandchild.is_cancelled());
  // A child made after the parent fired starts fired.
  EXPECT_TRUE(parent.child().is_cancelled());
}

TEST(CancellationToken, ATaskSpawnedUnderAChildEndsWhenTheParentFires) {
  corvane::async::Runtime rt;
  corvane::async::CancellationToken parent;
  auto child = parent.child();
  auto never = std::make_shared<corvane::async::Notify>();
  std::promise<AsyncError::Kind> ended;
  std::promise<void> waiting;
  corvane::async::spawn(
      rt.make_strand(), "child_cancellable",
      [never, &ended, &waiting]() -> asio::awaitable<void> {
        waiting.set_value();
        auto r = co_await never->wait();
        ended.set_value(r ? AsyncError::Kind::empty : r.error().kind);
      },
      child);
  waiting.get_future().wait();
  parent.cancel();
  EXPECT_EQ(ended.get_future().get(), AsyncError::Kind::cancelled);
}

TEST(CancellationToken, StressChildrenMadeAndDroppedWhileTheParentFiresFromAnotherThread) {
  for (int round = 0; round < 50; ++round) {
    corvane::async::CancellationToken parent;
    std::atomic<bool> go{false};
    std::thread firer([&] {
      while (!go.load()) {
      }
      parent.cancel();
    });
    std::vector<corvane::async::CancellationToken> kept;
    for (int i = 0; i < 200; ++i) {
      if (i == 100) go.store(true);
      auto c = parent.child();
      if (i % 2 == 0) kept.push_back(c);  // the odd ones are dropped at once
      if (i % 7 == 0) c.cancel();
    }
    firer.join();
    for (const auto& c : kept) EXPECT_TRUE(c.is_cancelled());
  }
}

}  // namespace corvane_signal_test
