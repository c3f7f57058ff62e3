// A context destroyed as soon as its last handler has run, while the thread that woke the handler may
// still be on its way out of the post: the owner's usual shutdown. Each primitive's wake from a foreign
// thread is raced against the teardown many times; ThreadSanitizer and ASan see any touch of the dead
// context.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <thread>

#include "async_testkit.h"
#include "base/async/cancellation.h"
#include "base/async/channel.h"
#include "base/async/notify.h"
#include "base/async/oneshot.h"
#include "base/async/semaphore.h"
#include "base/async/sleep.h"
#include "base/async/watch.h"

namespace corvane_teardown_test {

using corvane_async_testkit::settle;
using corvane_async_testkit::start;

// Starts, on `io`, a coroutine that waits on a primitive and sets `*woke` once its wait returns;
// returns what a foreign thread does to wake it.
using Arm = std::function<std::function<void()>(asio::io_context& io, std::shared_ptr<bool> woke)>;

struct Case {
  const char* name;
  Arm arm;
};

const Case kCases[] = {
    {"oneshot send",
     [](asio::io_context& io, std::shared_ptr<bool> woke) -> std::function<void()> {
       auto [tx, rx] = corvane::async::oneshot<int>();
       auto rxp = std::make_shared<corvane::async::OneshotReceiver<int>>(std::move(rx));
       start(io, [rxp, woke]() -> asio::awaitable<void> {
         EXPECT_TRUE(co_await rxp->receive());
         *woke = true;
       });
       auto txp = std::make_shared<corvane::async::OneshotSender<int>>(std::move(tx));
       return [txp] { EXPECT_TRUE(txp->send(1)); };
     }},
    {"channel space freed",
     [](asio::io_context& io, std::shared_ptr<bool> woke) -> std::function<void()> {
       auto [tx, rx] = corvane::async::channel<int>(1);
       EXPECT_TRUE(tx.try_send(0));
       auto rxp = std::make_shared<corvane::async::Receiver<int>>(std::move(rx));
       start(io, [tx = std::move(tx), woke]() -> asio::awaitable<void> {
         EXPECT_TRUE(co_await tx.send(1));
         *woke = true;
       });
       return [rxp] { EXPECT_TRUE(rxp->try_receive()); };
     }},
    {"notify one",
     [](asio::io_context& io, std::shared_ptr<bool> woke) -> std::function<void()> {
       auto n = std::make_shared<corvane::async::Notify>();
       start(io, [n, woke]() -> asio::awaitable<void> {
         EXPECT_TRUE(co_await n->wait());
         *woke = true;
       });
       return [n] { n->notify_one(); };
     }},
    {"semaphore permits added",
     [](asio::io_context& io, std::shared_ptr<bool> woke) -> std::function<void()> {
       auto sem = std::make_shared<corvane::async::Semaphore>(0);
       start(io, [sem, woke]() -> asio::awaitable<void> {
         EXPECT_TRUE(co_await sem->acquire());
         *woke = true;
       });
       return [sem] { sem->add_permits(1); };
     }},
    {"watch sent",
     [](asio::io_context& io, std::shared_ptr<bool> woke) -> std::function<void()> {
       auto [tx, rx] = corvane::async::watch<int>(0);
       auto rxp = std::make_shared<corvane::async::WatchReceiver<int>>(std::move(rx));
       rxp->get();
       start(io, [rxp, woke]() -> asio::awaitable<void> {
         EXPECT_TRUE(co_await rxp->changed());
         *woke = true;
       });
       auto txp = std::make_shared<corvane::async::WatchSender<int>>(std::move(tx));
       return [txp] { txp->send(1); };
     }},
    {"token cancels a spawned task",
     [](asio::io_context& io, std::shared_ptr<bool> woke) -> std::function<void()> {
       corvane::async::CancellationToken token;
       auto n = std::make_shared<corvane::async::Notify>();
       corvane::async::spawn(
           io.get_executor(), "teardown",
           [n, woke]() -> asio::awaitable<void> {
             auto r = co_await n->wait();
             EXPECT_FALSE(r);
             *woke = true;
           },
           token);
       return [token] { token.cancel(); };
     }},
};

TEST(Teardown, ContextDestroyedRightAfterAForeignThreadWokeItsLastHandler) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    for (int round = 0; round < 100; ++round) {
      auto io = std::make_unique<asio::io_context>();
      auto woke = std::make_shared<bool>(false);
      std::function<void()> wake = c.arm(*io, woke);
      settle(*io);
      ASSERT_FALSE(*woke);
      std::thread waker(wake);
      while (!*woke) io->run_one();
      io.reset();
      waker.join();
    }
  }
}

}  // namespace corvane_teardown_test
