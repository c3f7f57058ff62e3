// ReadableWait: a pipe's readiness on the reactor, its cancellation, and descriptors it cannot watch.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <optional>
#include <vector>

#include "async_testkit.h"
#include "base/async/readable_wait.h"
#include "base/async/select.h"
#include "base/async/sleep.h"
#include "base/fd.h"

namespace corvane_readable_wait_test {

using corvane::Fd;
using corvane::async::AsyncError;
using corvane::async::ReadableWait;
using corvane_async_testkit::settle;
using corvane_async_testkit::start;
using Result = std::optional<std::expected<void, AsyncError>>;

// Runs handlers until the wait has its result (or the context runs out of work).
void run_until_done(asio::io_context& io, const Result& r) {
  while (!r) {
    io.restart();
    if (io.run_one() == 0) return;
  }
}

struct Pipe {
  Fd r, w;
  Pipe() {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
    r = Fd(fds[0]);
    w = Fd(fds[1]);
  }
};

TEST(ReadableWait, CompletesWhenDataOrTheEndArrives) {
  asio::io_context io;
  Pipe p;
  ReadableWait wait(io.get_executor(), p.r.get());
  Result r;
  start(io, [&]() -> asio::awaitable<void> { r = co_await wait.ready(); });
  settle(io);
  EXPECT_FALSE(r) << "nothing written yet";
  ASSERT_EQ(::write(p.w.get(), "x", 1), 1);
  run_until_done(io, r);
  ASSERT_TRUE(r);
  EXPECT_TRUE(*r);

  // Data left unread is reported again at once; after a drain only the writer's end wakes the wait.
  r.reset();
  start(io, [&]() -> asio::awaitable<void> { r = co_await wait.ready(); });
  run_until_done(io, r);
  ASSERT_TRUE(r && *r);
  char c;
  ASSERT_EQ(::read(p.r.get(), &c, 1), 1);
  r.reset();
  start(io, [&]() -> asio::awaitable<void> { r = co_await wait.ready(); });
  settle(io);
  EXPECT_FALSE(r);
  p.w.reset();
  run_until_done(io, r);
  ASSERT_TRUE(r && *r);
  EXPECT_EQ(::read(p.r.get(), &c, 1), 0);
}

TEST(ReadableWait, CancellationAndUnwatchableDescriptors) {
  asio::io_context io;
  Pipe p;
  Result r;
  {
    ReadableWait wait(io.get_executor(), p.r.get());
    auto started = start(io, [&]() -> asio::awaitable<void> { r = co_await wait.ready(); });
    settle(io);
    started.cancel();
    settle(io);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->error().kind, AsyncError::Kind::cancelled);
  }
  // The wait let go of the descriptor without closing it: a new wait can take it.
  EXPECT_GE(::fcntl(p.r.get(), F_GETFD), 0);
  ReadableWait again(io.get_executor(), p.r.get());
  ASSERT_EQ(::write(p.w.get(), "y", 1), 1);
  r.reset();
  start(io, [&]() -> asio::awaitable<void> { r = co_await again.ready(); });
  run_until_done(io, r);
  ASSERT_TRUE(r && *r);

  // A regular file is never reported by the reactor: the wait says so instead of parking forever.
  Fd file(::open("/proc/self/exe", O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(file.valid());
  ReadableWait never(io.get_executor(), file.get());
  r.reset();
  start(io, [&]() -> asio::awaitable<void> { r = co_await never.ready(); });
  settle(io);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->error().kind, AsyncError::Kind::closed);
}

}  // namespace corvane_readable_wait_test
