#include "base/async/oneshot.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "async_testkit.h"

namespace corvane_oneshot_test {

using corvane::async::AsyncError;
using corvane_async_testkit::settle;
using corvane_async_testkit::start;
using Got = std::optional<std::expected<std::string, AsyncError>>;

struct Waiting {
  asio::io_context io;
  std::pair<corvane::async::OneshotSender<std::string>, corvane::async::OneshotReceiver<std::string>> ch =
      corvane::async::oneshot<std::string>();
  std::shared_ptr<Got> got = std::make_shared<Got>();
  corvane_async_testkit::Started coro;

  Waiting() { coro = wait(); }
  corvane_async_testkit::Started wait() {
    auto s = start(io, [rx = &ch.second, got = got]() -> asio::awaitable<void> { *got = co_await rx->receive(); });
    settle(io);
    return s;
  }
};

TEST(Oneshot, ValueFromAForeignThreadResumesTheWaiterOnItsStrand) {
  asio::io_context io;
  auto strand = asio::make_strand(io);
  auto [tx, rx] = corvane::async::oneshot<std::string>();
  bool on_strand = false;
  Got got;
  start(strand, [&, rx = std::move(rx)]() mutable -> asio::awaitable<void> {
    got = co_await rx.receive();
    on_strand = strand.running_in_this_thread();
  });
  std::thread sender([tx = std::move(tx)]() mutable { EXPECT_TRUE(tx.send("done")); });
  io.run();
  sender.join();
  ASSERT_TRUE(got && got->has_value());
  EXPECT_EQ(**got, "done");
  EXPECT_TRUE(on_strand);
}

TEST(Oneshot, SenderDroppedWithoutAValueIsObservable) {
  Waiting w;
  { auto gone = std::move(w.ch.first); }
  EXPECT_FALSE(w.got->has_value());  // completion is posted, never run inline
  settle(w.io);
  ASSERT_TRUE(w.got->has_value());
  EXPECT_EQ((*w.got)->error().kind, AsyncError::Kind::sender_dropped);
}

TEST(Oneshot, ValueSentBeforeTheWaitIsReturnedAtOnce) {
  auto [tx, rx] = corvane::async::oneshot<int>();
  ASSERT_TRUE(tx.send(5));
  EXPECT_EQ(tx.send(6).error().kind, AsyncError::Kind::closed);  // spent
  EXPECT_EQ(*rx.receive_blocking(), 5);
  EXPECT_EQ(rx.receive_blocking().error().kind, AsyncError::Kind::closed);  // taken
}

TEST(Oneshot, CancelledWaitLeavesTheValueForALaterReceive) {
  Waiting w;
  w.coro.cancel();
  settle(w.io);
  EXPECT_EQ((*w.got)->error().kind, AsyncError::Kind::cancelled);
  ASSERT_TRUE(w.ch.first.send("late"));
  w.got->reset();
  w.wait();
  ASSERT_TRUE(w.got->has_value());
  EXPECT_EQ(**w.got, "late");
}

TEST(Oneshot, CancellationAfterTheValueWasHandedOverKeepsTheValue) {
  Waiting w;
  ASSERT_TRUE(w.ch.first.send("kept"));
  w.coro.cancel();  // before the waiter has resumed
  settle(w.io);
  ASSERT_TRUE(w.got->has_value());
  EXPECT_EQ(**w.got, "kept");
}

TEST(Oneshot, SenderSeesTheReceiverGo) {
  auto [tx, rx] = corvane::async::oneshot<int>();
  EXPECT_FALSE(tx.is_closed());
  { auto gone = std::move(rx); }
  EXPECT_TRUE(tx.is_closed());
  EXPECT_EQ(tx.send(1).error().kind, AsyncError::Kind::closed);
}

TEST(Oneshot, BlockingReceiveWakesOnAValueOrADroppedSender) {
  for (bool send : {true, false}) {
    auto [tx, rx] = corvane::async::oneshot<int>();
    std::thread t([tx = std::move(tx), send]() mutable {
      if (send) {
        EXPECT_TRUE(tx.send(3));
      }
    });
    auto r = rx.receive_blocking();
    t.join();
    if (send) {
      EXPECT_EQ(*r, 3);
    } else {
      EXPECT_EQ(r.error().kind, AsyncError::Kind::sender_dropped);
    }
  }
}

}  // namespace corvane_oneshot_test

namespace corvane_oneshot_test {

// A waiter's io_context may be destroyed as soon as its coroutine has the value; the sending thread must
// not touch that context after handing the value over (ASan catches a late touch).
TEST(Oneshot, ReceiverContextDestroyedRightAfterTheValueArrives) {
  for (int round = 0; round < 300; ++round) {
    auto io = std::make_unique<asio::io_context>();
    auto [tx, rx] = corvane::async::oneshot<std::string>();
    auto got = std::make_shared<Got>();
    start(*io, [rx = std::move(rx), got]() mutable -> asio::awaitable<void> { *got = co_await rx.receive(); });
    settle(*io);
    std::thread sender([tx = std::move(tx)]() mutable { EXPECT_TRUE(tx.send("v")); });
    while (!*got) io->run_one();
    io.reset();
    sender.join();
    ASSERT_TRUE(got->has_value());
  }
}

}  // namespace corvane_oneshot_test
