// Retirement after an engine ended, the project fault on the loss of a standing Orchestrator, idle
// hibernation, forgetting and registering operator conversations, parking a scope and the exit drain.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>

#include <stdexcept>

#include "base/async/select.h"
#include "base/async/sleep.h"
#include "base/log/log.h"
#include "events/event_scope.h"
#include "events/reader.h"
#include "launcher_fixture.h"

namespace corvane_retirement_test {

using namespace corvane_launcher_fixture;
using T = events::AgentType;

constexpr std::string_view kTarget = "corvane_runtime::standard_coordinator_registry";
constexpr std::string_view kFaulted = "the Orchestrator faulted; project work is blocked and its agents were asked to park";

SessionExit ended(RunEnd end) { return SessionExit{SessionExit::Ended{std::move(end)}}; }

const SessionChange* last_of(const std::vector<SessionChange>& changes) {
  return changes.empty() ? nullptr : &changes.back();
}

std::size_t parked_rosters(LauncherFixture& f) {
  auto reader = events::EventReader::open(events::EventScope::global_log_path(f.data_dir()));
  if (!reader) return 0;
  auto records = reader->read_kind_between(0, 1000, "pause.parked_sessions");
  return records ? records->size() : 0;
}

// A project with a live standing Orchestrator "orch" and a live peer "peer" beneath a live Leader "lead".
struct Project {
  explicit Project(LauncherFixture& f, std::string_view name = "a") : p(f.project(name)) {
    f.add_live(typed("orch", T::Orchestrator, p));
    f.state([&](RegistryState& s) { s.standing_orchestrators.insert_or_assign(p, AgentHandle("orch")); });
    f.add_live(typed("lead", T::Leader, p, "orch"));
    f.add_live(typed("peer", T::Implementer, p, "lead"));
  }
  Uuid p;
};

// ---- Retirement ---------------------------------------------------------------------------------------

TEST(Retirement, EachExitMovesEachKindOfSessionWhereTheStateTableSays) {
  enum Kind { Peer, Root, Detached, Orchestrator, kKinds };
  const char* kind_names[kKinds] = {"peer", "root", "detached", "orchestrator"};
  struct Case {
    const char* name;
    SessionExit exit;
    const char* outcome;  // per kind, in Kind order: F frozen in place, D dormant, G gone
  };
  const std::vector<Case> cases = {
      {"frozen", ended(RunEnd{RunEnd::AwaitingHuman{}}), "FFFF"},
      {"completed", ended(RunEnd{RunEnd::Completed{}}), "DGGD"},
      {"cancelled", ended(RunEnd{RunEnd::Cancelled{}}), "DGDD"},
      {"hibernated", ended(RunEnd{RunEnd::Suspended{}}), "DGDD"},
      {"escalated", ended(RunEnd{RunEnd::Escalated{"stuck"}}), "DGDD"},
      {"failed", SessionExit{SessionExit::Failed{"engine crashed"}}, "DGDD"},
      {"aborted", SessionExit{SessionExit::Aborted{"standup: could not assemble"}}, "GGGG"},
      {"withdrawn", SessionExit{SessionExit::Withdrawn{"standup: fenced mid-assembly"}}, "GGGG"},
  };
  for (const Case& c : cases) {
    for (int k = 0; k < kKinds; ++k) {
      SCOPED_TRACE(std::string(c.name) + " / " + kind_names[k]);
      LauncherFixture f;
      const Uuid p = f.project("a");
      const Uuid task = ids::new_uuid_v7();
      std::string h = "s";
      switch (k) {
        case Peer:
          f.add_live(typed(h, T::Implementer, p, "lead"));
          break;
        case Root:
          f.add_live(typed(h, std::nullopt));
          f.state([&](RegistryState& s) { s.root_session = AgentHandle(h); });
          break;
        case Detached: {
          auto d = typed(h, T::Researcher, p, "lead");
          d.detached = true;
          f.add_live(d);
          break;
        }
        case Orchestrator:
          f.add_live(typed(h, T::Orchestrator, p));
          f.state([&](RegistryState& s) { s.standing_orchestrators.insert_or_assign(p, AgentHandle(h)); });
          break;
      }
      TaskAbort abort;
      f.state([&](RegistryState& s) {
        LiveEntry& e = s.live.at(AgentHandle(h));
        e.workspace_root = "/work/tree";
        e.engine_task = abort;
      });
      auto changes = f.registry_->subscribe_changes();
      f.run_void(f.registry_->retire_session(AgentHandle(h), task, c.exit));
      const char want = c.outcome[k];
      const auto seen = drain(changes);
      ASSERT_EQ(seen.size(), 1u);
      f.state([&](RegistryState& s) {
        EXPECT_EQ(s.live.contains(h), want == 'F');
        EXPECT_EQ(s.dormant.contains(h), want == 'D');
        if (want == 'F') {
          EXPECT_TRUE(s.live.at(AgentHandle(h)).descriptor.frozen);
          EXPECT_EQ(seen[0], (SessionChange{SessionChange::Frozen{AgentHandle(h), task}}));
          EXPECT_FALSE(abort.abort.is_cancelled());
        } else {
          EXPECT_TRUE(abort.abort.is_cancelled());
          EXPECT_EQ(s.retiring.size(), 1u);
        }
        if (want == 'D') {
          const DormantEntry& d = s.dormant.at(AgentHandle(h));
          EXPECT_TRUE(d.descriptor.retired);
          EXPECT_FALSE(d.descriptor.frozen);
          EXPECT_EQ(d.task_id, task);
          EXPECT_EQ(d.workspace_root, "/work/tree");
          EXPECT_EQ(seen[0], (SessionChange{SessionChange::Dormant{AgentHandle(h)}}));
        }
        if (want == 'G') {
          EXPECT_EQ(seen[0], (SessionChange{SessionChange::Removed{AgentHandle(h)}}));
        }
        if (k == Root && want != 'F') {
          EXPECT_FALSE(s.root_session.has_value());
        }
        if (k == Orchestrator) {
          // A dormant Orchestrator stays standing; one dropped loses its standing entry.
          EXPECT_EQ(s.standing_orchestrators.contains(p), want != 'G');
          const bool faults = c.exit.is<SessionExit::Failed>() || c.exit.is<SessionExit::Aborted>();
          EXPECT_EQ(s.faulted_projects.contains(p), faults);
        } else {
          EXPECT_TRUE(s.faulted_projects.empty());
        }
      });
    }
  }
}

TEST(Retirement, AHandleThatIsNotLiveChangesNothing) {
  LauncherFixture f;
  const Uuid p = f.project("a");
  f.add_dormant_at(typed("s", T::Implementer, p, "lead"));
  auto changes = f.registry_->subscribe_changes();
  for (const SessionExit& exit : {ended(RunEnd{RunEnd::Completed{}}), ended(RunEnd{RunEnd::AwaitingHuman{}}),
                                  SessionExit{SessionExit::Failed{"x"}}, SessionExit{SessionExit::Withdrawn{"y"}}}) {
    f.run_void(f.registry_->retire_session(AgentHandle("s"), ids::new_uuid_v7(), exit));
    f.run_void(f.registry_->retire_session(AgentHandle("nobody"), ids::new_uuid_v7(), exit));
  }
  EXPECT_TRUE(drain(changes).empty());
  EXPECT_TRUE(f.is_dormant("s"));
  f.state([](RegistryState& s) { EXPECT_FALSE(s.dormant.at(AgentHandle("s")).descriptor.frozen); });
}

TEST(Retirement, AnOwedWakeIsPaidOnDormancyAndTheRosterWrittenAfterTheLock) {
  LauncherFixture f;
  const Uuid p = f.project("a");
  f.add_live(typed("s", T::Implementer, p, "lead"));
  f.state([](RegistryState& s) { s.owed_wakes.insert(AgentHandle("s")); });
  // The scope is open again by the time the engine has wound down: the wake is paid at once.
  f.run_void(f.registry_->retire_session(AgentHandle("s"), ids::new_uuid_v7(), ended(RunEnd{RunEnd::Cancelled{}})));
  EXPECT_TRUE(f.is_live("s"));
  EXPECT_NE(f.launcher_->last("s"), nullptr);
  f.state([](RegistryState& s) { EXPECT_FALSE(s.owed_wakes.contains("s")); });
  EXPECT_EQ(parked_rosters(f), 1u);

  // Still paused: the debt stays, the session dormant, and no roster is written.
  f.run_void(f.registry_->retire_session(AgentHandle("s"), ids::new_uuid_v7(), ended(RunEnd{RunEnd::Cancelled{}})));
  f.add_live(typed("t", T::Implementer, p, "lead"));
  f.state([&](RegistryState& s) {
    s.owed_wakes.insert(AgentHandle("t"));
    s.operator_fence.insert_or_assign(PauseScope::project(p), false);
  });
  f.run_void(f.registry_->retire_session(AgentHandle("t"), ids::new_uuid_v7(), ended(RunEnd{RunEnd::Cancelled{}})));
  EXPECT_TRUE(f.is_dormant("t"));
  f.state([](RegistryState& s) { EXPECT_TRUE(s.owed_wakes.contains("t")); });
  EXPECT_EQ(parked_rosters(f), 1u);
}

// ---- Project fault ------------------------------------------------------------------------------------

TEST(ProjectFault, TheStandingOrchestratorsLossStopsTheProjectOnce) {
  LauncherFixture f;
  Project a(f);
  const Uuid other = f.project("b");
  f.add_live(typed("elsewhere", T::Implementer, other, "lead-b"));
  auto frozen = typed("frozen", T::Implementer, a.p, "lead");
  frozen.frozen = true;
  f.add_live(frozen);
  f.add_live(typed("closed", T::Implementer, a.p, "lead")).engine_join.done.cancel();
  auto projects = f.registry_->subscribe_project_changes();
  auto stop_of = [&](std::string_view h) { return f.state([&](RegistryState& s) { return s.live.at(AgentHandle(h)).stop; }); };

  // Neither a peer's loss nor a reason naming the Orchestrator faults anything.
  f.registry_->fault_project_if_orchestrator(a.p, "peer", "peer crashed");
  f.registry_->fault_project_if_orchestrator(other, "orch", "wrong project");
  f.state([](RegistryState& s) { EXPECT_TRUE(s.faulted_projects.empty()); });

  log::Capture logs;
  f.registry_->fault_project_if_orchestrator(a.p, "orch", "engine crashed");
  f.state([&](RegistryState& s) { EXPECT_EQ(s.faulted_projects.at(a.p), "engine crashed"); });
  for (std::string_view h : {"orch", "lead", "peer"}) EXPECT_TRUE(stop_of(h).is_cancelled()) << h;
  for (std::string_view h : {"frozen", "closed", "elsewhere"}) EXPECT_FALSE(stop_of(h).is_cancelled()) << h;
  ASSERT_EQ(logs.count(kTarget, kFaulted), 1u);
  for (const auto& r : logs.records())
    if (r.message == kFaulted) {
      EXPECT_EQ(r.level, log::Level::error);
      EXPECT_EQ(*r.field("agents_signalled"), "3");
      EXPECT_EQ(*r.field("project"), a.p.to_string());
    }
  EXPECT_EQ(drain(projects), (std::vector<ProjectChange>{{ProjectChange::Tag::Changed, a.p}}));

  // A second loss: the first reason stays, nothing is cancelled, published or logged.
  f.add_live(typed("late", T::Implementer, a.p, "lead"));
  f.registry_->fault_project_if_orchestrator(a.p, "orch", "again");
  f.state([&](RegistryState& s) { EXPECT_EQ(s.faulted_projects.at(a.p), "engine crashed"); });
  EXPECT_FALSE(stop_of("late").is_cancelled());
  EXPECT_EQ(logs.count(kTarget, kFaulted), 1u);
  EXPECT_TRUE(drain(projects).empty());
}

TEST(ProjectFault, AFrozenOrClosedOrchestratorIsStillSignalledAndADormantOneFaultsNothing) {
  for (bool frozen : {true, false}) {
    LauncherFixture f;
    Project a(f);
    f.state([&](RegistryState& s) {
      LiveEntry& e = s.live.at(AgentHandle("orch"));
      if (frozen) e.descriptor.frozen = true;
      else e.engine_join.done.cancel();
    });
    log::Capture logs;
    f.registry_->fault_project_if_orchestrator(a.p, "orch", "lost");
    f.state([](RegistryState& s) { EXPECT_TRUE(s.live.at(AgentHandle("orch")).stop.is_cancelled()); });
    for (const auto& r : logs.records())
      if (r.message == kFaulted) {
        EXPECT_EQ(*r.field("agents_signalled"), "3");
      }
  }
  LauncherFixture f;
  const Uuid p = f.project("a");
  f.add_dormant_at(typed("orch", T::Orchestrator, p));
  f.state([&](RegistryState& s) { s.standing_orchestrators.insert_or_assign(p, AgentHandle("orch")); });
  f.registry_->fault_project_if_orchestrator(p, "orch", "lost");
  f.state([](RegistryState& s) { EXPECT_TRUE(s.faulted_projects.empty()); });
}

TEST(ProjectFault, RetirementFaultsByItsOwnRuleAndOnlyOnce) {
  LauncherFixture f;
  Project a(f);
  auto projects = f.registry_->subscribe_project_changes();
  log::Capture logs;
  f.run_void(f.registry_->retire_session(AgentHandle("orch"), ids::new_uuid_v7(), SessionExit{SessionExit::Failed{"boom"}}));
  f.state([&](RegistryState& s) {
    EXPECT_EQ(s.faulted_projects.at(a.p), "boom");
    EXPECT_TRUE(s.live.at(AgentHandle("lead")).stop.is_cancelled());
    EXPECT_TRUE(s.live.at(AgentHandle("peer")).stop.is_cancelled());
    EXPECT_TRUE(s.dormant.contains("orch"));
    EXPECT_EQ(s.standing_orchestrators.at(a.p), AgentHandle("orch"));
  });
  ASSERT_EQ(logs.count(kTarget, kFaulted), 1u);
  for (const auto& r : logs.records())
    if (r.message == kFaulted) {
      EXPECT_EQ(*r.field("agents_signalled"), "2");  // the ending session is not counted
    }
  EXPECT_EQ(drain(projects), (std::vector<ProjectChange>{{ProjectChange::Tag::Changed, a.p}}));

  // The resumed Orchestrator fails again: no second fault.
  f.add_live(typed("orch", T::Orchestrator, a.p));
  f.run_void(f.registry_->retire_session(AgentHandle("orch"), ids::new_uuid_v7(), SessionExit{SessionExit::Failed{"again"}}));
  f.state([&](RegistryState& s) { EXPECT_EQ(s.faulted_projects.at(a.p), "boom"); });
  EXPECT_EQ(logs.count(kTarget, kFaulted), 1u);
  EXPECT_TRUE(drain(projects).empty());
}

// ---- Idle hibernation ---------------------------------------------------------------------------------

class Hibernation : public ::testing::Test {
 protected:
  static SessionServices services() {
    SessionServices s;
    s.idle_hibernate_after = std::chrono::seconds(1800);
    return s;
  }
  LauncherFixture f{{}, services()};
  Uuid p = f.project("a");
  LiveEntry& orch = [this]() -> LiveEntry& {
    LiveEntry& e = f.add_live(typed("orch", T::Orchestrator, p));
    f.state([&](RegistryState& s) { s.standing_orchestrators.insert_or_assign(p, AgentHandle("orch")); });
    return e;
  }();
  async::CancellationToken park() {
    return f.state([](RegistryState& s) { return s.live.at(AgentHandle("orch")).park; });
  }
};

TEST_F(Hibernation, AnOrchestratorIdleFor1800SecondsIsParked) {
  core::SessionIngress::mark_idle(*orch.ingress, *f.clock_);
  f.clock_->advance(std::chrono::seconds(1799));
  EXPECT_EQ(f.registry_->hibernate_idle_projects(), 0u);
  EXPECT_FALSE(park().is_cancelled());
  f.clock_->advance(std::chrono::seconds(1));
  log::Capture logs;
  EXPECT_EQ(f.registry_->hibernate_idle_projects(), 1u);
  EXPECT_TRUE(park().is_cancelled());
  EXPECT_EQ(logs.count(kTarget, "hibernated idle project subtrees to their logs"), 1u);
}

TEST_F(Hibernation, ALiveLeaderOrABusyOrchestratorBlocksIt) {
  core::SessionIngress::mark_idle(*orch.ingress, *f.clock_);
  f.clock_->advance(std::chrono::hours(10));
  f.add_live(typed("lead", T::Leader, p, "orch"));
  EXPECT_EQ(f.registry_->hibernate_idle_projects(), 0u);
  // A Leader whose engine ended no longer keeps the project busy.
  f.state([](RegistryState& s) { s.live.at(AgentHandle("lead")).engine_join.done.cancel(); });
  core::SessionIngress::mark_busy(*orch.ingress);
  EXPECT_EQ(f.registry_->hibernate_idle_projects(), 0u);
  EXPECT_FALSE(park().is_cancelled());
  core::SessionIngress::mark_idle(*orch.ingress, *f.clock_);
  f.clock_->advance(std::chrono::seconds(1800));
  EXPECT_EQ(f.registry_->hibernate_idle_projects(), 1u);
}

TEST(HibernationUnset, ReturnsZeroWithoutTheLock) {
  LauncherFixture f;
  const Uuid p = f.project("a");
  LiveEntry& e = f.add_live(typed("orch", T::Orchestrator, p));
  core::SessionIngress::mark_idle(*e.ingress, *f.clock_);
  f.clock_->advance(std::chrono::hours(100));
  // Called with the state lock held: taking it again would abort (debug) or deadlock.
  f.state([&](RegistryState& s) {
    s.standing_orchestrators.insert_or_assign(p, AgentHandle("orch"));
    EXPECT_EQ(f.registry_->hibernate_idle_projects(), 0u);
  });
}

// ---- Operator conversations ---------------------------------------------------------------------------

struct OperatorParts {
  std::pair<core::IngressSender, core::SessionIngress> io = core::SessionIngress::make(std::make_shared<ManualClock>());
  OperatorEngineParts parts{{}, io.second.park_token(), io.second.stop_token(), io.second.turn_interrupt()};
};

TEST(OperatorSession, RegistrationReplacesADormantRecordAndSetsTheRootUnlessAdditional) {
  LauncherFixture f;
  f.add_dormant_at(typed("oru-1", T::Implementer, f.project("a")));
  auto changes = f.registry_->subscribe_changes();
  OperatorParts one;
  f.registry_->register_operator_session(AgentHandle("oru-1"), one.io.first, one.parts, one.io.second.wake(), false, {});
  f.state([](RegistryState& s) {
    EXPECT_FALSE(s.dormant.contains("oru-1"));
    const SessionDescriptor& d = s.live.at(AgentHandle("oru-1")).descriptor;
    EXPECT_EQ(d.title, "Oru");
    EXPECT_FALSE(d.project.has_value());
    EXPECT_FALSE(d.agent_type.has_value());
    EXPECT_EQ(s.root_session, AgentHandle("oru-1"));
  });
  OperatorParts two;
  f.registry_->register_operator_session(AgentHandle("oru-2"), two.io.first, two.parts, two.io.second.wake(), true, {});
  f.state([](RegistryState& s) { EXPECT_EQ(s.root_session, AgentHandle("oru-1")); });
  EXPECT_EQ(drain(changes).size(), 2u);

  // The root and sessions with a type, a project or a parent are never forgotten.
  f.add_live(typed("typed", T::Implementer));
  f.add_dormant_at(typed("parented", std::nullopt, std::nullopt, "oru-1"));
  for (std::string_view h : {"oru-1", "typed", "parented", "nobody"}) f.registry_->forget_conversation_session(h);
  EXPECT_TRUE(drain(changes).empty());
  TaskJoin join = f.state([](RegistryState& s) { return s.live.at(AgentHandle("oru-2")).engine_join; });
  f.registry_->forget_conversation_session("oru-2");
  EXPECT_TRUE(two.parts.teardown.is_cancelled());
  f.state([](RegistryState& s) {
    EXPECT_FALSE(s.live.contains("oru-2"));
    EXPECT_EQ(s.retiring.size(), 1u);
  });
  EXPECT_EQ(drain(changes), (std::vector<SessionChange>{{SessionChange::Removed{AgentHandle("oru-2")}}}));
  (void)join;
}

// ---- Parking and the exit drain ----------------------------------------------------------------------

TEST(ParkScope, StopsIdleAndBusySessionsButNotFrozenOrClosedAndOwesNothing) {
  LauncherFixture f;
  Project a(f);
  auto frozen = typed("frozen", T::Implementer, a.p, "lead");
  frozen.frozen = true;
  f.add_live(frozen);
  f.add_live(typed("closed", T::Implementer, a.p, "lead")).engine_join.done.cancel();
  {
    LauncherFixture empty;
    log::Capture logs;
    EXPECT_TRUE(empty.registry_->park_scope(PauseScope::global()).empty());
    EXPECT_EQ(logs.count("corvane_runtime", "parked scoped standing project sessions to their logs"), 0u);
  }
  log::Capture logs;
  auto parked = f.registry_->park_scope(PauseScope::project(a.p));
  std::sort(parked.begin(), parked.end());
  EXPECT_EQ(parked, (std::vector<AgentHandle>{AgentHandle("lead"), AgentHandle("orch"), AgentHandle("peer")}));
  EXPECT_EQ(logs.count("corvane_runtime", "parked scoped standing project sessions to their logs"), 1u);
  f.state([](RegistryState& s) {
    EXPECT_TRUE(s.owed_wakes.empty());
    EXPECT_FALSE(s.live.at(AgentHandle("frozen")).stop.is_cancelled());
    EXPECT_FALSE(s.live.at(AgentHandle("closed")).stop.is_cancelled());
  });
}

TEST(Drain, AnEmptyRegistryCompletesAtOnce) {
  LauncherFixture f;
  f.run_void(f.registry_->drain());
}

// A fake engine: runs until its park token is cancelled, then ends, or ends by throwing.
void start_engine(asio::io_context& io, async::CancellationToken park, TaskJoin join, bool throws) {
  auto engine = [park, throws]() -> asio::awaitable<void> {
    auto parked = park.cancelled();
    (void)co_await std::move(parked);
    if (throws) throw std::runtime_error("engine blew up");
  };
  asio::co_spawn(io, std::move(engine), [join](std::exception_ptr) { join.done.cancel(); });
}

TEST(Drain, OneEngineThrowsAndTheRestAreStillAwaited) {
  LauncherFixture f;
  const Uuid p = f.project("a");
  std::vector<TaskJoin> joins;
  for (int i = 0; i < 4; ++i) {
    LiveEntry& e = f.add_live(typed("s" + std::to_string(i), T::Implementer, p, "lead"));
    joins.push_back(e.engine_join);
    start_engine(f.io_, e.park, e.engine_join, i == 1);
  }
  f.state([](RegistryState& s) { s.root_session = AgentHandle("s0"); });
  TaskJoin retired;
  f.state([&](RegistryState& s) { s.retiring.push_back(retired); });
  retired.done.cancel();
  f.run_void(f.registry_->drain());
  for (const TaskJoin& j : joins) EXPECT_TRUE(j.finished());
  f.state([](RegistryState& s) {
    EXPECT_TRUE(s.live.empty());
    EXPECT_TRUE(s.retiring.empty());
    EXPECT_FALSE(s.root_session.has_value());
  });
}

TEST(Drain, TheCallersBoundAbandonsAnEngineThatNeverEnds) {
  LauncherFixture f;
  LiveEntry& e = f.add_live(typed("stuck", T::Implementer, f.project("a"), "lead"));
  TaskJoin join = e.engine_join;
  async::CancellationToken park = e.park;
  // The application's exit bound: the drain against a sleep, the first to end cancelling the other.
  std::optional<std::expected<void, async::AsyncError>> slept;
  std::vector<asio::awaitable<void>> ops;
  ops.push_back(f.registry_->drain());
  ops.push_back(async::store_result(async::sleep_for(f.clock_, std::chrono::seconds(10)), &slept));
  std::optional<std::size_t> timed_out;
  asio::co_spawn(f.io_, async::first_of(std::move(ops)), [&](std::exception_ptr ep, std::size_t first) {
    if (ep) std::rethrow_exception(ep);
    timed_out = first;
  });
  f.io_.poll();
  EXPECT_TRUE(park.is_cancelled());
  EXPECT_FALSE(timed_out.has_value());
  f.clock_->advance(std::chrono::seconds(10));
  while (!timed_out) {
    f.io_.restart();
    f.io_.run_one_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(*timed_out, 1u);
  EXPECT_FALSE(join.finished());
  f.state([](RegistryState& s) { EXPECT_TRUE(s.live.empty()); });
}

TEST(Drain, DroppingTheLastReferenceLetsEveryEngineGo) {
  LauncherFixture f;
  const Uuid p = f.project("a");
  LiveEntry& e = f.add_live(typed("s", T::Implementer, p, "lead"));
  TaskAbort abort;
  e.engine_task = abort;
  async::CancellationToken park = e.park;
  async::CancellationToken turn = e.turn_interrupt->rearm();
  f.registry_.reset();
  EXPECT_TRUE(park.is_cancelled());
  EXPECT_TRUE(turn.is_cancelled());
  EXPECT_TRUE(abort.abort.is_cancelled());
}

}  // namespace corvane_retirement_test
