// Building the registry from what the bootstrap recovered from the event logs, its project scopes and
// tool registries, and its write-once slots.
#include <gtest/gtest.h>

#include "base/log/log.h"
#include "registry_fixture.h"
#include "runtime/role_handle.h"
#include "runtime/worktrees.h"

namespace corvane_registry_construction_test {

using namespace corvane_registry_fixture;

struct ToolSet : BuiltinToolSet {};

TEST(RegistryConstruction, RecoveredSessionsBecomeDormantEntries) {
  RegistryFixture f;
  const Uuid app = f.project("app");
  const Uuid gone = ids::new_uuid_v7();  // unknown to the index
  const Uuid orch_task = ids::new_uuid_v7();
  const AgentHandle orch = factory::role_handle(events::AgentType::Orchestrator, orch_task);
  const Uuid leader_task = ids::new_uuid_v7();
  const AgentHandle leader = factory::role_handle(events::AgentType::Leader, leader_task);
  const Uuid stray_task = ids::new_uuid_v7();
  const AgentHandle stray = factory::role_handle(events::AgentType::Orchestrator, stray_task);

  Recovery r;
  r.orchestrators = {{app, true, orch_task}, {gone, false, stray_task}};
  r.dormant = {
      // A Leader of an unfinished workflow in its isolated worktree: held for its Orchestrator.
      {std::string("wf-1"), leader_task, CompactString("wf-1"), orch, leader, events::AgentType::Leader, app, false},
      // The same handle as the unknown project's Orchestrator: replaces its dormant entry.
      {std::nullopt, stray_task, std::nullopt, std::nullopt, stray, events::AgentType::Implementer, std::nullopt, true},
      // A worktree name that would climb out of the worktrees folder is not joined.
      {std::string("../../etc"), ids::new_uuid_v7(), std::nullopt, leader, AgentHandle("implementer-x"),
       events::AgentType::Implementer, app, false},
  };
  log::Capture logs;
  f.make_registry(std::move(r));
  const auto root = f.index_->entry(app)->path;

  f.state([&](RegistryState& s) {
    EXPECT_TRUE(s.live.empty());
    ASSERT_EQ(s.dormant.size(), 4u);

    const DormantEntry& o = s.dormant.find(orch.view())->second;
    EXPECT_EQ(o.descriptor, (SessionDescriptor{"app", orch, std::nullopt, std::nullopt, app, true, true, false,
                                               events::AgentType(events::AgentType::Orchestrator)}));
    EXPECT_EQ(o.workspace_root, root);
    EXPECT_EQ(o.task_id, orch_task);

    const DormantEntry& l = s.dormant.find(leader.view())->second;
    EXPECT_EQ(l.descriptor.title, leader.view());
    EXPECT_EQ(l.descriptor.parent, orch);
    EXPECT_TRUE(l.descriptor.retired);
    EXPECT_FALSE(l.descriptor.frozen);
    EXPECT_EQ(l.workspace_root, root / ".brisklode" / "worktrees" / "wf-1");
    EXPECT_TRUE(s.held_leaders.contains(leader.view()));
    EXPECT_EQ(s.held_leaders.size(), 1u);

    // The recovered session took the stray Orchestrator's place; the standing map still names it.
    const DormantEntry& st = s.dormant.find(stray.view())->second;
    EXPECT_EQ(st.descriptor.agent_type, events::AgentType(events::AgentType::Implementer));
    EXPECT_TRUE(st.descriptor.detached);
    EXPECT_EQ(st.workspace_root, std::filesystem::path{});
    EXPECT_EQ(s.standing_orchestrators.at(gone), stray);
    EXPECT_EQ(s.standing_orchestrators.at(app), orch);

    EXPECT_EQ(s.dormant.find("implementer-x")->second.workspace_root, root);
  });
  int warned = 0;
  for (const auto& rec : logs.records())
    if (rec.message == "a recovered session's worktree name is not one folder name; it works in its project root")
      ++warned;
  EXPECT_EQ(warned, 1);
}

TEST(RegistryConstruction, AnOrchestratorOfAnUnknownProjectHasAnEmptyTitleAndRoot) {
  RegistryFixture f;
  const Uuid task = ids::new_uuid_v7();
  Recovery r;
  r.orchestrators = {{ids::new_uuid_v7(), false, task}};
  f.make_registry(std::move(r));
  auto summaries = f.registry_->agent_summaries();
  ASSERT_EQ(summaries.size(), 1u);
  EXPECT_EQ(summaries[0].title, "");
  EXPECT_EQ(summaries[0].handle.str(), "orchestrator-" + task.to_string());
  f.state([](RegistryState& s) { EXPECT_TRUE(s.dormant.begin()->second.workspace_root.empty()); });
}

TEST(RegistryConstruction, AnEmptyRecoveryGivesAnEmptyRegistry) {
  RegistryFixture f;
  f.state([](RegistryState& s) {
    EXPECT_TRUE(s.live.empty());
    EXPECT_TRUE(s.dormant.empty());
    EXPECT_TRUE(s.standing_orchestrators.empty());
    EXPECT_TRUE(s.held_leaders.empty());
    EXPECT_FALSE(s.root_session.has_value());
  });
}

TEST(RegistryConstruction, AProjectScopeIsCreatedOnceAndWiredFromTheFilledSlots) {
  RegistryFixture f;
  const Uuid p = ids::new_uuid_v7();
  auto first = f.state([&](RegistryState& s) { return f.registry_->project_scope(s, p); });
  auto second = f.state([&](RegistryState& s) { return f.registry_->project_scope(s, p); });
  EXPECT_EQ(first, second);
  EXPECT_EQ(first->scope_key(), "project:" + p.to_string());
  EXPECT_FALSE(first->project_hook().filled());  // made before the slot was filled: never wired
  EXPECT_EQ(f.registry_->project_scopes().size(), 1u);
}

TEST(RegistryConstruction, ASecondFillOfASlotIsIgnored) {
  RegistryFixture f;
  auto a = std::make_shared<ProjectScope>(ids::new_uuid_v7());
  auto b = std::make_shared<ProjectScope>(ids::new_uuid_v7());
  f.registry_->set_machine_scope(a);
  f.registry_->set_machine_scope(b);
  EXPECT_EQ(*f.registry_->machine_scope(), a);
  EXPECT_EQ(b.use_count(), 1);  // dropped, not kept

  int calls = 0;
  f.registry_->set_scope_resume_hook([&calls](const PauseScope&) { calls += 1; });
  f.registry_->set_scope_resume_hook([&calls](const PauseScope&) { calls += 100; });
  (*f.registry_->scope_resume_hook())(PauseScope::global());
  EXPECT_EQ(calls, 1);
}

TEST(RegistryConstructionDeathTest, AStandupBeforeEverySlotIsFilledAborts) {
#ifdef NDEBUG
  GTEST_SKIP() << "checked in debug builds only";
#endif
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  RegistryFixture f;
  f.registry_->set_machine_scope(std::make_shared<ProjectScope>(ids::new_uuid_v7()));
  EXPECT_DEATH(f.registry_->assert_slots_filled("the first standup"),
               "registry slots still empty at the first standup: machine coordinator, human-edge notifier, project hook "
               "source, workflow resolver, schedulers, scope resume hook, consolidation dispatcher");
}

TEST(RegistryConstruction, ProjectToolsExistOnlyOverABuiltinToolSet) {
  {
    RegistryFixture f;  // no tool set in the services
    const Uuid p = ids::new_uuid_v7();
    EXPECT_EQ(f.state([&](RegistryState& s) { return f.registry_->project_tools(s, p); }), nullptr);
    f.state([](RegistryState& s) { EXPECT_TRUE(s.project_tool_registries.empty()); });
  }
  {
    SessionServices services;
    services.builtin_tools = std::make_shared<ToolSet>();
    RegistryFixture f({}, services);
    const Uuid p = ids::new_uuid_v7();
    auto tools = f.state([&](RegistryState& s) { return f.registry_->project_tools(s, p); });
    ASSERT_NE(tools, nullptr);
    EXPECT_EQ(tools->builtin, services.builtin_tools);
    EXPECT_NE(tools->mcp, nullptr);
    EXPECT_EQ(f.state([&](RegistryState& s) { return f.registry_->project_tools(s, p); }), tools);
    EXPECT_EQ(f.registry_->project_tool_registry(p), tools);
  }
}

TEST(Worktrees, PathUnderTheProjectMarkerFolder) {
  EXPECT_EQ(worktrees::worktree_path("/work/app", "wf-1"), std::filesystem::path("/work/app/.brisklode/worktrees/wf-1"));
  EXPECT_EQ(worktrees::worktree_path("/work/app", std::nullopt), std::filesystem::path("/work/app"));
  for (std::string_view bad : {std::string_view(""), std::string_view("."), std::string_view(".."), std::string_view("a/b"), std::string_view("../x"), std::string_view("a\0b", 3)})
    EXPECT_FALSE(worktrees::is_plain_name(bad)) << bad;
  EXPECT_TRUE(worktrees::is_plain_name("wf-1..2"));
}

}  // namespace corvane_registry_construction_test
