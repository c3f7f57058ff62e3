// The operator's ruling on a frozen Orchestrator and the requests routed to a project's Orchestrator.
#include <gtest/gtest.h>

#include <functional>

#include "launcher_fixture.h"
#include "runtime/role_handle.h"

namespace corvane_routing_test {

using namespace corvane_launcher_fixture;
using T = events::AgentType;

std::string replace_all(std::string s, std::string_view from, std::string_view to) {
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) s.replace(at, from.size(), to);
  return s;
}

// A project whose standing Orchestrator froze on an escalation: live, frozen, its engine ended.
struct Frozen {
  explicit Frozen(LauncherFixture& f) : p(f.project("a")) {
    auto d = typed(handle.view(), T::Orchestrator, p);
    d.frozen = true;
    f.add_live(d).engine_join.done.cancel();
    f.state([&](RegistryState& s) { s.standing_orchestrators[p] = handle; });
  }
  Uuid p;
  Uuid task = ids::new_uuid_v7();
  AgentHandle handle = factory::role_handle(T::Orchestrator, task);
};

core::IngressInput ruling(LauncherFixture& f) { return turn_input(*f.clock_, operator_source(), "ship it"); }

TEST(FrozenOrchestratorRuling, TheFrozenSessionIsResumedWithTheRuling) {
  LauncherFixture f;
  Frozen fr(f);
  auto changes = f.registry_->subscribe_changes();
  auto r = f.registry_->resume_frozen_orchestrator(fr.p, fr.task, ruling(f));
  ASSERT_TRUE(r) << r.error().message();
  auto launched = f.launcher_->last(fr.handle.view());
  ASSERT_NE(launched, nullptr);
  EXPECT_TRUE(launched->launch.resume);
  ASSERT_TRUE(launched->launch.ruling);
  EXPECT_EQ(launched->launch.ruling->text, "ship it");
  f.state([&](RegistryState& s) {
    EXPECT_FALSE(s.live.at(fr.handle).descriptor.frozen);
    EXPECT_EQ(s.standing_orchestrators.at(fr.p), fr.handle);
  });
  EXPECT_EQ(drain(changes).size(), 1u);  // the resumed one announced

  // A second ruling finds it running again: success without effect.
  ASSERT_TRUE(f.registry_->resume_frozen_orchestrator(fr.p, fr.task, ruling(f)));
  EXPECT_EQ(f.launcher_->count(), 1u);
}

TEST(FrozenOrchestratorRuling, RefusalsLeaveTheFrozenSessionAlone) {
  struct Case {
    const char* name;
    std::function<void(LauncherFixture&, Frozen&)> setup;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"paused", [](LauncherFixture& f, Frozen& fr) {
         f.state([&](RegistryState& s) { StandardCoordinatorRegistry::fence_record_pause(s, PauseScope::project(fr.p)); });
       }, "project {p} is paused by you; resume it before applying a ruling"},
      {"global cap", [](LauncherFixture& f, Frozen&) {
         f.state([](RegistryState& s) { s.holds[PauseScope::global()] = {core::PauseReason::Budget{true, 2, 1}}; });
       }, "project {p} is paused at the global budget cap; raise the global cap before applying a ruling"},
      {"faulted", [](LauncherFixture& f, Frozen& fr) {
         f.state([&](RegistryState& s) { s.faulted_projects[fr.p] = "lost its Orchestrator"; });
       }, "project {p} is faulted and parked: lost its Orchestrator; explicitly resume it after diagnosis"},
      {"superseded by a running re-route", [](LauncherFixture& f, Frozen& fr) {
         f.state([&](RegistryState& s) { s.standing_orchestrators.erase(fr.p); });
         ASSERT_TRUE(f.registry_->ensure_orchestrator(fr.p));
       }, "the project's Orchestrator was superseded by a re-route after this freeze; the prior session can no longer "
          "be resumed"},
      {"archived before the lock", [](LauncherFixture& f, Frozen& fr) { ASSERT_TRUE(f.index_->archive(fr.p)); },
       "project {p} is archived; restore it before routing work there"},
  };
  for (const Case& c : cases) {
    LauncherFixture f;
    Frozen fr(f);
    c.setup(f, fr);
    const std::size_t launches = f.launcher_->count();
    auto r = f.registry_->resume_frozen_orchestrator(fr.p, fr.task, ruling(f));
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), replace_all(c.want, "{p}", fr.p.to_string())) << c.name;
    EXPECT_EQ(f.launcher_->count(), launches) << c.name;
    f.state([&](RegistryState& s) { EXPECT_TRUE(s.live.at(fr.handle).descriptor.frozen) << c.name; });
  }
}

