#include "runtime/launch_errors.h"

#include <gtest/gtest.h>

#include <memory>

#include "base/error_chain.h"
#include "runtime/composite_callback.h"
#include "settings/document/model_role.h"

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
      {{SpawnError::Mechanism{"standup", "no \"route\""}},
       R"(Mechanism { context: "standup", source: Some("no \"route\"") })"},
      {{SpawnError::Mechanism{"factory dropped during child assembly", std::nullopt}},
       R"(Mechanism { context: "factory dropped during child assembly", source: None })"},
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

TEST(SpawnErrorText, DisplayAndChainLines) {
  struct Case {
    SpawnError error;
    const char* message;
    const char* line;  // error_chain::render
  };
  const Case cases[] = {
      {{SpawnError::ChildStore{"create task dir", "Permission denied (os error 13)"}},
       "creating the child task store: create task dir",
       "creating the child task store: create task dir: Permission denied (os error 13)"},
      {{SpawnError::Mechanism{"factory dropped during child assembly", std::nullopt}},
       "spawn mechanism failed: factory dropped during child assembly",
       "spawn mechanism failed: factory dropped during child assembly"},
      {{SpawnError::Mechanism{"session assembly task panicked", "task 7 panicked"}},
       "spawn mechanism failed: session assembly task panicked",
       "spawn mechanism failed: session assembly task panicked: task 7 panicked"},
      // A source whose text the line already holds is not repeated.
      {{SpawnError::ChildStore{"open event log", "open event log"}}, "creating the child task store: open event log",
       "creating the child task store: open event log"},
      {{SpawnError::DepthLimit{3}},
       "delegation depth limit reached (3 of 3): this agent may not spawn further subagents — do the remaining work "
       "directly and report back",
       "delegation depth limit reached (3 of 3): this agent may not spawn further subagents — do the remaining work "
       "directly and report back"},
      {SpawnError::unbound(settings::ModelRole::CheapCoder), "cheap coder has no model bound — bind it in Settings",
       "cheap coder has no model bound — bind it in Settings"},
      {SpawnError::unbound(settings::ModelRole::CustomAgent), "custom agents has no model bound — bind it in Settings",
       "custom agents has no model bound — bind it in Settings"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.message(), c.message);
    EXPECT_EQ(error_chain::render(c.error), c.line);
  }
  EXPECT_FALSE(SpawnError{SpawnError::DepthLimit{2}}.cause().has_value());
  EXPECT_FALSE(SpawnError::unbound(settings::ModelRole::Oru).cause().has_value());
}

TEST(SpawnErrorText, ModelRoleLabelsNameRolesInWordsNotKeys) {
  // Every label, in settings order: never the snake-case settings key where the two differ.
  const char* labels[] = {"oru",          "orchestrator",   "leader",         "planner",        "designer",
                          "implementer",  "researcher",     "design reviewer", "plan reviewer", "auditor",
                          "inspector",    "party pooper",   "detective",      "documenter",     "UI designer",
                          "bug hunter",   "all-rounder",    "verifier",       "plan verifier",  "design verifier",
                          "explorer",     "cheap coder",    "audit runner",   "adjudicator",    "workflow reviewer",
                          "custom agents", "observer",      "consolidator",   "safety classifier"};
  static_assert(std::size(labels) == settings::kModelRoleCount);
  for (std::size_t i = 0; i < settings::kModelRoleCount; ++i) {
    const auto role = settings::all_roles()[i];
    EXPECT_EQ(spawn_error::model_role_label(role), labels[i]) << settings::role_name(role);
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
