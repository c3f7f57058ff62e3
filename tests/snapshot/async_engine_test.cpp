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

namespace corvane::snapshot {
namespace {

// Waiters for a store's lock hold no thread: with two blocking threads, one busy with a capture that
// hangs and four more captures queued behind it on the same store, a capture of another store still runs.
// Then the queue drains in the order it formed.
TEST(AsyncEngineLock, QueuedCapturesHoldNoThreadAndRunInOrder) {
  testing::Workspace a;
  testing::Workspace b;
  testkit::TempDir tools;
  const fs::path go = tools / "go";
  const fs::path hanging = tools / "hanging";
  const auto git = testing::fake_git(
      tools.path(), "if [ \"$(pwd -P)\" = '" + fs::canonical(a.wt()).string() + "' ]; then case \"$*\" in *write-tree*)\n"
                    "  touch '" + hanging.string() + "'; while [ ! -e '" + go.string() + "' ]; do sleep 0.02; done;;\n"
                    "esac; fi\nexec git \"$@\"");
  a.write("a.txt", "a\n");
  b.write("b.txt", "b\n");
  async::Runtime rt({.worker_threads = 2, .blocking_threads = 2});
  AsyncSnapshotEngine engine(std::make_shared<SnapshotEngine>(a.data(), GitRunner{git.string(), std::chrono::minutes(5)}));
  auto strand = rt.make_strand();

  std::vector<std::string> finished;  // touched only on `strand`
  std::promise<void> all_a;
  auto launch = [&](fs::path wt, std::string actor, std::promise<void>* done) {
    async::spawn(strand, "capture_" + actor, [&engine, &finished, wt, actor, done]() -> asio::awaitable<void> {
      auto r = co_await engine.capture(wt, actor);
      EXPECT_TRUE(r) << actor << ": " << r.error().message();
      finished.push_back(actor);
      if (done != nullptr) done->set_value();
    });
  };
  launch(a.wt(), "a1", nullptr);
  for (int i = 0; i < 2000 && !fs::exists(hanging); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(fs::exists(hanging));
  for (const char* actor : {"a2", "a3", "a4"}) launch(a.wt(), actor, nullptr);
  launch(a.wt(), "a5", &all_a);
  std::promise<void> b_done;
  launch(b.wt(), "b", &b_done);
  const bool b_ran = b_done.get_future().wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  testkit::write_file(go, "");
  ASSERT_TRUE(b_ran) << "a capture of another store waited for threads held by queued waiters";
  all_a.get_future().wait();
  std::promise<std::vector<std::string>> seen;
  async::spawn(strand, "read_order", [&]() -> asio::awaitable<void> {
    seen.set_value(finished);
    co_return;
  });
  EXPECT_EQ(seen.get_future().get(), (std::vector<std::string>{"b", "a1", "a2", "a3", "a4", "a5"}));
  auto rows = a.engine().history(a.wt());
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].snapshot()->actor, "a1");
}

}  // namespace
}  // namespace corvane::snapshot
