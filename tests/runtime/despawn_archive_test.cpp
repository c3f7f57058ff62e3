// The removal guard in both modes, despawn by the operator and by an agent within its authority, the turn
// interrupt, and archive markers over a team.
#include <gtest/gtest.h>

#include <functional>

#include "base/error_chain.h"
#include "base/log/log.h"
#include "events/event_scope.h"
#include "launcher_fixture.h"

namespace corvane_despawn_archive_test {

using namespace corvane_launcher_fixture;
using T = events::AgentType;
using R = StandardCoordinatorRegistry;

std::string guard(LauncherFixture& f, std::string_view h, RemovalMode mode) {
  auto r = f.state([&](RegistryState& s) { return R::check_removable(s, h, mode); });
  if (r) return "allowed";
  if (r.error().is<core::RouteError::NoSuchSession>()) return "NoSuchSession";
  return r.error().message();
}

// orch -> lead -> {impl, observer, inspector}; impl -> sub (dormant); a separate Oru conversation.
struct Team {
  explicit Team(LauncherFixture& f) : p(f.project("a")) {
    f.add_live(typed("orch", T::Orchestrator, p));
    f.state([&](RegistryState& s) { s.standing_orchestrators.insert_or_assign(p, AgentHandle("orch")); });
    f.add_live(typed("lead", T::Leader, p, "orch"));
    f.add_live(typed("impl", T::Implementer, p, "lead"));
    f.add_live(typed("observer", T::Observer, p, "lead"));
    f.add_dormant_at(typed("inspector", T::Inspector, p, "lead"));
    f.add_dormant_at(typed("sub", T::Planner, p, "impl"));
    f.add_live(typed("oru", std::nullopt));
  }
  Uuid p;
};

TEST(RemovalGuard, EachKindAndStateInBothModes) {
  struct Case {
    const char* handle;
    std::function<void(LauncherFixture&)> setup;
    std::string despawn;
    std::string archive;
  };
  const std::string inspector =
      "an inspector belongs to the oversight cadence: it ends with its inspection, and the next tick stands another up "
      "when one is gone";
  const std::vector<Case> cases = {
      {"oru", nullptr, "a Oru conversation is resident and cannot be despawned",
       "a Oru conversation is resident and cannot be archived"},
      {"observer", nullptr, "the task observer is despawned with its group anchor — despawn the anchor instead",
       "the task observer is archived with its group anchor — archive the anchor instead"},
      {"inspector", nullptr, inspector, inspector},
      {"orch", nullptr, "allowed",
       "an orchestrator is a project's spine and the next message to that project would mint a fresh one — archive the "
       "project instead"},
      {"nobody", nullptr, "NoSuchSession", "NoSuchSession"},
      {"impl", nullptr, "allowed", "allowed"},
      {"impl", [](LauncherFixture& f) { f.state([](RegistryState& s) { s.archive_markers.insert(AgentHandle("impl")); }); },
       "allowed", "'impl' is already archived"},
      {"sub", [](LauncherFixture& f) { f.state([](RegistryState& s) { s.archive_markers.insert(AgentHandle("lead")); }); },
       "allowed", "'sub' is already archived with 'lead' — unarchive 'lead' first if you want to put this one away on its own"},
      {"lead",
       [](LauncherFixture& f) { f.state([](RegistryState& s) { s.dormant.at(AgentHandle("sub")).descriptor.frozen = true; }); },
       "allowed",
       "'sub' is waiting on your decision for an escalation — resolve it (Proceed/Abort) before archiving, or it would be "
       "hidden while still holding the run"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.handle);
    LauncherFixture f;
    Team team(f);
    // A session of no type inside a project is no conversation: it goes on to the other checks.
    f.add_live(typed("custom", std::nullopt, team.p, "lead"));
    EXPECT_EQ(guard(f, "custom", RemovalMode::Archive), "allowed");
    if (c.setup) c.setup(f);
    EXPECT_EQ(guard(f, c.handle, RemovalMode::Despawn), c.despawn);
    EXPECT_EQ(guard(f, c.handle, RemovalMode::Archive), c.archive);
  }
}

TEST(Despawn, ALeaderGoesWithItsWholeTeamAndTheCascadeCountsThem) {
  LauncherFixture f;
  Team team(f);
  TaskJoin join = f.state([](RegistryState& s) { return s.live.at(AgentHandle("impl")).engine_join; });
  async::CancellationToken teardown = f.state([](RegistryState& s) { return s.live.at(AgentHandle("impl")).teardown; });
  auto changes = f.registry_->subscribe_changes();
  log::Capture logs;
  ASSERT_TRUE(f.registry_->despawn_session("lead").has_value());
  for (std::string_view h : {"lead", "impl", "observer", "inspector", "sub"}) {
    EXPECT_FALSE(f.is_live(h)) << h;
    EXPECT_FALSE(f.is_dormant(h)) << h;
  }
  EXPECT_TRUE(f.is_live("orch"));
  EXPECT_TRUE(teardown.is_cancelled());
  EXPECT_EQ(drain(changes).size(), 5u);
  const char* message = "despawned an agent and its subtree (logs preserved)";
  ASSERT_EQ(logs.count("corvane_runtime::standard_coordinator_registry::despawn", message), 1u);
  for (const auto& r : logs.records())
    if (r.message == message) {
      EXPECT_EQ(*r.field("cascade"), "5");
      EXPECT_EQ(*r.field("handle"), "lead");
    }
  f.state([](RegistryState& s) { EXPECT_EQ(s.retiring.size(), 3u); });
  (void)join;
}

TEST(Despawn, TheOrchestratorTakesItsStandingScopeAndHoldsWithIt) {
  LauncherFixture f;
  Team team(f);
  f.state([&](RegistryState& s) {
    f.registry_->project_scope(s, team.p);
    s.holds.insert_or_assign(PauseScope::project(team.p), core::PauseReason{core::PauseReason::Budget{false, 1, 1}});
  });
  auto snapshots = f.registry_->subscribe_pause_snapshots();
  ASSERT_TRUE(f.registry_->despawn_session("orch").has_value());
  f.state([&](RegistryState& s) {
    EXPECT_FALSE(s.standing_orchestrators.contains(team.p));
    EXPECT_FALSE(s.project_scopes.contains(team.p));
    EXPECT_TRUE(s.holds.empty());
    EXPECT_TRUE(s.live.contains("oru"));
    EXPECT_EQ(s.live.size(), 1u);
  });
  auto seen = drain(snapshots);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(seen[0].budget_holds.empty());
  // Refused removals leave everything in place.
  for (std::string_view h : {"oru", "nobody"}) EXPECT_FALSE(f.registry_->despawn_session(h).has_value());
  EXPECT_TRUE(f.is_live("oru"));
}

TEST(Despawn, AnAgentDespawnsOnlyItsDirectChildrenWithinItsAuthority) {
  struct Case {
    const char* name;
    std::optional<events::AgentType> type;
    bool detached;
    const char* outcome;  // per authority 0, 1, 2: Y despawned, N NoSuchSession, R refused by the guard
  };
  const std::vector<Case> cases = {
      {"implementer", T::Implementer, false, "YNY"},
      {"researcher", T::Researcher, false, "YNY"},
      {"detached researcher", T::Researcher, true, "NNY"},
      {"all-rounder", T::AllRounder, false, "NYY"},
      {"leader", T::Leader, false, "NNY"},
      {"verifier", T::Verifier, false, "NNY"},
      {"observer", T::Observer, false, "RRR"},
      {"inspector", T::Inspector, false, "RRR"},
      {"no type", std::nullopt, false, "NNY"},
  };
  for (const Case& c : cases) {
    for (std::uint8_t authority = 0; authority < 3; ++authority) {
      SCOPED_TRACE(std::string(c.name) + " at " + std::to_string(authority));
      LauncherFixture f;
      const Uuid p = f.project("a");
      auto d = typed("child", c.type, p, "boss");
      d.detached = c.detached;
      f.add_live(d);
      f.add_live(typed("boss", T::Leader, p, "orch"));
      // Only the direct parent may: the grandparent and a stranger meet NoSuchSession whatever the authority.
      EXPECT_TRUE(f.registry_->despawn_child("orch", "child", 2).error().is<DeliveryError::NoSuchSession>());
      EXPECT_TRUE(f.registry_->despawn_child("boss", "nobody", 2).error().is<DeliveryError::NoSuchSession>());
      auto r = f.registry_->despawn_child("boss", "child", authority);
      const char want = c.outcome[authority];
      if (want == 'Y') {
        EXPECT_TRUE(r.has_value());
        EXPECT_FALSE(f.is_live("child"));
      } else {
        ASSERT_FALSE(r.has_value());
        EXPECT_TRUE(r.error().is<DeliveryError::NoSuchSession>() == (want == 'N'));
        EXPECT_TRUE(r.error().is<DeliveryError::Refused>() == (want == 'R'));
        EXPECT_TRUE(f.is_live("child"));
      }
    }
  }
}

TEST(Interrupt, FiresALiveTurnAndAnswersNoSuchSessionForADormantOne) {
  LauncherFixture f;
  Team team(f);
  async::CancellationToken turn = f.state([](RegistryState& s) { return s.live.at(AgentHandle("impl")).turn_interrupt->rearm(); });
  ASSERT_TRUE(f.registry_->interrupt_session("impl").has_value());
  EXPECT_TRUE(turn.is_cancelled());
  for (std::string_view h : {"sub", "nobody"}) {
    auto r = f.registry_->interrupt_session(h);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().is<DeliveryError::NoSuchSession>());
  }
}

