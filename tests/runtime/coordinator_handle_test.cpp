// The coordinator handles: the checks they make themselves (the peer roster, the Leader-only teardown),
// what they hand the registry, and their fixed answers once the registry has gone.
#include <gtest/gtest.h>

#include "base/error_chain.h"
#include "launcher_fixture.h"
#include "runtime/coordinator_handle.h"
#include "runtime/role_handle.h"

namespace corvane_coordinator_handle_test {

using namespace corvane_launcher_fixture;
using T = events::AgentType;

struct Scene {
  explicit Scene(LauncherFixture& f) : p(f.project("a")) {
    f.add_live(typed(orch, T::Orchestrator, p));
    f.state([&](RegistryState& s) { s.standing_orchestrators.insert_or_assign(p, AgentHandle(orch)); });
    f.add_live(typed(lead, T::Leader, p, orch));
  }
  SupervisorHandle supervisor(LauncherFixture& f, bool all_rounders) const {
    return SupervisorHandle(AgentHandle(all_rounders ? orch : lead), f.registry_, cancel, p, all_rounders);
  }
  Uuid p;
  std::string orch = factory::role_handle(T::Orchestrator, ids::new_uuid_v7()).str();
  std::string lead = factory::role_handle(T::Leader, ids::new_uuid_v7()).str();
  async::CancellationToken cancel;
};

TEST(SupervisorHandle, SpawnChecksTheRosterFirstThenStandsUpAndDeliversTheMission) {
  LauncherFixture f;
  Scene sc(f);
  const SupervisorHandle leader = sc.supervisor(f, false);
  const SupervisorHandle oru = sc.supervisor(f, true);
  struct Case {
    const SupervisorHandle* who;
    events::AgentType type;
    const char* refusal;  // empty: stood up
  };
  const std::vector<Case> cases = {
      {&leader, T::Inspector, "a inspector is outside this supervisor's peer roster"},
      {&leader, T::AllRounder, "a all-rounder is outside this supervisor's peer roster"},
      {&leader, T::Researcher, "a researcher is outside this supervisor's peer roster"},
      {&oru, T::Planner, "a planner is outside this supervisor's peer roster"},
      {&leader, T::Planner, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type.as_str());
    auto r = f.run(c.who->spawn_peer(c.type, "plan the change", ids::new_uuid_v7()));
    if (*c.refusal) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), c.refusal);
      continue;
    }
    ASSERT_TRUE(r.has_value()) << r.error();
    auto inputs = f.launcher_->inputs(r->view());
    ASSERT_EQ(inputs.size(), 1u);
    EXPECT_EQ(inputs[0].text, "plan the change");
    EXPECT_EQ(inputs[0].source,
              (events::PromptSource{events::PromptSource::Agent{CompactString(sc.lead), events::AgentRole::Leader}}));
    // The peer's lifetime is a child of the supervisor's cancellation.
    auto launched = f.launcher_->last(r->view());
    EXPECT_FALSE(launched->launch.teardown.is_cancelled());
    sc.cancel.cancel();
    EXPECT_TRUE(launched->launch.teardown.is_cancelled());
  }
}

TEST(SupervisorHandle, AnAllRounderSupervisorStandsOneUpAndStandupRefusalsKeepTheirWords) {
  LauncherFixture f;
  Scene sc(f);
  auto r = f.run(sc.supervisor(f, true).spawn_peer(T::AllRounder, "help", ids::new_uuid_v7()));
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(f.launcher_->inputs(r->view()).size(), 1u);
  f.state([&](RegistryState& s) { s.faulted_projects.emplace(sc.p, "lost"); });
  auto refused = f.run(sc.supervisor(f, false).spawn_peer(T::Planner, "m", ids::new_uuid_v7()));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "project " + sc.p.to_string() + " is faulted and parked: lost");
}

