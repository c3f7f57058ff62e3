// Owed wakes and the follow-up of a resumed scope: which debts are paid, kept or dropped, and the order of
// a Global resume (hook outside the lock, standing Orchestrators, then the debts).
#include <gtest/gtest.h>

#include <functional>

#include "base/log/log.h"
#include "launcher_fixture.h"
#include "events/event_scope.h"
#include "events/reader.h"
#include "runtime/role_handle.h"

namespace corvane_owed_wake_test {

using namespace corvane_launcher_fixture;
using T = events::AgentType;

bool owed(LauncherFixture& f, std::string_view h) {
  return f.state([&](RegistryState& s) { return s.owed_wakes.contains(h); });
}
void owe(LauncherFixture& f, std::string_view h) {
  f.state([&](RegistryState& s) { s.owed_wakes.insert(AgentHandle(h)); });
}

TEST(OwedWake, EachDebtIsPaidKeptOrDropped) {
  struct Case {
    const char* name;
    std::function<void(LauncherFixture&, const Uuid&)> setup;  // sets up "s" (and owes it unless noted)
    bool changed;
    bool still_owed;
    bool live_after;
  };
  auto dormant_peer = [](LauncherFixture& f, const Uuid& p) { f.add_dormant_at(typed("s", T::Implementer, p, "lead")); };
  const std::vector<Case> cases = {
      {"not owed", [](LauncherFixture& f, const Uuid& p) { f.add_dormant_at(typed("other", T::Implementer, p, "lead")); },
       false, false, false},
      {"live and awake", [](LauncherFixture& f, const Uuid& p) { f.add_live(typed("s", T::Implementer, p, "lead")); },
       true, false, true},
      {"live and frozen",
       [](LauncherFixture& f, const Uuid& p) {
         auto d = typed("s", T::Implementer, p, "lead");
         d.frozen = true;
         f.add_live(d).stop.cancel();
       },
       true, false, true},
      {"live, stop requested", [](LauncherFixture& f, const Uuid& p) { f.add_live(typed("s", T::Implementer, p, "lead")).stop.cancel(); },
       false, true, true},
      {"live, engine ended", [](LauncherFixture& f, const Uuid& p) { f.add_live(typed("s", T::Implementer, p, "lead")).engine_join.done.cancel(); },
       false, true, true},
      {"dormant and frozen",
       [](LauncherFixture& f, const Uuid& p) {
         auto d = typed("s", T::Implementer, p, "lead");
         d.frozen = true;
         f.add_dormant_at(d);
       },
       true, false, false},
      {"dormant observer", [](LauncherFixture& f, const Uuid& p) { f.add_dormant_at(typed("s", T::Observer, p, "lead")); },
       true, false, false},
      {"dormant held Leader",
       [](LauncherFixture& f, const Uuid& p) {
         f.add_dormant_at(typed("s", T::Leader, p, "orch"));
         f.state([](RegistryState& s) { s.held_leaders.insert(AgentHandle("s")); });
       },
       true, false, false},
      {"inside an archived team",
       [dormant_peer](LauncherFixture& f, const Uuid& p) {
         dormant_peer(f, p);
         f.state([](RegistryState& s) { s.archive_markers.insert(AgentHandle("lead")); });
       },
       true, false, false},
      {"Oru conversation", [](LauncherFixture& f, const Uuid&) { f.add_dormant_at(typed("s", std::nullopt)); }, true, false,
       false},
      {"faulted project",
       [dormant_peer](LauncherFixture& f, const Uuid& p) {
         dormant_peer(f, p);
         f.state([&](RegistryState& s) { s.faulted_projects.emplace(p, "lost"); });
       },
       false, true, false},
      {"scope still paused",
       [dormant_peer](LauncherFixture& f, const Uuid& p) {
         dormant_peer(f, p);
         f.state([&](RegistryState& s) { StandardCoordinatorRegistry::fence_record_pause(s, PauseScope::project(p)); });
       },
       false, true, false},
      {"scope open: paid", dormant_peer, true, false, true},
      {"known to neither map", [](LauncherFixture&, const Uuid&) {}, true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LauncherFixture f;
    const Uuid p = f.project("a");
    c.setup(f, p);
    if (std::string_view(c.name) != "not owed") owe(f, "s");
    const bool changed = f.state([&](RegistryState& s) { return f.registry_->honour_owed_wake(s, "s"); });
    EXPECT_EQ(changed, c.changed);
    EXPECT_EQ(owed(f, "s"), c.still_owed);
    EXPECT_EQ(f.is_live("s"), c.live_after);
  }
}

TEST(OwedWake, AFailingResumeWarnsOnceAndDropsTheDebt) {
  LauncherFixture f;
  const Uuid p = f.project("a");
  f.add_dormant_at(typed("orphan", T::Implementer, p));  // a peer without a parent cannot be re-homed
  owe(f, "orphan");
  log::Capture logs;
  f.run_void(f.registry_->honour_owed_wakes());
  EXPECT_FALSE(owed(f, "orphan"));
  EXPECT_TRUE(f.is_dormant("orphan"));
  const char* message = "resume owed this session a wake but it could not be woken; it stays dormant and resumable";
  EXPECT_EQ(logs.count("corvane_runtime::standard_coordinator_registry::resume", message), 1u);
  for (const auto& r : logs.records())
    if (r.message == message) {
      EXPECT_EQ(*r.field("handle"), "orphan");
      EXPECT_EQ(*r.field("error"), "dormant peer orphan has no parent handle to re-home its observer group");
    }
  // The snapshot of the changed set reached the decision log.
  auto reader = events::EventReader::open(events::EventScope::global_log_path(f.data_dir()));
  ASSERT_TRUE(reader.has_value());
  EXPECT_EQ(reader->read_kind_between(0, 1000, "pause.parked_sessions")->size(), 1u);
}

TEST(OwedWake, AFaultedProjectsDebtIsPaidOnceTheFaultIsCleared) {
  LauncherFixture f;
  const Uuid p = f.project("a");
  f.add_dormant_at(typed("s", T::Implementer, p, "lead"));
  owe(f, "s");
  f.state([&](RegistryState& s) { s.faulted_projects.emplace(p, "lost"); });
  f.run_void(f.registry_->honour_owed_wakes());
  EXPECT_TRUE(owed(f, "s"));
  EXPECT_FALSE(f.is_live("s"));
  f.state([&](RegistryState& s) { s.faulted_projects.erase(p); });
  f.run_void(f.registry_->honour_owed_wakes());
  EXPECT_FALSE(owed(f, "s"));
  EXPECT_TRUE(f.is_live("s"));
}

TEST(WakeResumedScope, GlobalResumesStandingOrchestratorsThenPaysDebts) {
  LauncherFixture f;
  const Uuid open_project = f.project("open");
  const Uuid faulted_project = f.project("faulted");
  const Uuid archived_project = f.project("archived");
  const Uuid t_open = ids::new_uuid_v7(), t_faulted = ids::new_uuid_v7(), t_archived = ids::new_uuid_v7();
  Recovery recovery;
  recovery.orchestrators = {{open_project, true, t_open}, {faulted_project, false, t_faulted},
                            {archived_project, false, t_archived}};
  f.remake(std::move(recovery));
  ASSERT_TRUE(f.index_->archive(archived_project).value());
  const AgentHandle open_orch = factory::role_handle(T::Orchestrator, t_open);
  f.add_dormant_at(typed("impl-1", T::Implementer, open_project, open_orch.view()));
  f.state([&](RegistryState& s) {
    s.faulted_projects.emplace(faulted_project, "lost");
    s.owed_wakes.insert(AgentHandle("impl-1"));
  });
  // Delivery refuses the Orchestrator recovered frozen.
  EXPECT_TRUE(f.registry_->deliver_now(open_orch.view(), turn_input(*f.clock_, agent_source(), "hi"))
                  .error()
                  .is<DeliveryError::Frozen>());

  std::vector<std::string> order;
  std::size_t seen_in_hook = 0;
  f.registry_->set_scope_resume_hook([&](const PauseScope& scope) {
    order.push_back("hook " + scope.debug());
    seen_in_hook = f.registry_->agent_summaries().size();  // takes the state lock: the hook runs outside it
  });
  f.run_void(f.registry_->wake_resumed_scope(PauseScope::global()));

  EXPECT_EQ(order, std::vector<std::string>{"hook Global"});
  EXPECT_EQ(seen_in_hook, 4u);
  EXPECT_TRUE(f.is_live(open_orch.view()));
  f.state([&](RegistryState& s) { EXPECT_FALSE(s.live.find(open_orch.view())->second.descriptor.frozen); });
  EXPECT_TRUE(f.is_dormant(factory::role_handle(T::Orchestrator, t_faulted).view()));
  EXPECT_TRUE(f.is_dormant(factory::role_handle(T::Orchestrator, t_archived).view()));
  EXPECT_TRUE(f.is_live("impl-1"));
  EXPECT_FALSE(owed(f, "impl-1"));
  EXPECT_EQ(f.launcher_->count(), 2u);
  EXPECT_EQ(f.launcher_->last(open_orch.view())->launch.kind, AssemblyKind::Orchestrator);
}

TEST(WakeResumedScope, ASessionWithoutProjectResumesNoOrchestratorButPaysDebts) {
  LauncherFixture f;
  const Uuid p = f.project("a");
  const Uuid t = ids::new_uuid_v7();
  Recovery recovery;
  recovery.orchestrators = {{p, false, t}};
  f.remake(std::move(recovery));
  f.add_dormant_at(typed("impl-1", T::Implementer, p, "lead"));
  owe(f, "impl-1");
  f.run_void(f.registry_->wake_resumed_scope(PauseScope::session(AgentHandle("loner"))));
  EXPECT_TRUE(f.is_dormant(factory::role_handle(T::Orchestrator, t).view()));
  EXPECT_TRUE(f.is_live("impl-1"));
}

TEST(DormantLeaderForCascade, OnlyAnIdleLeaderOfThisOrchestratorAndProject) {
  struct Case {
    const char* name;
    std::function<void(LauncherFixture&, const Uuid&)> change;
    bool answered;
  };
  const std::vector<Case> cases = {
      {"eligible", [](LauncherFixture&, const Uuid&) {}, true},
      {"a live descendant",
       [](LauncherFixture& f, const Uuid& p) {
         f.add_dormant_at(typed("peer-1", T::Implementer, p, "leader-1"));
         f.add_live(typed("sub-1", T::Explorer, p, "peer-1"));
       },
       false},
      {"another project",
       [](LauncherFixture& f, const Uuid&) {
         f.state([&](RegistryState& s) { s.dormant.find(std::string_view("leader-1"))->second.descriptor.project = f.project("b"); });
       },
       false},
      {"another parent",
       [](LauncherFixture& f, const Uuid&) {
         f.state([](RegistryState& s) { s.dormant.find(std::string_view("leader-1"))->second.descriptor.parent = AgentHandle("orch-2"); });
       },
       false},
      {"frozen",
       [](LauncherFixture& f, const Uuid&) {
         f.state([](RegistryState& s) { s.dormant.find(std::string_view("leader-1"))->second.descriptor.frozen = true; });
       },
       false},
      {"not a Leader",
       [](LauncherFixture& f, const Uuid&) {
         f.state([](RegistryState& s) { s.dormant.find(std::string_view("leader-1"))->second.descriptor.agent_type = T::Planner; });
       },
       false},
      {"a cycle of parents above a live session",
       [](LauncherFixture& f, const Uuid& p) {
         f.add_dormant_at(typed("loop-a", T::Implementer, p, "loop-b"));
         f.add_dormant_at(typed("loop-b", T::Implementer, p, "loop-a"));
         f.add_live(typed("under-loop", T::Explorer, p, "loop-a"));
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LauncherFixture f;
    const Uuid p = f.project("a");
    const Uuid task = f.add_dormant_at(typed("leader-1", T::Leader, p, "orch-1"));
    c.change(f, p);
    auto got = f.registry_->dormant_leader_for_cascade(p, "orch-1", "leader-1");
    EXPECT_EQ(got, c.answered ? std::optional(task) : std::nullopt);
  }
  LauncherFixture f;
  EXPECT_EQ(f.registry_->dormant_leader_for_cascade(ids::new_uuid_v7(), "orch-1", "nobody"), std::nullopt);
}

}  // namespace corvane_owed_wake_test
