// Six tasks changing which sessions are live at once (also run under the thread sanitizer): pausing and
// resuming everything, archiving and unarchiving a team, despawning, retiring and waking, hibernating and
// parking. Afterwards every session is in one place only, and pause snapshots arrived in change order.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "base/log/log.h"
#include "launcher_fixture.h"

namespace corvane_retirement_stress_test {

using namespace corvane_launcher_fixture;
using T = events::AgentType;
using corvane::runtime::testing::run_on;
using corvane::runtime::testing::run_void_on;

constexpr int kRounds = 200;  // sized for two cores under the thread sanitizer
constexpr int kLeaders = 10;
constexpr int kPeersEach = 19;  // with the Leaders, 200 sessions

std::string leader(int i) { return "lead-" + std::to_string(i); }
std::string peer(int i, int j) { return "peer-" + std::to_string(i) + "-" + std::to_string(j); }

TEST(RetirementStress, SixTasksMoveTwoHundredSessionsAndEachEndsInOnePlace) {
  SessionServices services;
  services.idle_hibernate_after = std::chrono::seconds(0);
  LauncherFixture f({}, services);
  const Uuid p = f.project("a");
  f.add_live(typed("orch", T::Orchestrator, p));
  f.state([&](RegistryState& s) { s.standing_orchestrators.insert_or_assign(p, AgentHandle("orch")); });
  std::vector<std::string> handles;
  for (int i = 0; i < kLeaders; ++i) {
    f.add_live(typed(leader(i), T::Leader, p, "orch"));
    handles.push_back(leader(i));
    for (int j = 0; j < kPeersEach; ++j) {
      f.add_live(typed(peer(i, j), T::Implementer, p, leader(i)));
      handles.push_back(peer(i, j));
    }
  }
  // Tens of thousands of routine records would only slow the run down on the console.
  log::set_filter("warn");
  auto snapshots = f.registry_->subscribe_pause_snapshots();
  std::atomic<bool> done{false};
  std::vector<std::uint64_t> spent_seen;
  std::uint64_t received = 0;
  std::thread watcher([&] {
    for (;;) {
      const bool last = done.load();
      for (;;) {
        auto v = snapshots.try_receive();
        if (!v) {
          if (v.error().kind == async::BroadcastError::Kind::lagged) continue;
          break;
        }
        ++received;
        for (const auto& hold : v->budget_holds)
          if (hold.scope == PauseScope::global()) spent_seen.push_back(hold.spent);
      }
      if (last) break;
      std::this_thread::yield();
    }
  });

  auto& reg = f.registry_;
  auto cancelled = [] { return SessionExit{SessionExit::Ended{RunEnd{RunEnd::Cancelled{}}}}; };
  std::vector<std::function<void(asio::io_context&, int)>> tasks = {
      // Pause and resume everything: the hold's amount numbers the change.
      [&](asio::io_context& io, int i) {
        const core::PauseReason reason{core::PauseReason::Budget{true, static_cast<std::uint64_t>(i) + 1, 1}};
        (void)run_on(io, reg->pause_scope(PauseScope::global(), reason));
        (void)run_on(io, reg->release_hold(PauseScope::global()));
      },
      [&](asio::io_context& io, int i) {
        const AgentHandle root(leader(i % 3));
        (void)run_on(io, reg->archive_session(root));
        (void)run_on(io, reg->unarchive_session(root));
      },
      // Despawn a peer and let it come back dormant, as a recovered log would.
      [&](asio::io_context&, int i) {
        const std::string h = peer(3 + i % 3, i % kPeersEach);
        (void)reg->despawn_session(h);
        f.state([&](RegistryState& s) {
          if (!s.live.contains(h) && !s.dormant.contains(h))
            s.dormant.insert_or_assign(AgentHandle(h), DormantEntry{typed(h, T::Implementer, p, leader(3 + i % 3)), {},
                                                                    ids::new_uuid_v7()});
        });
      },
      // Retire a peer and wake it again.
      [&](asio::io_context& io, int i) {
        const std::string h = peer(6 + i % 3, i % kPeersEach);
        run_void_on(io, reg->retire_session(AgentHandle(h), ids::new_uuid_v7(), cancelled()));
        (void)f.resume(h);
      },
      [&](asio::io_context&, int i) {
        (void)reg->hibernate_idle_projects();
        (void)reg->park_scope(PauseScope::project(p));
        (void)reg->interrupt_session(peer(i % kLeaders, 0));
      },
      [&](asio::io_context& io, int i) {
        const std::string h = peer(i % kLeaders, kPeersEach - 1);
        run_void_on(io, reg->retire_session(AgentHandle(h), ids::new_uuid_v7(), cancelled()));
        (void)reg->is_archived(h);
        (void)f.resume(h);
      },
  };
  std::vector<std::thread> threads;
  for (auto& task : tasks)
    threads.emplace_back([&task] {
      asio::io_context io;
      for (int i = 0; i < kRounds; ++i) task(io, i);
    });
  for (auto& th : threads) th.join();
  done.store(true);
  watcher.join();
  log::init_from_env();

  f.state([&](RegistryState& s) {
    for (const std::string& h : handles) EXPECT_FALSE(s.live.contains(h) && s.dormant.contains(h)) << h;
    EXPECT_TRUE(s.archive_markers.empty());
    EXPECT_TRUE(s.holds.empty());
  });
  // Snapshots are sent under the lock: the amounts of the Global hold never go back.
  EXPECT_GT(received, 0u);
  EXPECT_FALSE(spent_seen.empty());
  for (std::size_t k = 1; k < spent_seen.size(); ++k) ASSERT_LE(spent_seen[k - 1], spent_seen[k]) << k;
}

}  // namespace corvane_retirement_stress_test
