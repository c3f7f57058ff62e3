// The rewinder's restored-file reports: in list order, one at a time, nothing once the listener is gone;
// and the forward-slash form of reported paths.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include <memory>
#include <string>
#include <vector>

#include "base/async/notify.h"
#include "runtime/rewinder.h"

namespace rewinder_test {

using namespace corvane;
using namespace corvane::runtime;

// Each report waits for the test to release it, and records when it began and ended.
class GatedListener final : public rewinder::FileListener {
 public:
  asio::awaitable<void> file_restored(bool restored, std::array<std::uint8_t, 16> value, CompactString path) override {
    events.push_back("begin " + path.str() + (restored ? "" : " (not restored)") + " " + std::to_string(value[0]));
    ++running;
    max_running = std::max(max_running, running);
    (void)co_await gate.wait();
    --running;
    events.push_back("end " + path.str());
  }
  std::vector<std::string> events;
  int running = 0, max_running = 0;
  async::Notify gate;
};

void settle(asio::io_context& io) {
  io.restart();
  io.poll();
}

TEST(NotifyRestoredFiles, OneAtATimeInListOrder) {
  asio::io_context io;
  auto listener = std::make_shared<GatedListener>();
  std::vector<rewinder::RestoredFile> files{{CompactString("a"), {1}}, {CompactString("b"), {2}}, {CompactString("c"), {3}}};
  bool done = false;
  asio::co_spawn(io, [&, weak = std::weak_ptr<rewinder::FileListener>(listener), files]() -> asio::awaitable<void> {
    auto op = rewinder::notify_restored_files(weak, files);
    co_await std::move(op);
    done = true;
  }, [](std::exception_ptr ep) { if (ep) std::rethrow_exception(ep); });
  settle(io);
  EXPECT_EQ(listener->events, (std::vector<std::string>{"begin a 1"}));
  for (int i = 0; i < 3; ++i) {
    listener->gate.notify_one();
    settle(io);
  }
  EXPECT_TRUE(done);
  EXPECT_EQ(listener->events,
            (std::vector<std::string>{"begin a 1", "end a", "begin b 2", "end b", "begin c 3", "end c"}));
  EXPECT_EQ(listener->max_running, 1);
}

TEST(NotifyRestoredFiles, AGoneListenerHearsNothingAndTheRewindCompletes) {
  asio::io_context io;
  std::weak_ptr<rewinder::FileListener> gone;
  {
    auto l = std::make_shared<GatedListener>();
    gone = l;
  }
  bool done = false;
  std::vector<rewinder::RestoredFile> files(1);
  files[0].path = CompactString("a");
  asio::co_spawn(io, [&, gone]() -> asio::awaitable<void> {
    auto op = rewinder::notify_restored_files(gone, files);
    co_await std::move(op);
    done = true;
  }, [](std::exception_ptr ep) { if (ep) std::rethrow_exception(ep); });
  settle(io);
  EXPECT_TRUE(done);
}

TEST(SlashPath, Forms) {
  EXPECT_EQ(rewinder::slash_path("C:\\work\\app\\src\\index.html"), "C:/work/app/src/index.html");
  EXPECT_EQ(rewinder::slash_path(""), "");
  EXPECT_EQ(rewinder::slash_path("src/a.txt"), "src/a.txt");
  EXPECT_EQ(rewinder::slash_path(std::string("bad\xff\\x")), "bad\xEF\xBF\xBD/x");
}

}  // namespace rewinder_test