TEST(SupervisorHandle, DespawnUsesTheAuthorityOfWhatItDrives) {
  LauncherFixture f;
  Scene sc(f);
  f.add_live(typed("planner-1", T::Planner, sc.p, sc.lead));
  f.add_live(typed("ar-1", T::AllRounder, sc.p, sc.orch));
  f.add_live(typed("planner-2", T::Planner, sc.p, sc.orch));
  EXPECT_TRUE(sc.supervisor(f, true).despawn_peer("planner-2").error().is<DeliveryError::NoSuchSession>());
  EXPECT_TRUE(sc.supervisor(f, true).despawn_peer("ar-1").has_value());
  EXPECT_TRUE(sc.supervisor(f, false).despawn_peer("planner-1").has_value());
  EXPECT_FALSE(f.is_live("ar-1"));
  EXPECT_FALSE(f.is_live("planner-1"));
}

TEST(SupervisorHandle, PromptInterruptAndRuleReachOnlyItsReports) {
  LauncherFixture f;
  Scene sc(f);
  const SupervisorHandle leader = sc.supervisor(f, false);
  f.add_live(typed("planner-1", T::Planner, sc.p, sc.lead));
  f.add_live(typed("stranger", T::Planner, sc.p, sc.orch));
  ASSERT_TRUE(f.run(leader.prompt_peer(AgentHandle("planner-1"), "next")).has_value());
  EXPECT_TRUE(f.run(leader.prompt_peer(AgentHandle("stranger"), "next")).error().is<DeliveryError::NoSuchSession>());
  EXPECT_TRUE(
      f.run(leader.rule_peer(AgentHandle("stranger"), events::AdjudicationDecision::Proceed, 3, "ok")).error().is<DeliveryError::NoSuchSession>());
  // An idle report has no turn to steer.
  f.state([&](RegistryState& s) { core::SessionIngress::mark_idle(*s.live.at(AgentHandle("planner-1")).ingress, *f.clock_); });
  auto steer = leader.interrupt_peer("planner-1", "stop");
  ASSERT_FALSE(steer.has_value());
  EXPECT_TRUE(steer.error().is<DeliveryError::Refused>());
}

TEST(PeerScope, ListsLiveAndDormantChildrenSortedLeavingDetachedHuntersOut) {
  LauncherFixture f;
  Scene sc(f);
  f.add_live(typed("z-planner", T::Planner, sc.p, sc.lead));
  f.add_dormant_at(typed("a-designer", T::Designer, sc.p, sc.lead));
  f.add_live(typed("m-hunter", T::BugHunter, sc.p, sc.lead));
  auto detached = typed("b-hunter", T::BugHunter, sc.p, sc.lead);
  detached.detached = true;
  f.add_dormant_at(detached);
  f.add_live(typed("c-verifier", T::Verifier, sc.p, sc.lead));
  f.add_live(typed("d-planner", T::Planner, sc.p, sc.orch));
  auto rows = sc.supervisor(f, false).peer_scope().drivable_peers();
  EXPECT_EQ(rows, (std::vector<roster::PeerRow>{{AgentHandle("a-designer"), T::Designer},
                                                {AgentHandle("m-hunter"), T::BugHunter},
                                                {AgentHandle("z-planner"), T::Planner}}));
}

TEST(CoordinatorHandle, DespawnLeaderNamesAChildThatIsNoLeaderAndForwardsToNoMissingInspector) {
  LauncherFixture f;
  Scene sc(f);
  CoordinatorHandle orch(AgentHandle(sc.orch), f.registry_);
  f.add_live(typed("impl-1", T::Implementer, sc.p, sc.orch));
  f.add_live(typed("oru-x", std::nullopt, sc.p, sc.orch));
  struct Case {
    std::string target;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"impl-1", "impl-1 is not a Leader — its agent type is implementer; this teardown despawns a Leader and its whole subtree"},
      {"oru-x",
       "oru-x is not a Leader — its agent type is none (a Oru conversation); this teardown despawns a Leader and its whole "
       "subtree"},
      {"nobody", "no standing session answers to handle nobody"},
  };
  for (const Case& c : cases) {
    auto r = orch.despawn_leader(c.target);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), c.want);
  }
  ASSERT_TRUE(orch.despawn_leader(sc.lead).has_value());
  EXPECT_FALSE(f.is_live(sc.lead));

  auto none = f.run(orch.forward_to_inspector(turn_input(*f.clock_, agent_source(), "ruling")));
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
  EXPECT_EQ(orch.clone().handle(), AgentHandle(sc.orch));
  EXPECT_EQ(orch.ruler().role(), events::AgentRole::Orchestrator);
}

