// The sender's own waits: ready() for room without giving up a value, receiver_gone() for a consumer
// that left, and the receiver's next(). A lone producer races them against other waits.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "async_testkit.h"
#include "base/async/cancellation.h"
#include "base/async/channel.h"
#include "base/async/select.h"

namespace corvane_channel_sender_waits_test {

using corvane::async::AsyncError;
using corvane_async_testkit::settle;
using corvane_async_testkit::start;
using Outcome = std::optional<std::expected<void, AsyncError>>;
using Pair = std::pair<corvane::async::Sender<int>, corvane::async::Receiver<int>>;

enum class Wait { ready, gone };

// One parked wait of the sender side of a channel of capacity 2 filled up.
struct Parked {
  asio::io_context io;
  std::optional<Pair> ch{corvane::async::channel<int>(2)};
  std::shared_ptr<Outcome> got = std::make_shared<Outcome>();
  corvane_async_testkit::Started coro;

  explicit Parked(Wait wait) {
    EXPECT_TRUE(ch->first.try_send(1));
    EXPECT_TRUE(ch->first.try_send(2));
    auto tx = ch->first;
    coro = start(io, [tx, wait, got = got]() -> asio::awaitable<void> {
      auto op = wait == Wait::ready ? tx.ready() : tx.receiver_gone();
      *got = co_await std::move(op);
    });
    settle(io);
  }
};

TEST(ChannelSenderWaits, ReadyWakesOnRoomAndTakesNothing) {
  Parked p(Wait::ready);
  EXPECT_FALSE(p.got->has_value());
  EXPECT_FALSE(p.ch->first.has_room());
  ASSERT_EQ(*p.ch->second.try_receive(), 1);
  settle(p.io);
  ASSERT_TRUE(p.got->has_value());
  EXPECT_TRUE(**p.got);
  // Nothing was queued or reserved by the wait: the slot is there for the next try_send.
  EXPECT_EQ(p.ch->second.size(), 1u);
  EXPECT_TRUE(p.ch->first.has_room());
  EXPECT_TRUE(p.ch->first.try_send(3));
}

TEST(ChannelSenderWaits, ReadyAnswersAtOnceWithRoomAndClosedWithoutReceiver) {
  asio::io_context io;
  auto [tx, rx] = corvane::async::channel<int>(1);
  Outcome first, second;
  start(io, [&, tx = tx]() -> asio::awaitable<void> { first = co_await tx.ready(); });
  settle(io);
  ASSERT_TRUE(first && *first);
  { auto gone = std::move(rx); }
  EXPECT_TRUE(tx.is_closed());
  start(io, [&, tx = tx]() -> asio::awaitable<void> { second = co_await tx.ready(); });
  settle(io);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->error().kind, AsyncError::Kind::closed);
}

TEST(ChannelSenderWaits, ParkedWaitsEndWhenTheReceiverGoes) {
  // receiver_gone succeeds and ready fails with closed, whether the receiver is dropped or closed.
  struct Case {
    Wait wait;
    bool drop;
    bool ok;
  };
  for (const Case c : {Case{Wait::gone, true, true}, Case{Wait::gone, false, true}, Case{Wait::ready, true, false},
                       Case{Wait::ready, false, false}}) {
    SCOPED_TRACE(static_cast<int>(c.wait) * 2 + c.drop);
    Parked p(c.wait);
    EXPECT_FALSE(p.got->has_value());
    EXPECT_FALSE(p.ch->first.is_closed());
    if (c.drop) {
      auto gone = std::move(p.ch->second);
    } else {
      p.ch->second.close();
    }
    settle(p.io);
    ASSERT_TRUE(p.got->has_value());
    if (c.ok) {
      EXPECT_TRUE(**p.got);
    } else {
      EXPECT_EQ((*p.got)->error().kind, AsyncError::Kind::closed);
    }
  }
}

TEST(ChannelSenderWaits, ReceiverGoneIsNotWokenByReceivesOrByTheLastSender) {
  Parked p(Wait::gone);
  ASSERT_TRUE(p.ch->second.try_receive());
  ASSERT_TRUE(p.ch->second.try_receive());
  settle(p.io);
  EXPECT_FALSE(p.got->has_value());
  // The waiting coroutine holds a sender of its own; the test's sender leaving changes nothing.
  { auto gone = std::move(p.ch->first); }
  settle(p.io);
  EXPECT_FALSE(p.got->has_value());
  p.coro.cancel();
  settle(p.io);
  ASSERT_TRUE(p.got->has_value());
  EXPECT_EQ((*p.got)->error().kind, AsyncError::Kind::cancelled);
}

TEST(ChannelSenderWaits, CancelledWaitsLeaveTheChannelAsItWas) {
  for (Wait wait : {Wait::ready, Wait::gone}) {
    Parked p(wait);
    p.coro.cancel();
    settle(p.io);
    ASSERT_TRUE(p.got->has_value());
    EXPECT_EQ((*p.got)->error().kind, AsyncError::Kind::cancelled);
    // A later receive frees room with no parked waiter left to wake; the queue is untouched.
    EXPECT_EQ(*p.ch->second.try_receive(), 1);
    EXPECT_EQ(*p.ch->second.try_receive(), 2);
    EXPECT_TRUE(p.ch->first.try_send(3));
  }
}

// The pump's shape: one producer waits for the first of "receiver gone" and "room", then sends.
TEST(ChannelSenderWaits, AProducerRacingGoneAndReadyDeliversEverythingToACoroutineReader) {
  asio::io_context io;
  auto [tx, rx] = corvane::async::channel<int>(4);
  constexpr int kCount = 2000;
  std::vector<int> got;
  bool producer_saw_gone = false;
  start(io, [&, tx = std::move(tx)]() -> asio::awaitable<void> {
    int next = 0;
    while (next < kCount) {
      if (tx.has_room()) {
        EXPECT_TRUE(tx.try_send(next++));
        continue;
      }
      Outcome gone, room;
      std::vector<asio::awaitable<void>> ops;
      ops.push_back(corvane::async::store_result(tx.receiver_gone(), &gone));
      ops.push_back(corvane::async::store_result(tx.ready(), &room));
      auto race = corvane::async::first_of(std::move(ops));
      co_await std::move(race);
      if (gone && *gone) {
        producer_saw_gone = true;
        co_return;
      }
    }
  });
  start(io, [&, rx = std::move(rx)]() mutable -> asio::awaitable<void> {
    while (auto v = co_await rx.next()) got.push_back(*v);
  });
  std::thread runner([&] { io.run(); });
  runner.join();
  ASSERT_EQ(got.size(), static_cast<std::size_t>(kCount));
  for (int i = 0; i < kCount; ++i) ASSERT_EQ(got[i], i);
  EXPECT_FALSE(producer_saw_gone);
}

TEST(ChannelSenderWaits, ParkedWaitsGoWithTheirContext) {
  // Destroying the io_context with both waits parked frees their frames (ASan would see a leak or a
  // use after free), and the channel stays usable.
  auto ch = std::make_unique<Pair>(corvane::async::channel<int>(1));
  ASSERT_TRUE(ch->first.try_send(1));
  {
    asio::io_context io;
    auto tx = ch->first;
    start(io, [tx]() -> asio::awaitable<void> { (void)co_await tx.ready(); });
    start(io, [tx]() -> asio::awaitable<void> { (void)co_await tx.receiver_gone(); });
    settle(io);
  }
  EXPECT_EQ(*ch->second.try_receive(), 1);
  EXPECT_TRUE(ch->first.try_send(2));
}

}  // namespace corvane_channel_sender_waits_test
