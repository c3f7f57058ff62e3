#include "runtime/launch_errors.h"

#include <gtest/gtest.h>

#include <memory>

#include "runtime/composite_callback.h"

namespace corvane::runtime {
namespace {

TEST(LaunchErrorForms, DebugAndDisplay) {
  struct SpawnCase {
    SpawnError error;
    const char* debug;
  };
  const SpawnCase spawn_cases[] = {
      {{SpawnError::ChildStore{"create task folder", "disk full"}},
       R"(ChildStore { context: "create task folder", source: "disk full" })"},
      {{SpawnError::Mechanism{"standup", "no \"route\""}}, R"(Mechanism { context: "standup", source: "no \"route\"" })"},
      {{SpawnError::UnboundRole{"implementer"}}, R"(UnboundRole { role: "implementer" })"},
      {{SpawnError::DepthLimit{3}}, "DepthLimit { depth: 3 }"},
  };
  for (const auto& c : spawn_cases) EXPECT_EQ(c.error.debug(), c.debug);

  struct LeaderCase {
    LeaderLaunchError error;
    const char* debug;
    const char* display;
  };
  const std::string sid = "leader-0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b";
  const LeaderCase leader_cases[] = {
      {{LeaderLaunchError::Mechanism{"router unavailable"}}, R"(Mechanism("router unavailable"))",
       "could not launch the Leader: router unavailable"},
      {{LeaderLaunchError::ScopePaused{"project paused"}}, R"(ScopePaused("project paused"))",
       "the standup was fenced by a pause: project paused"},
      {{LeaderLaunchError::ResumeTargetGone{sid}}, R"(ResumeTargetGone("leader-0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b"))",
       "the Leader selected for resume no longer exists: leader-0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b"},
  };
  for (const auto& c : leader_cases) {
    EXPECT_EQ(c.error.debug(), c.debug);
    EXPECT_EQ(c.error.message(), c.display);
  }
}

TEST(CompositeCallbackRun, EachOnceInOrderFreedAfterItsCall) {
  std::vector<int> order;
  auto held_by_first = std::make_shared<int>(1);
  std::weak_ptr<int> watch = held_by_first;
  std::vector<CompositeCallback::Callback> list;
  list.emplace_back([&order, held = std::move(held_by_first)] { order.push_back(1); });
  list.emplace_back([&order, watch] {
    order.push_back(2);
    EXPECT_TRUE(watch.expired()) << "the first callback is freed before the second runs";
  });
  list.emplace_back([&order] { order.push_back(3); });
  CompositeCallback composite(std::move(list));
  composite();
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
  EXPECT_TRUE(composite.empty());
  composite();  // a second call has nothing left to run
  EXPECT_EQ(order.size(), 3u);

  CompositeCallback nothing;
  nothing();
  EXPECT_TRUE(nothing.empty());
}

}  // namespace
}  // namespace corvane::runtime