TEST(WorkflowLauncher, StartLeaderFromAnythingButTheLiveOrchestratorIsRefused) {
  LauncherFixture f;
  Scene sc(f);
  f.add_live(typed("oru-1", std::nullopt));
  WorkflowLauncher launcher(AgentHandle("oru-1"), f.registry_, sc.p);
  LeaderStandupRequest request{CompactString("wf-1"), std::nullopt, ids::new_uuid_v7(), false};
  auto r = launcher.start_leader(std::move(request), {}, {});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "could not launch the Leader: the Leader's parent oru-1 is not a live Orchestrator for project " +
                           sc.p.to_string());
  EXPECT_TRUE(launcher.own_ingress().has_value());
  EXPECT_FALSE(launcher.reusable_leader(sc.lead).has_value());

  WorkflowLauncher from_orch(AgentHandle(sc.orch), f.registry_, sc.p);
  LeaderStandupRequest fresh{CompactString("wf-2"), std::nullopt, ids::new_uuid_v7(), false};
  auto stood = from_orch.start_leader(std::move(fresh), {}, {});
  ASSERT_TRUE(stood.has_value()) << stood.error();
  EXPECT_TRUE(f.is_live(stood->handle.view()));
}

TEST(Handles, OnceTheRegistryHasGoneEachAnswersInItsFixedWay) {
  LauncherFixture f;
  Scene sc(f);
  const SupervisorHandle leader = sc.supervisor(f, false);
  CoordinatorHandle coordinator(AgentHandle(sc.orch), f.registry_);
  WorkflowLauncher launcher(AgentHandle(sc.orch), f.registry_, sc.p);
  f.registry_.reset();
  auto no_such = [](const DeliveryError& e, std::string_view h) {
    return e.is<DeliveryError::NoSuchSession>() && std::get<DeliveryError::NoSuchSession>(e.v).handle == h;
  };
  EXPECT_EQ(f.run(leader.spawn_peer(T::Planner, "m", ids::new_uuid_v7())).error(), "the coordinator registry has shut down");
  EXPECT_EQ(f.run(leader.spawn_peer(T::Inspector, "m", ids::new_uuid_v7())).error(),
            "a inspector is outside this supervisor's peer roster");
  EXPECT_TRUE(no_such(f.run(leader.prompt_peer(AgentHandle("t"), "x")).error(), "t"));
  EXPECT_TRUE(no_such(leader.interrupt_peer("t", "x").error(), "t"));
  EXPECT_TRUE(no_such(f.run(leader.rule_peer(AgentHandle("t"), events::AdjudicationDecision::Abort, 1, "no")).error(), "t"));
  EXPECT_TRUE(no_such(leader.despawn_peer("t").error(), "t"));
  EXPECT_TRUE(leader.peer_scope().drivable_peers().empty());
  EXPECT_TRUE(no_such(f.run(leader.ruler().rule(AgentHandle("t"), events::AdjudicationDecision::Abort, 1, "no")).error(), "t"));
  EXPECT_TRUE(no_such(f.run(coordinator.deliver(turn_input(*f.clock_, agent_source(), "x"))).error(), sc.orch));
  EXPECT_TRUE(no_such(f.run(coordinator.forward_to_inspector(turn_input(*f.clock_, agent_source(), "x"))).error(), sc.orch));
  EXPECT_TRUE(no_such(coordinator.despawn_leader("t").error(), "t"));
  EXPECT_FALSE(launcher.own_ingress().has_value());
  EXPECT_FALSE(launcher.reusable_leader("t").has_value());
  LeaderStandupRequest request{CompactString("wf"), std::nullopt, ids::new_uuid_v7(), false};
  EXPECT_EQ(launcher.start_leader(std::move(request), {}, {}).error(), "the coordinator registry has shut down");
  EXPECT_EQ(launcher.handle(), AgentHandle(sc.orch));
  EXPECT_FALSE(leader.cancellation().is_cancelled());
}

}  // namespace corvane_coordinator_handle_test
