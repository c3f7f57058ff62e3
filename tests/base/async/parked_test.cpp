#include "base/async/parked.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "async_testkit.h"

namespace corvane_parked_test {

using corvane::async::Completion;
using corvane::async::await_callback;
using corvane_async_testkit::settle;
using corvane_async_testkit::start;

// A callback API stand-in: holds the completion until the test delivers, and answers a cancel the way
// a real operation does, by completing with its own "cancelled" result.
struct FakeOperation {
  std::optional<Completion<std::string>> done;
  int cancels = 0;
  bool answer_cancel = true;

  asio::awaitable<std::string> run() {
    auto begin = [this](Completion<std::string> c) {
      done.emplace(c);
      c.on_cancel([this] {
        ++cancels;
        if (answer_cancel) done->complete("cancelled");
      });
    };
    auto parked = await_callback<std::string>(std::move(begin));
    std::string out = co_await std::move(parked);
    co_return out;
  }
};

TEST(Parked, ResultFromAForeignThreadResumesOnTheAwaitersStrand) {
  asio::io_context io;
  auto strand = asio::make_strand(io);
  std::optional<std::string> got;
  bool on_strand = false;
  std::thread sender;
  start(strand, [&]() -> asio::awaitable<void> {
    auto begin = [&sender](Completion<std::string> done) {
      sender = std::thread([done] { EXPECT_TRUE(done.complete("from afar")); });
    };
    auto parked = await_callback<std::string>(std::move(begin));
    got = co_await std::move(parked);
    on_strand = strand.running_in_this_thread();
  });
  io.run();  // returns only once the await resumed: the parked await counts as work
  sender.join();
  EXPECT_EQ(got, "from afar");
  EXPECT_TRUE(on_strand);
}

TEST(Parked, OnlyTheFirstCompletionCountsAndNoneRunsInline) {
  asio::io_context io;
  FakeOperation op;
  std::optional<std::string> got;
  start(io, [&]() -> asio::awaitable<void> { got = co_await op.run(); });
  settle(io);
  ASSERT_TRUE(op.done.has_value());
  EXPECT_TRUE(op.done->complete("first"));
  EXPECT_FALSE(got.has_value());  // posted to the awaiter's executor, never resumed inline
  EXPECT_FALSE(op.done->complete("second"));
  settle(io);
  EXPECT_EQ(got, "first");
}

TEST(Parked, CancellationReachesTheOperationOnlyWhileItIsParked) {
  struct Case {
    const char* name;
    bool complete_first;  // the result is in (posted, not yet resumed) when the slot fires
    int cancels;
    const char* result;
  };
  const Case cases[] = {
      {"cancelled while parked", false, 1, "cancelled"},
      {"cancelled after completion", true, 0, "done"},
  };
  for (const auto& c : cases) {
    asio::io_context io;
    FakeOperation op;
    std::optional<std::string> got;
    auto coro = start(io, [&]() -> asio::awaitable<void> { got = co_await op.run(); });
    settle(io);
    ASSERT_TRUE(op.done.has_value()) << c.name;
    if (c.complete_first) {
      EXPECT_TRUE(op.done->complete("done")) << c.name;
    }
    coro.cancel();
    settle(io);
    EXPECT_EQ(op.cancels, c.cancels) << c.name;
    EXPECT_EQ(got, c.result) << c.name;
    EXPECT_TRUE(*coro.done) << c.name;
  }
}

TEST(Parked, CancelledBeforeTheHookIsSetRunsTheHookAtOnce) {
  asio::io_context io;
  std::optional<std::string> got;
  int cancels = 0;
  corvane_async_testkit::Started coro;
  coro = start(io, [&]() -> asio::awaitable<void> {
    auto begin = [&](Completion<std::string> done) {
      // The slot fires while the operation is still being started, before it names its cancel.
      coro.cancel();
      done.on_cancel([&cancels, done] {
        ++cancels;
        done.complete("cancelled early");
      });
    };
    auto parked = await_callback<std::string>(std::move(begin));
    got = co_await std::move(parked);
  });
  settle(io);
  EXPECT_EQ(cancels, 1);
  EXPECT_EQ(got, "cancelled early");
}

TEST(Parked, ContextDestroyedWhileParkedDropsTheAwaitAndIgnoresALateResult) {
  FakeOperation op;
  op.answer_cancel = false;
  auto frame_alive = std::make_shared<int>(0);
  std::weak_ptr<int> watch = frame_alive;
  bool resumed = false;
  {
    asio::io_context io;
    start(io, [&op, &resumed, keep = std::move(frame_alive)]() -> asio::awaitable<void> {
      co_await op.run();
      resumed = true;
    });
    settle(io);
    ASSERT_TRUE(op.done.has_value());
    EXPECT_FALSE(watch.expired());
  }
  // The context freed the coroutine's frame and told the operation to stop.
  EXPECT_TRUE(watch.expired());
  EXPECT_EQ(op.cancels, 1);
  // The operation finishing afterwards completes into nothing (ASan would catch a use after free).
  std::thread late([&op] { EXPECT_FALSE(op.done->complete("too late")); });
  late.join();
  EXPECT_FALSE(resumed);
}

}  // namespace corvane_parked_test
