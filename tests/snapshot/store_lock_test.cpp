// The per-store lock: first come first served on one store, independent across stores.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include <signal.h>

#include "platform/process/process.h"
#include "snapshot/engine.h"
#include "snapshot/snapshot_fixture.h"

namespace corvane::snapshot {
namespace {

namespace fs = std::filesystem;
using testing::Workspace;

void wait_for_waiters(SnapshotEngine& engine, const fs::path& wt, std::size_t n) {
  for (int i = 0; i < 2000 && engine.lock_waiters(wt) < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(engine.lock_waiters(wt), n);
}

TEST(StoreLockOrder, CapturesOfOneStoreRunInTheOrderTheyAsked) {
  Workspace ws;
  ws.write("a.txt", "a");
  auto held = ws.engine().lock_store(ws.wt());
  ASSERT_TRUE(held);

  std::expected<std::optional<std::string>, SnapshotError> first, second;
  std::thread t1([&] { first = ws.engine().capture(ws.wt(), "first"); });
  wait_for_waiters(ws.engine(), ws.wt(), 1);
  // The second asks through another spelling of the same folder.
  const fs::path link = ws.data() / "wt-link";
  fs::create_directory_symlink(ws.wt(), link);
  std::thread t2([&] { second = ws.engine().capture(link, "second"); });
  wait_for_waiters(ws.engine(), ws.wt(), 2);

  *held = StoreGuard();  // release
  t1.join();
  t2.join();
  ASSERT_TRUE(first);
  ASSERT_TRUE(second);
  EXPECT_TRUE(first->has_value());   // the first staged everything...
  EXPECT_FALSE(second->has_value()); // ...so the second, after it, found nothing to record
  auto rows = ws.engine().history(ws.wt());
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].snapshot()->actor, "first");
}

TEST(StoreLockOrder, DifferentStoresRunInParallel) {
  Workspace a, b;
  b.write("b.txt", "b");
  auto held = a.engine().lock_store(a.wt());
  ASSERT_TRUE(held);
  // b's engine is a's engine in the product; here the same engine object is used for both worktrees.
  auto captured = a.engine().capture(b.wt(), "agent");  // would never return if it waited for a's lock
  ASSERT_TRUE(captured) << captured.error().message();
  EXPECT_TRUE(captured->has_value());
}

TEST(StoreLockOrder, AbandonedWaiterLeavesTheQueue) {
  Workspace ws;
  auto held = ws.engine().lock_store(ws.wt());
  ASSERT_TRUE(held);
  platform::CancelToken token;
  std::expected<StoreGuard, SnapshotError> abandoned;
  std::thread waiter([&] { abandoned = ws.engine().lock_store(ws.wt(), &token); });
  wait_for_waiters(ws.engine(), ws.wt(), 1);
  std::atomic<bool> next_got_it{false};
  std::thread next([&] {
    auto g = ws.engine().lock_store(ws.wt());
    next_got_it = g.has_value();
  });
  wait_for_waiters(ws.engine(), ws.wt(), 2);
  token.cancel();
  waiter.join();
  ASSERT_FALSE(abandoned);
  EXPECT_EQ(abandoned.error().code, std::errc::operation_canceled);
  *held = StoreGuard();
  next.join();
  EXPECT_TRUE(next_got_it);
}

// A cancelled capture kills its git (and what that git started) before the lock goes to the next caller,
// so nothing of the first capture can still hold the shadow index's lock file when the second starts.
TEST(StoreLockOrder, CancelledCaptureReleasesTheLockOnlyAfterItsGitIsGone) {
  testkit::TempDir tools;
  const fs::path pidfile = tools / "helper.pid";
  // Passes through to git, except that "write-tree" hangs in a helper process of its own.
  const auto git = testing::fake_git(
      tools.path(), "case \"$*\" in *write-tree*) sleep 300 & echo $! > '" + pidfile.string() +
                        ".tmp'; mv '" + pidfile.string() + ".tmp' '" + pidfile.string() +
                        "'; wait; exit 1;; esac; exec git \"$@\"");
  Workspace ws(GitRunner{git.string(), std::chrono::minutes(5)});
  ws.write("a.txt", "a");
  platform::CancelToken token;
  std::expected<std::optional<std::string>, SnapshotError> captured;
  std::thread t([&] { captured = ws.engine().capture(ws.wt(), "agent", &token); });
  for (int i = 0; i < 5000 && !fs::exists(pidfile); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (!fs::exists(pidfile)) {
    token.cancel();
    t.join();
    FAIL() << "the capture never reached write-tree: " << (captured ? "ok" : captured.error().message());
  }
  const pid_t helper = std::stoi(testkit::read_file(pidfile));
  token.cancel();
  auto next = ws.engine().lock_store(ws.wt());  // returns only once the capture gave the lock up
  ASSERT_TRUE(next);
  t.join();
  ASSERT_FALSE(captured);
  EXPECT_EQ(captured.error().code, std::errc::operation_canceled);
  // The helper got SIGKILL with its group; it may linger a moment as a zombie of init.
  std::string state;
  for (int i = 0; i < 200 && ::kill(helper, 0) == 0; ++i) {
    std::ifstream in("/proc/" + std::to_string(helper) + "/stat");
    std::getline(in, state);
    if (state.find(") Z") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(::kill(helper, 0) != 0 || state.find(") Z") != std::string::npos) << state;
}

}  // namespace
}  // namespace corvane::snapshot
