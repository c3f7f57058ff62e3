// Many tasks deliver to one dormant session at once (run under the thread sanitizer as well): the session
// is woken once, and every input arrives exactly once, in each sender's order.
#include <gtest/gtest.h>

#include <latch>
#include <map>

#include "base/async/runtime.h"
#include "launcher_fixture.h"

namespace corvane_delivery_race_test {

using namespace corvane_launcher_fixture;

TEST(DeliveryRace, EightTasksWakeOneDormantSessionOnce) {
  constexpr int kTasks = 8;
  constexpr int kEach = 10000;
  LauncherFixture f;
  const Uuid p = f.project("a");
  f.add_dormant_at(typed("impl-1", events::AgentType::Implementer, p, "lead"));
  auto changes = f.registry_->subscribe_changes();

  std::latch done(kTasks);
  std::vector<int> failures(kTasks, 0);
  {
    async::Runtime rt({.worker_threads = 4});
    for (int t = 0; t < kTasks; ++t) {
      async::spawn(rt.make_strand(), "deliver", [&, t]() -> asio::awaitable<void> {
        const std::string sender = "sender-" + std::to_string(t);
        for (int i = 0; i < kEach; ++i) {
          auto in = turn_input(*f.clock_, agent_source(sender), std::to_string(i));
          auto op = f.registry_->deliver(AgentHandle("impl-1"), std::move(in));
          auto r = co_await std::move(op);
          if (!r) ++failures[t];
        }
        done.count_down();
      });
    }
    done.wait();
  }
  for (int t = 0; t < kTasks; ++t) EXPECT_EQ(failures[t], 0) << t;
  EXPECT_EQ(f.launcher_->count(), 1u);
  int upserted = 0;
  for (const auto& c : drain(changes)) upserted += std::holds_alternative<SessionChange::Upserted>(c.v);
  EXPECT_EQ(upserted, 1);

  std::map<std::string, int> next;
  std::size_t total = 0;
  for (const auto& in : f.launcher_->inputs("impl-1")) {
    const auto& agent = std::get<events::PromptSource::Agent>(in.source.v);
    int& expected = next[agent.handle.str()];
    EXPECT_EQ(in.text, std::to_string(expected)) << agent.handle.str();
    ++expected;
    ++total;
  }
  EXPECT_EQ(total, static_cast<std::size_t>(kTasks * kEach));
  for (const auto& [sender, n] : next) EXPECT_EQ(n, kEach) << sender;
}

}  // namespace corvane_delivery_race_test
