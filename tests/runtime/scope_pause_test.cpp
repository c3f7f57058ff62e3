// Scope pause and resume: what a pause parks and owes, session exemptions, holds against operator
// decisions, the roster of operator debts, and the operator's project resume that acknowledges a fault.
#include <gtest/gtest.h>

#include "base/error_chain.h"
#include "events/event_scope.h"
#include "events/reader.h"
#include "launcher_fixture.h"

namespace corvane_scope_pause_test {

using namespace corvane_launcher_fixture;
using T = events::AgentType;
using Reason = core::PauseReason;

const Reason kOperator{Reason::Operator{}};
const Reason kCredits{Reason::OutOfCredits{}};
const Reason kBudget{Reason::Budget{false, 10, 5}};

struct Scene {
  explicit Scene(LauncherFixture& f) : p(f.project("a")), q(f.project("b")) {
    root = f.add_live(typed("oru", std::nullopt)).turn_interrupt->rearm();
    f.state([](RegistryState& s) { s.root_session = AgentHandle("oru"); });
    f.add_live(typed("orch", T::Orchestrator, p));
    f.state([&](RegistryState& s) { s.standing_orchestrators.insert_or_assign(p, AgentHandle("orch")); });
    f.add_live(typed("s1", T::Implementer, p, "orch"));
    f.add_live(typed("s2", T::Implementer, p, "orch"));
    f.add_live(typed("t1", T::Implementer, q, "lead-b"));
  }
  Uuid p, q;
  async::CancellationToken root;  // the root conversation's running turn
};

template <class E>
void ok(const E& r) {
  ASSERT_TRUE(r.has_value()) << error_chain::render(r.error());
}

bool stopped(LauncherFixture& f, std::string_view h) {
  return f.state([&](RegistryState& s) { return s.live.at(AgentHandle(h)).stop.is_cancelled(); });
}
bool owed(LauncherFixture& f, std::string_view h) {
  return f.state([&](RegistryState& s) { return s.owed_wakes.contains(h); });
}
std::optional<Reason> verdict(LauncherFixture& f, std::string_view h) {
  return f.registry_->scope_verdict(PauseScope::session(AgentHandle(h)));
}

std::vector<std::vector<CompactString>> rosters(LauncherFixture& f) {
  std::vector<std::vector<CompactString>> out;
  auto reader = events::EventReader::open(events::EventScope::global_log_path(f.data_dir()));
  if (!reader) return out;
  auto records = reader->read_kind_between(0, 1000, "pause.parked_sessions");
  if (!records) return out;
  for (const auto& r : *records) out.push_back(std::get<events::payload::PauseParkedSessions>(r.payload.v).handles);
  return out;
}

TEST(ScopePause, GlobalInterruptsTheRootButParksOnlyTheOthers) {
  LauncherFixture f;
  Scene sc(f);
  auto frozen = typed("frozen", T::Implementer, sc.p, "orch");
  frozen.frozen = true;
  async::CancellationToken frozen_turn = f.add_live(frozen).turn_interrupt->rearm();
  LiveEntry& closed = f.add_live(typed("closed", T::Implementer, sc.p, "orch"));
  closed.engine_join.done.cancel();
  async::CancellationToken closed_turn = closed.turn_interrupt->rearm();
  auto snapshots = f.registry_->subscribe_pause_snapshots();
  auto projects = f.registry_->subscribe_project_changes();

  ok(f.run(f.registry_->pause_scope(PauseScope::global(), kOperator)));
  EXPECT_TRUE(sc.root.is_cancelled());
  EXPECT_FALSE(stopped(f, "oru"));
  EXPECT_FALSE(owed(f, "oru"));
  for (std::string_view h : {"orch", "s1", "s2", "t1"}) {
    EXPECT_TRUE(stopped(f, h)) << h;
    EXPECT_TRUE(owed(f, h)) << h;
  }
  EXPECT_FALSE(frozen_turn.is_cancelled());
  EXPECT_FALSE(closed_turn.is_cancelled());
  EXPECT_FALSE(stopped(f, "frozen"));
  EXPECT_FALSE(owed(f, "closed"));
  EXPECT_EQ(drain(snapshots).size(), 1u);
  EXPECT_EQ(drain(projects).size(), 1u);  // the one project with a standing Orchestrator
  ASSERT_EQ(rosters(f).size(), 1u);
  EXPECT_EQ(rosters(f)[0], (std::vector<CompactString>{"orch", "s1", "s2", "t1"}));
}

TEST(ScopePause, ASessionResumeIsAnExemptionUntilItsProjectIsPausedAgain) {
  LauncherFixture f;
  Scene sc(f);
  ok(f.run(f.registry_->pause_scope(PauseScope::project(sc.p), kOperator)));
  // s1's engine winds down to dormant; its scope is resumed on its own and its debt paid.
  f.run_void(f.registry_->retire_session(AgentHandle("s1"), ids::new_uuid_v7(), SessionExit{SessionExit::Ended{RunEnd{RunEnd::Cancelled{}}}}));
  EXPECT_TRUE(f.is_dormant("s1"));
  ok(f.run(f.registry_->resume_scope(PauseScope::session(AgentHandle("s1")))));
  EXPECT_TRUE(f.is_live("s1"));
  EXPECT_FALSE(verdict(f, "s1").has_value());
  EXPECT_EQ(verdict(f, "s2"), kOperator);
  EXPECT_FALSE(owed(f, "s1"));

  ok(f.run(f.registry_->pause_scope(PauseScope::project(sc.p), kOperator)));
  EXPECT_EQ(verdict(f, "s1"), kOperator);
  EXPECT_TRUE(stopped(f, "s1"));
  EXPECT_TRUE(owed(f, "s1"));
}

TEST(ScopePause, GlobalResumeDropsOutOfCreditsAndKeepsBudget) {
  LauncherFixture f;
  Scene sc(f);
  ok(f.run(f.registry_->pause_scope(PauseScope::global(), kCredits)));
  ok(f.run(f.registry_->pause_project(sc.p, kBudget)));
  ok(f.run(f.registry_->pause_scope(PauseScope::project(sc.q), kOperator)));
  ok(f.run(f.registry_->resume_scope(PauseScope::global())));
  EXPECT_EQ(f.registry_->scope_verdict(PauseScope::project(sc.p)), kBudget);
  EXPECT_FALSE(f.registry_->scope_verdict(PauseScope::project(sc.q)).has_value());
  EXPECT_FALSE(f.registry_->scope_verdict(PauseScope::global()).has_value());
  f.state([](RegistryState& s) { EXPECT_EQ(s.holds.size(), 1u); });

  // Releasing the budget hold of a project the operator also paused leaves it paused and wakes nobody.
  ok(f.run(f.registry_->pause_project(sc.p, kOperator)));
  f.run_void(f.registry_->retire_session(AgentHandle("s2"), ids::new_uuid_v7(), SessionExit{SessionExit::Ended{RunEnd{RunEnd::Cancelled{}}}}));
  ok(f.run(f.registry_->release_hold(PauseScope::project(sc.p))));
  EXPECT_EQ(f.registry_->scope_verdict(PauseScope::project(sc.p)), kOperator);
  EXPECT_TRUE(f.is_dormant("s2"));
  ok(f.run(f.registry_->resume_project_scope(sc.p)));
  EXPECT_TRUE(f.is_live("s2"));
}

TEST(ScopePause, TheRosterListsOperatorDebtsOnly) {
  LauncherFixture f;
  Scene sc(f);
  ok(f.run(f.registry_->pause_project(sc.q, kBudget)));
  EXPECT_TRUE(owed(f, "t1"));
  EXPECT_EQ(rosters(f), (std::vector<std::vector<CompactString>>{{}}));
  ok(f.run(f.registry_->pause_scope(PauseScope::session(AgentHandle("s1")), kOperator)));
  EXPECT_EQ(rosters(f).back(), (std::vector<CompactString>{"s1"}));
  EXPECT_FALSE(stopped(f, "s2"));
}

TEST(ScopePause, RefusalsChangeNothing) {
  LauncherFixture f;
  Scene sc(f);
  struct Case {
    PauseScope scope;
    Reason reason;
    std::string want;
  };
  const Uuid unknown = ids::new_uuid_v7();
  const std::vector<Case> cases = {
      {PauseScope::global(), Reason{Reason::Archived{}},
       "archive is not a pause — use archive_session, whose marker no scope resume can clear"},
      {PauseScope::project(unknown), kOperator, core::RouteError{core::RouteError::UnknownProject{unknown}}.message()},
      {PauseScope::session(AgentHandle("nobody")), kOperator,
       core::RouteError{core::RouteError::NoSuchSession{"nobody"}}.message()},
  };
  auto snapshots = f.registry_->subscribe_pause_snapshots();
  for (const Case& c : cases) {
    auto r = f.run(f.registry_->pause_scope(c.scope, c.reason));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), c.want);
  }
  EXPECT_TRUE(drain(snapshots).empty());
  EXPECT_FALSE(stopped(f, "s1"));
  f.state([](RegistryState& s) {
    EXPECT_TRUE(s.operator_fence.empty());
    EXPECT_TRUE(s.owed_wakes.empty());
  });
}

