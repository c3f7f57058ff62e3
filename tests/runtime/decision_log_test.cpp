// The operator's decisions on disk: what the registry appends to the global decision log and to each
// project's lifecycle log, how a restart reads them back, and what an unreadable log does.
#include <gtest/gtest.h>

#include <fstream>

#include "base/error_chain.h"
#include "base/log/log.h"
#include "events/event_payload.h"
#include "events/event_scope.h"
#include "events/reader.h"
#include "registry_fixture.h"

namespace corvane_decision_log_test {

using namespace corvane_registry_fixture;
using core::PauseReason;
using R = StandardCoordinatorRegistry;
namespace payload = events::payload;

// The live pause and resume: the decision is made durable first, then the fence changes.
void live_decision(RegistryFixture& f, const PauseScope& scope, bool paused) {
  auto r = f.run(f.registry_->persist_pause_decision(scope, paused));
  ASSERT_TRUE(r.has_value()) << error_chain::render(r.error());
  f.state([&](RegistryState& s) { paused ? R::fence_record_pause(s, scope) : R::fence_record_resume(s, scope); });
}

std::vector<events::EventRecord> read_log(const std::filesystem::path& path) {
  auto reader = events::EventReader::open(path);
  EXPECT_TRUE(reader.has_value());
  auto all = reader->read_all();
  EXPECT_TRUE(all.has_value());
  return all ? *all : std::vector<events::EventRecord>{};
}

TEST(DecisionLog, LiveDecisionsReplayToTheSameStateAfterARestart) {
  RegistryFixture f;
  const Uuid p = f.project("app");
  f.add_dormant(descriptor("team-root", p));
  live_decision(f, PauseScope::project(p), true);
  live_decision(f, PauseScope::global(), true);
  live_decision(f, PauseScope::project(p), false);
  live_decision(f, PauseScope::workflow("w", p), true);
  live_decision(f, PauseScope::session(AgentHandle("team-root")), true);
  ASSERT_TRUE(f.run(f.registry_->persist_archive_decision(AgentHandle("team-root"), true)));
  ASSERT_TRUE(f.run(f.registry_->persist_archive_decision(AgentHandle("gone"), true)));
  ASSERT_TRUE(f.run(f.registry_->persist_archive_decision(AgentHandle("gone"), false)));
  ASSERT_TRUE(f.run(f.registry_->record_operator_decision(
      events::EventPayload{payload::SessionTitleSet{"team-root", std::string("Checkout flow")}})));
  ASSERT_TRUE(f.run(f.registry_->record_operator_decision(
      events::EventPayload{payload::SessionTitleSet{"renamed-back", std::string("x")}})));
  ASSERT_TRUE(f.run(f.registry_->record_operator_decision(events::EventPayload{payload::SessionTitleSet{"renamed-back", std::nullopt}})));
  ASSERT_TRUE(f.run(f.registry_->record_session_permission_mode("team-root", "desktop", events::PermissionMode::AcceptAll, true)));
  ASSERT_TRUE(f.run(f.registry_->record_session_permission_mode("cleared", "desktop", events::PermissionMode::Auto, false)));
  ASSERT_TRUE(f.run(f.registry_->record_session_permission_mode("cleared", "safety-degrade", std::nullopt, false)));
  const PauseSnapshot live = f.registry_->pause_state();
  ASSERT_EQ(live.operator_decisions.size(), 4u);  // Global paused, P resumed, W paused, the session paused

  auto before = f.registry_;
  f.make_registry({});
  auto snapshots = f.registry_->subscribe_pause_snapshots();
  f.add_dormant(descriptor("team-root", p));
  f.registry_->replay_pause_fence();
  f.registry_->replay_archive_markers();
  EXPECT_EQ(f.registry_->pause_state(), live);
  EXPECT_EQ(*snapshots.try_receive(), live);  // one snapshot published by the replay
  EXPECT_EQ(f.state([](RegistryState& s) { return s.archive_markers; }), (HandleSet{AgentHandle("team-root")}));
  EXPECT_EQ(f.registry_->load_session_titles(), (std::map<std::string, std::string>{{"team-root", "Checkout flow"}}));
  auto postures = f.registry_->load_permission_postures();
  ASSERT_EQ(postures.size(), 1u);
  EXPECT_EQ(postures.at("team-root").mode, events::PermissionMode::AcceptAll);
  EXPECT_TRUE(postures.at("team-root").subtree);

  // Every record names the operator as its actor.
  for (const auto& rec : read_log(events::EventScope::global_log_path(f.data_dir()))) EXPECT_EQ(rec.actor_id, "operator");
}

TEST(DecisionLog, OnlyTheLastOwedWakeSnapshotCountsAndHoldsAreNotInIt) {
  RegistryFixture f;
  const Uuid p = f.project("app");
  f.add_dormant(descriptor("parked", p));
  f.add_dormant(descriptor("held", ids::new_uuid_v7()));
  f.state([&](RegistryState& s) {
    R::fence_record_pause(s, PauseScope::project(p));
    s.holds.insert_or_assign(PauseScope::session(AgentHandle("held")), PauseReason{PauseReason::OutOfCredits{}});
    s.owed_wakes = {AgentHandle("parked"), AgentHandle("held"), AgentHandle("unknown")};
  });
  f.run_void(f.registry_->snapshot_owed_wakes());
  auto records = read_log(events::EventScope::global_log_path(f.data_dir()));
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(std::get<payload::PauseParkedSessions>(records[0].payload.v).handles,
            (std::vector<CompactString>{"parked"}));
  // The debts that stay out of the roster stay in memory.
  EXPECT_EQ(f.state([](RegistryState& s) { return s.owed_wakes.size(); }), 3u);

  auto restart = [&f] {
    auto r = StandardCoordinatorRegistry::make(f.index_, f.data_dir(), {}, {}, {}, {});
    r->replay_pause_fence();
    return r->locked([](RegistryState& s) { return s.owed_wakes; });
  };
  EXPECT_EQ(restart(), (HandleSet{AgentHandle("parked")}));

  f.state([](RegistryState& s) { s.owed_wakes.clear(); });
  f.run_void(f.registry_->snapshot_owed_wakes());
  EXPECT_TRUE(restart().empty());
}

TEST(DecisionLog, WithoutALogFileNothingIsLoggedAndNothingIsPublished) {
  RegistryFixture f;
  auto snapshots = f.registry_->subscribe_pause_snapshots();
  log::Capture logs;
  f.registry_->replay_pause_fence();
  f.registry_->replay_archive_markers();
  EXPECT_TRUE(f.registry_->load_permission_postures().empty());
  EXPECT_TRUE(f.registry_->load_session_titles().empty());
  EXPECT_TRUE(logs.records().empty());
  EXPECT_EQ(snapshots.try_receive().error().kind, async::BroadcastError::Kind::empty);
  EXPECT_EQ(f.registry_->pause_state(), PauseSnapshot{});
  EXPECT_FALSE(std::filesystem::exists(events::EventScope::global_log_path(f.data_dir())));  // replays never create it
}

TEST(DecisionLog, AnUnreadableLogGivesEachReplayItsWarningAndAnOpenFence) {
  RegistryFixture f;
  testkit::write_file(events::EventScope::global_log_path(f.data_dir()), std::string(4096, 'x'));
  log::Capture logs;
  f.registry_->replay_pause_fence();
  f.registry_->replay_archive_markers();
  EXPECT_TRUE(f.registry_->load_permission_postures().empty());
  EXPECT_TRUE(f.registry_->load_session_titles().empty());
  std::vector<std::string> warnings;
  for (const auto& r : logs.records()) {
    if (r.target != "corvane_runtime::standard_coordinator_registry") continue;
    EXPECT_EQ(r.level, log::Level::warn);
    EXPECT_NE(r.field("error"), nullptr);
    warnings.push_back(r.message);
  }
  EXPECT_EQ(warnings, (std::vector<std::string>{
                          "could not read the global decision log; the pause fence defaults open this boot",
                          "could not read the archived sessions; none is archived this boot",
                          "could not read per-chat permission postures; every chat runs on the standing posture this boot",
                          "could not read operator session renames; every session shows its derived title this boot",
                      }));
  EXPECT_EQ(f.registry_->pause_state(), PauseSnapshot{});
  EXPECT_TRUE(f.registry_->session_gate_open("anyone"));
}

TEST(DecisionLog, AFailedOpenIsReportedAndTriedAgainByTheNextDecision) {
  RegistryFixture f;
  // A file where the global folder belongs: the folder cannot be created.
  testkit::write_file(f.data_dir() / "global", "not a folder");
  auto r = f.run(f.registry_->persist_pause_decision(PauseScope::global(), true));
  ASSERT_FALSE(r.has_value());
  ASSERT_TRUE(r.error().is<core::RouteError::Runtime>());
  EXPECT_EQ(r.error().message(), "failed to create the global log dir");
  EXPECT_TRUE(error_chain::render(r.error()).starts_with("failed to create the global log dir: "));
  auto posture = f.run(f.registry_->record_session_permission_mode("s", "desktop", std::nullopt, false));
  ASSERT_FALSE(posture.has_value());
  EXPECT_EQ(f.registry_->pause_state(), PauseSnapshot{});

  std::filesystem::remove(f.data_dir() / "global");
  ASSERT_TRUE(f.run(f.registry_->persist_pause_decision(PauseScope::global(), true)).has_value());
  // The writer refuses a record it cannot encode: the decision fails with its cause, nothing is written.
  auto refused = f.run(f.registry_->record_operator_decision(events::EventPayload{payload::Unrecognized{"{}"}}));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(error_chain::render(refused.error()),
            "failed to persist a permission-posture decision: json: the enum variant EventPayload::Unrecognized cannot "
            "be serialized");
  auto records = read_log(events::EventScope::global_log_path(f.data_dir()));
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].kind, "pause.decision");
  EXPECT_EQ(std::get<payload::PauseDecision>(records[0].payload.v), (payload::PauseDecision{std::nullopt, std::nullopt, std::nullopt, true}));
}

