// Many threads deciding, pausing and snapshotting through the one state lock at once (run under the
// thread sanitizer as well): nothing races, and every snapshot is a state some thread saw.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "registry_fixture.h"
#include "runtime/registry_lookups.h"

namespace corvane_registry_stress_test {

using namespace corvane_registry_fixture;
using R = StandardCoordinatorRegistry;

TEST(RegistryStress, EightThreadsOfVerdictsPausesAndSnapshots) {
  constexpr int kThreads = 8;
  constexpr int kEach = 10000;
  RegistryFixture f;
  const Uuid p = ids::new_uuid_v7();
  f.add_live(descriptor("lead", p, std::nullopt, "w"));
  f.add_live(descriptor("peer", p, "lead"));
  f.add_dormant(descriptor("leaf", p, "peer"));
  auto snapshots = f.registry_->subscribe_pause_snapshots();

  std::vector<std::thread> threads;
  std::vector<int> open_seen(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const PauseScope scopes[] = {PauseScope::global(), PauseScope::project(p), PauseScope::workflow("w", p),
                                   PauseScope::session(AgentHandle("peer"))};
      for (int i = 0; i < kEach; ++i) {
        const PauseScope& scope = scopes[(i + t) % 4];
        switch (i % 4) {
          case 0:
            f.state([&](RegistryState& s) { R::fence_record_pause(s, scope); });
            break;
          case 1:
            f.state([&](RegistryState& s) { R::fence_record_resume(s, scope); });
            break;
          case 2:
            if (f.registry_->session_gate_open("leaf")) ++open_seen[t];
            break;
          default:
            f.registry_->publish(f.registry_->pause_state());
        }
      }
    });
  }
  for (auto& th : threads) th.join();

  // Whatever the interleaving, the fence obeys its own rule: a resumed entry sits beneath a paused one.
  f.state([](RegistryState& s) {
    for (const auto& [scope, resumed] : s.operator_fence) {
      if (!resumed) continue;
      auto chain = R::covering_chain(s, scope);
      auto nearest = pause_fence::first_decision(std::span(chain).subspan(1), s.operator_fence);
      EXPECT_EQ(nearest, std::optional<bool>(false)) << scope.debug();
    }
  });
  std::size_t received = 0;
  std::uint64_t missed = 0;
  for (;;) {
    auto v = snapshots.try_receive();
    if (v) {
      ++received;
      continue;
    }
    if (v.error().kind != async::BroadcastError::Kind::lagged) break;
    missed += v.error().missed;
  }
  EXPECT_EQ(received + missed, static_cast<std::size_t>(kThreads * kEach / 4));
}

}  // namespace corvane_registry_stress_test