TEST(Archive, ATeamIsPutAwayUnderOneMarkerAndTheRootSessionKeepsRunning) {
  LauncherFixture f;
  Team team(f);
  // The root conversation sits inside the team here: its turn stops, its engine does not.
  f.add_live(typed("root", std::nullopt, team.p, "impl"));
  f.state([](RegistryState& s) {
    s.root_session = AgentHandle("root");
    s.archive_markers.insert(AgentHandle("impl"));
  });
  auto token = [&](std::string_view h) {
    return f.state([&](RegistryState& s) { return s.live.at(AgentHandle(h)).turn_interrupt->rearm(); });
  };
  async::CancellationToken root_turn = token("root"), lead_turn = token("lead");
  auto changes = f.registry_->subscribe_changes();
  auto snapshots = f.registry_->subscribe_pause_snapshots();
  ASSERT_TRUE(f.run(f.registry_->archive_session(AgentHandle("lead"))).has_value());
  f.state([](RegistryState& s) {
    EXPECT_EQ(s.archive_markers.size(), 1u);
    EXPECT_TRUE(s.archive_markers.contains("lead"));
    EXPECT_TRUE(s.live.at(AgentHandle("lead")).stop.is_cancelled());
    EXPECT_TRUE(s.live.at(AgentHandle("impl")).stop.is_cancelled());
    EXPECT_FALSE(s.live.at(AgentHandle("root")).stop.is_cancelled());
    EXPECT_FALSE(s.live.at(AgentHandle("orch")).stop.is_cancelled());
    EXPECT_TRUE(s.owed_wakes.empty());
  });
  EXPECT_TRUE(root_turn.is_cancelled());
  EXPECT_TRUE(lead_turn.is_cancelled());
  EXPECT_TRUE(f.registry_->is_archived("sub"));
  EXPECT_FALSE(f.registry_->is_archived("orch"));
  EXPECT_EQ(drain(snapshots).size(), 1u);
  auto seen = drain(changes);
  ASSERT_EQ(seen.size(), 1u);
  const auto& archived = std::get<SessionChange::ArchiveChanged>(seen[0].v);
  EXPECT_TRUE(archived.archived);
  EXPECT_EQ(archived.handles.size(), 6u);  // lead, impl, observer, inspector, sub, root
  EXPECT_EQ(archived.handles.front(), AgentHandle("lead"));

  // A member cannot be unarchived on its own; the root lifts the whole team, the former sub-team included.
  auto member = f.run(f.registry_->unarchive_session(AgentHandle("impl")));
  ASSERT_FALSE(member.has_value());
  EXPECT_EQ(member.error().message(),
            "'impl' is not an archived session — if it is inside an archived team, unarchive that team's root instead");
  ASSERT_TRUE(f.run(f.registry_->unarchive_session(AgentHandle("lead"))).has_value());
  EXPECT_FALSE(f.registry_->is_archived("impl"));
  EXPECT_FALSE(f.registry_->is_archived("sub"));
}

TEST(Archive, GuardRefusalsAreReturnedAndRecordNothing) {
  LauncherFixture f;
  Team team(f);
  auto r = f.run(f.registry_->archive_session(AgentHandle("orch")));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(),
            "an orchestrator is a project's spine and the next message to that project would mint a fresh one — archive "
            "the project instead");
  EXPECT_FALSE(std::filesystem::exists(events::EventScope::global_log_path(f.data_dir())));
  f.state([](RegistryState& s) { EXPECT_TRUE(s.archive_markers.empty()); });
}

}  // namespace corvane_despawn_archive_test