TEST(ProjectResume, AFaultStillParkingIsRefusedThenAcknowledged) {
  LauncherFixture f;
  Scene sc(f);
  ok(f.run(f.registry_->pause_project(sc.p, kOperator)));
  f.registry_->fault_project_if_orchestrator(sc.p, "orch", "lost");
  auto r = f.run(f.registry_->resume_project(sc.p));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(),
            "project " + sc.p.to_string() + "'s agents are still parking; retry resume after they are dormant");
  for (std::string_view h : {"orch", "s1", "s2"})
    f.run_void(f.registry_->retire_session(AgentHandle(h), ids::new_uuid_v7(), SessionExit{SessionExit::Ended{RunEnd{RunEnd::Cancelled{}}}}));
  auto projects = f.registry_->subscribe_project_changes();
  auto cleared = f.run(f.registry_->resume_project(sc.p));
  ok(cleared);
  EXPECT_TRUE(*cleared);
  EXPECT_EQ(drain(projects), (std::vector<ProjectChange>{{ProjectChange::Tag::FaultCleared, sc.p}}));
  // The operator pause stays: acknowledging a fault lifts nothing.
  EXPECT_EQ(f.registry_->scope_verdict(PauseScope::project(sc.p)), kOperator);
  EXPECT_TRUE(f.is_dormant("s1"));

  // Not faulted any more: the project's scope is resumed and its debts paid.
  auto resumed = f.run(f.registry_->resume_project(sc.p));
  ok(resumed);
  EXPECT_FALSE(*resumed);
  EXPECT_TRUE(f.is_live("s1"));
  // The dormant standing Orchestrator is resumed under the handle of its task.
  f.state([&](RegistryState& s) { EXPECT_TRUE(s.live.contains(s.standing_orchestrators.at(sc.p))); });

  const Uuid unknown = ids::new_uuid_v7();
  auto none = f.run(f.registry_->resume_project(unknown));
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(none.error().is<core::RouteError::UnknownProject>());
}

}  // namespace corvane_scope_pause_test