TEST(DecisionLog, ProjectEventsGoToTheProjectsLifecycleLog) {
  RegistryFixture f;
  const Uuid p = f.project("shop");
  const auto folder = f.index_->entry(p)->path;
  EXPECT_TRUE(f.registry_->project_scopes().empty());
  ASSERT_TRUE(f.run(f.registry_->record_project_lifecycle(p, OpenOutcome::Registered, folder, "desktop")));
  ASSERT_TRUE(f.run(f.registry_->record_project_lifecycle(p, OpenOutcome::AlreadyTracked, folder, "desktop")));
  ASSERT_TRUE(f.run(f.registry_->record_project_lifecycle(p, OpenOutcome::Unarchived, folder, "desktop")));
  ASSERT_TRUE(f.run(f.registry_->persist_project_event(
      p, events::EventPayload{payload::ProjectFileRestored{"tree-1", {"a.txt"}, false}}, "rewind")));
  EXPECT_EQ(f.registry_->project_scopes().size(), 1u);  // created for the first event

  auto records = read_log(events::EventScope::log_path(f.data_dir(), events::EventScope::project(p)));
  ASSERT_EQ(records.size(), 3u);  // already tracked: nothing
  EXPECT_EQ(std::get<payload::ProjectLifecycleChanged>(records[0].payload.v).transition.v,
            (decltype(events::ProjectLifecycleTransition::v){
                events::ProjectLifecycleTransition::Created{"shop", CompactString(folder.string())}}));
  EXPECT_EQ(records[0].actor_id, "desktop");
  EXPECT_TRUE(std::holds_alternative<events::ProjectLifecycleTransition::Unarchived>(
      std::get<payload::ProjectLifecycleChanged>(records[1].payload.v).transition.v));
  EXPECT_EQ(std::get<payload::ProjectFileRestored>(records[2].payload.v).paths, (std::vector<CompactString>{"a.txt"}));
  EXPECT_EQ(records[2].actor_id, "rewind");
}

TEST(DecisionLog, AProjectLogThatCannotBeOpenedNamesTheProject) {
  RegistryFixture f;
  const Uuid p = ids::new_uuid_v7();
  testkit::write_file(f.data_dir() / ("project-" + p.to_string()), "in the way");
  auto r = f.run(f.registry_->persist_project_event(p, events::EventPayload{payload::ProjectLifecycleChanged{{events::ProjectLifecycleTransition::Archived{}}}}, "desktop"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "failed to create project log dir for " + p.to_string());
}

}  // namespace corvane_decision_log_test
