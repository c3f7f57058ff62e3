// The coroutine face: results come back on the caller's executor, failures of the capture hook are
// logged once, and a cancelled token stops a running git.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "base/async/runtime.h"
#include "base/log/log.h"
#include "platform/process/process.h"
#include "snapshot/async_engine.h"
#include "snapshot/snapshot_fixture.h"

namespace corvane::snapshot {
namespace {

namespace fs = std::filesystem;

template <class T>
T run_on(async::Runtime& rt, std::move_only_function<asio::awaitable<T>()> body) {
  std::promise<T> done;
  auto fut = done.get_future();
  async::spawn(rt.executor(), "snapshot_test", [&done, body = std::move(body)]() mutable -> asio::awaitable<void> {
    done.set_value(co_await body());
  });
  return fut.get();
}

TEST(AsyncEngine, CaptureBaselineAndChurnThroughTheInterfaces) {
  testing::Workspace ws;
  ws.write("a.txt", "a\n");
  async::Runtime rt;
  auto engine = std::make_shared<AsyncSnapshotEngine>(
      std::make_shared<SnapshotEngine>(ws.data()));
  SnapshotCapture& hook = *engine;
  ChurnProbe& probe = *engine;
  const fs::path wt = ws.wt();

  auto tree = run_on<CaptureResult>(rt, [&]() { return hook.capture(wt, "agent"); });
  ASSERT_TRUE(tree && tree->has_value());
  auto baseline = run_on<TreeResult>(rt, [&]() { return probe.capture_baseline(wt, nullptr); });
  ASSERT_TRUE(baseline);
  EXPECT_EQ(*baseline, **tree);
  ws.write("a.txt", "a\nb\n");
  auto churn = run_on<ChurnResult>(rt, [&]() { return probe.churn_since(wt, *baseline, nullptr); });
  ASSERT_TRUE(churn);
  EXPECT_EQ(*churn, 1u);
}

TEST(AsyncEngine, FailedCaptureIsLoggedOnceAndReturned) {
  testing::Workspace ws(GitRunner{"corvane-no-such-git", std::chrono::minutes(1)});
  async::Runtime rt;
  AsyncSnapshotEngine engine(std::make_shared<SnapshotEngine>(ws.data(), ws.engine().runner()));
  log::Capture logs;
  const fs::path wt = ws.wt();
  auto r = run_on<CaptureResult>(rt, [&]() { return engine.capture(wt, "agent"); });
  ASSERT_FALSE(r);
  EXPECT_EQ(logs.count("corvane_snapshot", "worktree snapshot capture failed; the next turn's scan will recapture"), 1u);
  for (const auto& rec : logs.records()) {
    if (rec.message.starts_with("worktree snapshot capture failed")) {
      EXPECT_EQ(*rec.field("error"), "snapshot io error: No such file or directory");
    }
  }
}

TEST(AsyncEngine, CancelledBaselineKillsGitAndRemovesTheScratchIndex) {
  testkit::TempDir tools;
  const fs::path started = tools / "started";
  const auto git = testing::fake_git(tools.path(), "case \"$*\" in *write-tree*) touch '" + started.string() +
                                                       "'; sleep 300 & wait; exit 1;; esac; exec git \"$@\"");
  testing::Workspace ws(GitRunner{git.string(), std::chrono::minutes(5)});
  ws.write("a.txt", "a\n");
  async::Runtime rt;
  AsyncSnapshotEngine engine(std::make_shared<SnapshotEngine>(ws.data(), ws.engine().runner()));
  auto cancel = std::make_shared<platform::CancelToken>();
  std::thread canceller([&] {
    for (int i = 0; i < 10000 && !fs::exists(started); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    cancel->cancel();
  });
  const fs::path wt = ws.wt();
  auto r = run_on<TreeResult>(rt, [&]() { return engine.capture_baseline(wt, cancel); });
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, std::errc::operation_canceled);
  EXPECT_FALSE(fs::exists(ws.engine().repo_dir(wt) / "index.preview"));
  // The store is free again at once.
  EXPECT_EQ(ws.engine().lock_waiters(wt), 0u);
}

}  // namespace
}  // namespace corvane::snapshot