TEST(FrozenOrchestratorRuling, AnEndedNewerOrchestratorMakesWayForTheRuling) {
  LauncherFixture f;
  Frozen fr(f);
  f.state([&](RegistryState& s) { s.standing_orchestrators.erase(fr.p); });
  auto newer = f.registry_->ensure_orchestrator(fr.p);
  ASSERT_TRUE(newer);
  f.launcher_->end(newer->view());
  auto changes = f.registry_->subscribe_changes();
  ASSERT_TRUE(f.registry_->resume_frozen_orchestrator(fr.p, fr.task, ruling(f)));
  EXPECT_FALSE(f.is_live(newer->view()));
  auto seen = drain(changes);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(std::get<SessionChange::Removed>(seen[0].v).handle, *newer);
  EXPECT_EQ(std::get<SessionChange::Upserted>(seen[1].v).descriptor.handle, fr.handle);
  EXPECT_EQ(f.state([&](RegistryState& s) { return s.standing_orchestrators.at(fr.p); }), fr.handle);
}

// ---- Routing ----------------------------------------------------------------------------------------------

TEST(RouteToProject, ADormantOrchestratorIsWokenAndGetsTheRequest) {
  LauncherFixture f;
  const Uuid p = f.project("a");
  const Uuid task = ids::new_uuid_v7();
  const AgentHandle h = factory::role_handle(T::Orchestrator, task);
  f.state([&](RegistryState& s) {
    s.dormant.insert_or_assign(h, DormantEntry{typed(h.view(), T::Orchestrator, p), {}, task});
    s.standing_orchestrators[p] = h;
  });
  auto routed = f.registry_->route_to_project(p, "add a login page", AgentHandle("oru-conv"));
  ASSERT_TRUE(routed) << routed.error().message();
  EXPECT_EQ(*routed, h);
  auto queued = f.launcher_->inputs(h.view());
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(queued[0].text, "add a login page");
  EXPECT_TRUE(queued[0].kind.is<core::IngressKind::Prompt>());
  EXPECT_EQ(queued[0].source, (events::PromptSource{events::PromptSource::Agent{CompactString("oru-conv"), events::AgentRole::Oru}}));

  // A second route reaches the same Orchestrator.
  ASSERT_EQ(f.registry_->route_to_project(p, "and a logout", AgentHandle("oru-conv")), h);
  queued = f.launcher_->inputs(h.view());  // what came after the first look
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(queued[0].text, "and a logout");
  EXPECT_EQ(f.launcher_->count(), 1u);
}

TEST(RouteToProject, APausedProjectRefusesAndStandsNothingUpUntilResumed) {
  LauncherFixture f;
  const Uuid p = f.project("a");
  f.state([&](RegistryState& s) { StandardCoordinatorRegistry::fence_record_pause(s, PauseScope::global()); });
  auto refused = f.registry_->route_to_project(p, "work", AgentHandle("oru-conv"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "project " + p.to_string() + " is paused by you; resume it before routing work");
  EXPECT_EQ(f.launcher_->count(), 0u);

  f.state([&](RegistryState& s) { StandardCoordinatorRegistry::fence_record_resume(s, PauseScope::global()); });
  auto routed = f.registry_->route_to_project(p, "work", AgentHandle("oru-conv"));
  ASSERT_TRUE(routed) << routed.error().message();
  EXPECT_EQ(f.launcher_->inputs(routed->view()).size(), 1u);
}

TEST(RouteToProject, UnknownProjectsAndClosedOrchestratorsAreRefused) {
  LauncherFixture f;
  const Uuid q = ids::new_uuid_v7();
  auto unknown = f.registry_->route_to_project(q, "work", AgentHandle("oru-conv"));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "no project is tracked under " + q.to_string());

  const Uuid p = f.project("a");
  auto h = f.registry_->ensure_orchestrator(p);
  ASSERT_TRUE(h);
  f.launcher_->end(h->view());
  auto closed = f.registry_->route_to_project(p, "work", AgentHandle("oru-conv"));
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().message(),
            "project " + p.to_string() + "'s Orchestrator is finishing its session transition; retry routing");
}

}  // namespace corvane_routing_test
