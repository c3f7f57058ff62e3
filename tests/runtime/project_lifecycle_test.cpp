// Projects in step with the file-backed index: open and create with their lifecycle records, archive and
// restore, and the delete with its wind-down on the manual clock, its purge of task folders and of the
// project's rows in a real memory.db, and its second eviction.
#include <gtest/gtest.h>

#include <chrono>
#include <limits>

#include "base/log/log.h"
#include "events/event_log.h"
#include "events/event_payload.h"
#include "events/event_scope.h"
#include "events/reader.h"
#include "launcher_fixture.h"
#include "memory/memory_store.h"
#include "memory/scope.h"

namespace corvane_project_lifecycle_test {

using namespace corvane_launcher_fixture;
using namespace std::chrono_literals;
using Transition = events::ProjectLifecycleTransition;

constexpr std::string_view kLifecycle = "corvane_runtime::standard_coordinator_registry::lifecycle";

class Lifecycle : public ::testing::Test, public LauncherFixture {
 public:
  Lifecycle() {
    std::filesystem::create_directories(data_dir());
    auto store = memory::MemoryStore::open(data_dir() / "memory.db");
    EXPECT_TRUE(store.has_value()) << store.error().message();
    store_ = *store;
    SessionServices services;
    services.memory = store_;
    make_registry({}, std::move(services));
    registry_->set_assembly_launcher(launcher_);
  }

  // A task log whose `session.scope` records name these projects in order (none: a record without one).
  std::filesystem::path task_log(const std::vector<std::optional<Uuid>>& scopes, std::filesystem::path base = {}) {
    if (base.empty()) base = data_dir();
    const Uuid task = ids::new_uuid_v7();
    const auto path = events::EventScope::task_log_path(base, task);
    std::filesystem::create_directories(path.parent_path());
    auto log = events::EventLog::open(path, events::EventScope::task(task));
    EXPECT_TRUE(log.has_value());
    auto writer = std::move(*log).into_writer();
    for (const auto& p : scopes) {
      events::EventPayload scope{events::payload::SessionScope{p, std::nullopt, std::nullopt}};
      auto op = writer.append(std::move(scope), "implementer-x");
      EXPECT_TRUE(run(std::move(op)).has_value());
    }
    return path.parent_path();
  }

  std::vector<std::string> transitions(const Uuid& p) {
    std::vector<std::string> out;
    auto reader = events::EventReader::open(events::EventScope::log_path(data_dir(), events::EventScope::project(p)));
    if (!reader) return out;
    auto records = reader->read_kind_between(0, std::numeric_limits<std::int64_t>::max(), "project.lifecycle.changed");
    EXPECT_TRUE(records.has_value());
    for (const auto& r : *records) {
      const auto& t = std::get<events::payload::ProjectLifecycleChanged>(r.payload.v);
      out.push_back(std::visit(
          [](const auto& v) -> std::string {
            using V = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<V, Transition::Created>) return "Created " + v.name;
            if constexpr (std::is_same_v<V, Transition::Archived>) return "Archived";
            if constexpr (std::is_same_v<V, Transition::Unarchived>) return "Unarchived";
            return "Deleted";
          },
          t.transition.v));
    }
    return out;
  }

  void exec(std::string_view sql) {
    auto w = store_->lock_writer();
    auto r = w.connection().exec(sql);
    ASSERT_TRUE(r.has_value()) << sql << ": " << r.error().message();
  }
  std::int64_t count(std::string_view sql) {
    auto w = store_->lock_writer();
    auto st = w.connection().prepare(sql);
    EXPECT_TRUE(st.has_value());
    auto step = st->step();
    EXPECT_TRUE(step.has_value());
    return st->column_int64(0).value_or(-1);
  }
  // Staging rows of `session` and one consolidation claim of the project.
  void memory_rows(const Uuid& p, const std::string& session) {
    exec("INSERT INTO consolidation_claims(claim_id, project_scope, session_id, short_id_lo, short_id_hi, state, "
         "created_at) VALUES ('c-" + session + "', '" + memory::scope::project_scope(p) + "', '" + session +
         "', 1, 9, 'done', 1)");
    exec("INSERT INTO short_temp(source_event_log, source_event_seq, session_id, content_hash, embed_call_id, "
         "created_at) VALUES ('log-" + session + "', 1, '" + session + "', randomblob(32), 'call', 1)");
  }

  // Runs the operation, moving the manual clock on by `step` whenever the test thread has had nothing to run
  // for a millisecond; `on_tick` sees each move. Returns how far the clock moved. Engines wind down on
  // threads of their own, so a small step keeps a loaded machine from passing a deadline that a slow
  // wind-down should have met.
  template <class T>
  std::pair<T, std::chrono::nanoseconds> run_on_clock(asio::awaitable<T> op, std::function<void(int)> on_tick = {},
                                                      std::chrono::nanoseconds step = 20ms) {
    std::optional<T> out;
    asio::co_spawn(io_, [&]() -> asio::awaitable<void> { out.emplace(co_await std::move(op)); },
                   [](std::exception_ptr ep) {
                     if (ep) std::rethrow_exception(ep);
                   });
    const auto start = clock_->now_steady();
    int ticks = 0;
    while (!out) {
      io_.restart();
      if (io_.run_one_for(std::chrono::milliseconds(1)) == 0) {
        clock_->advance(step);
        if (on_tick) on_tick(++ticks);
      }
    }
    return {std::move(*out), clock_->now_steady() - start};
  }

  memory::MemoryStore::Ptr store_;
};

TEST_F(Lifecycle, OpeningTwiceRecordsOneCreatedAndStandsTheOrchestratorUp) {
  const auto folder = dir_.path() / "projects" / "alpha";
  std::filesystem::create_directories(folder);
  auto changes = registry_->subscribe_project_changes();
  auto first = run(registry_->open_project(folder, "operator"));
  ASSERT_TRUE(first) << first.error().message();
  auto second = run(registry_->open_project(folder, "operator"));
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(*first, *second);
  EXPECT_EQ(transitions(*first), std::vector<std::string>{"Created alpha"});
  EXPECT_EQ(launcher_->count(), 1u);  // the second open found it standing
  EXPECT_EQ(drain(changes).size(), 2u);
  auto views = registry_->project_views();
  ASSERT_EQ(views.size(), 1u);
  EXPECT_TRUE(views[0].orchestrator_live);
}

TEST_F(Lifecycle, AFolderInsideATrackedProjectIsRefusedByTheIndexAndRecordsNothing) {
  const Uuid p = project("outer");
  const auto inner = index_->entry(p)->path / "inner";
  std::filesystem::create_directories(inner);
  auto r = run(registry_->open_project(inner, "operator"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is<core::RouteError::Index>());
  EXPECT_TRUE(r.error().message().starts_with("folder nests with an already-tracked project")) << r.error().message();
  EXPECT_EQ(index_->entries().size(), 1u);
  EXPECT_EQ(launcher_->count(), 0u);
}

TEST_F(Lifecycle, OpeningDuringAGlobalPauseDefersTheOrchestrator) {
  state([](RegistryState& s) { StandardCoordinatorRegistry::fence_record_pause(s, PauseScope::global()); });
  const auto folder = dir_.path() / "projects" / "beta";
  log::Capture logs;
  auto created = run(registry_->create_project(folder, "Beta", "operator"));
  ASSERT_TRUE(created) << created.error().message();
  EXPECT_EQ(logs.count(kLifecycle, "created the project but deferred its Orchestrator standup"), 1u);
  EXPECT_EQ(launcher_->count(), 0u);
  EXPECT_EQ(transitions(*created), std::vector<std::string>{"Created Beta"});

  state([](RegistryState& s) { StandardCoordinatorRegistry::fence_record_resume(s, PauseScope::global()); });
  auto routed = registry_->route_to_project(*created, "start", AgentHandle("oru-conv"));
  ASSERT_TRUE(routed) << routed.error().message();
  EXPECT_EQ(launcher_->count(), 1u);
}

TEST_F(Lifecycle, ArchiveEvictsAndRestoreBringsTheProjectBack) {
  const Uuid p = project("gamma");
  auto o = registry_->ensure_orchestrator(p);
  ASSERT_TRUE(o);
  add_dormant_at(typed("planner-1", events::AgentType::Planner, p, o->view()));
  ASSERT_TRUE(run(registry_->archive_project(p, "operator")));
  EXPECT_FALSE(is_live(o->view()));
  EXPECT_FALSE(is_dormant("planner-1"));
  EXPECT_EQ(index_->entry(p)->status, ProjectStatus::Archived);
  auto refused = registry_->ensure_orchestrator(p);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is<core::RouteError::ProjectArchived>());

  ASSERT_TRUE(run(registry_->restore_project(p, "operator")));
  EXPECT_EQ(index_->entry(p)->status, ProjectStatus::Active);
  EXPECT_EQ(transitions(p), (std::vector<std::string>{"Archived", "Unarchived"}));
  EXPECT_TRUE(registry_->project_views()[0].orchestrator_live);

  const Uuid q = ids::new_uuid_v7();
  for (auto r : {run(registry_->archive_project(q, "operator")), run(registry_->restore_project(q, "operator"))}) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "no project is tracked under " + q.to_string());
  }
}

TEST_F(Lifecycle, RestoringOntoAnotherProjectsFolderRefusesNamingBoth) {
  const Uuid a = project("a");
  const Uuid b = project("b");
  ASSERT_TRUE(run(registry_->archive_project(a, "operator")));
  // a's recorded folder now leads to b's.
  const auto folder_a = index_->entry(a)->path;
  std::filesystem::remove_all(folder_a);
  std::filesystem::create_directory_symlink(index_->entry(b)->path, folder_a);
  auto r = run(registry_->restore_project(a, "operator"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "the folder at " + folder_a.string() + " no longer belongs to project " +
                                     a.to_string() + " (it now resolves to " + b.to_string() +
                                     "); re-open the project's current folder instead");
}

std::vector<std::optional<Uuid>> scopes(std::initializer_list<std::optional<Uuid>> s) { return s; }

TEST_F(Lifecycle, DeletePurgesBoundFoldersAndTheProjectsMemory) {
  const Uuid p = project("delta");
  const Uuid other = ids::new_uuid_v7();
  const auto bound = task_log(scopes({p}));
  const auto bound_late = task_log(scopes({std::nullopt, p}));  // the first record names no project
  const auto foreign = task_log(scopes({other, p}));            // the first named project decides
  const auto unscoped = task_log(scopes({std::nullopt}));
  // A linked task folder goes as a link; what it points at stays.
  const auto outside = task_log(scopes({p}), dir_.path() / "elsewhere");
  const auto linked = data_dir() / ("task-" + ids::new_uuid_v7().to_string());
  std::filesystem::create_directory_symlink(outside, linked);

  const std::string bound_id = bound.filename().string().substr(5);
  memory_rows(p, bound_id);
  memory_rows(other, "s-foreign");
  auto o = registry_->ensure_orchestrator(p);
  ASSERT_TRUE(o);
  launcher_->end(o->view());  // winds down at once: no warning

  log::Capture logs;
  auto changes = registry_->subscribe_project_changes();
  // The five-second deadline takes at least 20 s of idle polling to pass here.
  auto [left, elapsed] = run_on_clock(registry_->delete_project(p, "operator"), {}, 250us);
  ASSERT_TRUE(left) << left.error().message();
  EXPECT_EQ(*left, 0u);
  EXPECT_EQ(logs.count(kLifecycle, "delete wind-down deadline elapsed; reaping the stragglers and proceeding — surviving "
                                   "task dirs will be reported as leftovers"),
            0u);
  for (const auto& gone : {bound, bound_late}) EXPECT_FALSE(std::filesystem::exists(gone)) << gone;
  for (const auto& kept : {foreign, unscoped, outside}) EXPECT_TRUE(std::filesystem::exists(kept / "events.db")) << kept;
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(linked)));
  EXPECT_EQ(count("SELECT COUNT(*) FROM consolidation_claims WHERE project_scope = '" + memory::scope::project_scope(p) + "'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM short_temp WHERE session_id = '" + bound_id + "'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM short_temp WHERE session_id = 's-foreign'"), 1);

  EXPECT_FALSE(index_->entry(p));
  EXPECT_TRUE(registry_->project_views().empty());
  EXPECT_EQ(transitions(p), std::vector<std::string>{"Deleted"});
  auto seen = drain(changes);
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back().tag, ProjectChange::Tag::Removed);
  auto again = run(registry_->delete_project(p, "operator"));
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().is<core::RouteError::UnknownProject>());
}

TEST_F(Lifecycle, ANeverEndingEngineHoldsTheDeleteFiveSecondsAndASecondEvictionCatchesLateStandups) {
  const Uuid p = project("epsilon");
  auto o = registry_->ensure_orchestrator(p);  // its fake engine never ends
  ASSERT_TRUE(o);
  const auto bound = task_log(scopes({p}));

  log::Capture logs;
  std::optional<AgentHandle> late;
  auto [left, elapsed] = run_on_clock(registry_->delete_project(p, "operator"), [&](int tick) {
    // A standup during the wind-down: the project is still in the index.
    if (tick == 10) {
      auto h = registry_->ensure_orchestrator(p);
      ASSERT_TRUE(h) << h.error().message();
      late = *h;
    }
  });
  ASSERT_TRUE(left) << left.error().message();
  EXPECT_GE(elapsed, 5s);
  EXPECT_EQ(logs.count(kLifecycle, "delete wind-down deadline elapsed; reaping the stragglers and proceeding — surviving "
                                   "task dirs will be reported as leftovers"),
            1u);
  for (const auto& r : logs.records())
    if (r.message.starts_with("delete wind-down")) {
      EXPECT_EQ(*r.field("stragglers"), "1");
    }
  EXPECT_FALSE(std::filesystem::exists(bound));
  ASSERT_TRUE(late);
  EXPECT_FALSE(is_live(late->view()));
  EXPECT_TRUE(launcher_->last(late->view())->launch.teardown.is_cancelled());
  state([&](RegistryState& s) {
    EXPECT_FALSE(s.standing_orchestrators.contains(p));
    EXPECT_GE(s.retiring.size(), 1u);
  });
}

TEST_F(Lifecycle, ADeleteUnderAGlobalPauseClearsTheProjectsFaultAndExemptsIt) {
  const Uuid p = project("theta");
  state([&](RegistryState& s) {
    StandardCoordinatorRegistry::fence_record_pause(s, PauseScope::global());
    s.faulted_projects[p] = "lost its Orchestrator";
  });
  auto left = run(registry_->delete_project(p, "operator"));
  ASSERT_TRUE(left) << left.error().message();
  state([&](RegistryState& s) {
    EXPECT_FALSE(s.faulted_projects.contains(p));
    // The resume exempts the project from the global pause, so a re-open under this id starts open.
    EXPECT_EQ(s.operator_fence.at(PauseScope::project(p)), true);
  });
}

TEST_F(Lifecycle, AFailedMemoryPurgeKeepsEverythingAndARetryCompletes) {
  const Uuid p = project("zeta");
  const auto bound = task_log(scopes({p}));
  const std::string schema = [&] {
    auto w = store_->lock_writer();
    auto st = w.connection().prepare("SELECT sql FROM sqlite_master WHERE name = 'short_temp'");
    EXPECT_TRUE(st.has_value() && st->step().has_value());
    return std::string(st->column_text(0));
  }();
  exec("DROP TABLE short_temp");
  log::Capture logs;
  auto failed = run(registry_->delete_project(p, "operator"));
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().message().starts_with("delete purge: memory purge: ")) << failed.error().message();
  EXPECT_TRUE(std::filesystem::exists(bound));
  EXPECT_TRUE(index_->entry(p));
  EXPECT_EQ(logs.count(kLifecycle,
                       "delete purge: memory purge failed; aborting before any log is removed and before the index "
                       "entry is dropped, so a retry can still complete the delete"),
            1u);

  exec(schema);
  auto retried = run(registry_->delete_project(p, "operator"));
  ASSERT_TRUE(retried) << retried.error().message();
  EXPECT_FALSE(std::filesystem::exists(bound));
  EXPECT_FALSE(index_->entry(p));
  EXPECT_EQ(transitions(p), (std::vector<std::string>{"Deleted", "Deleted"}));
}

TEST_F(Lifecycle, EvictionTakesEveryoneOnceAndAlwaysSendsASnapshot) {
  const Uuid p = project("eta");
  auto o = registry_->ensure_orchestrator(p);
  ASSERT_TRUE(o);
  add_dormant_at(typed("leader-1", events::AgentType::Leader, p, o->view()));
  add_live(typed("peer-1", events::AgentType::Implementer, p, "leader-1"));
  add_live(typed("peer-2", events::AgentType::Verifier, p, "leader-1"));
  add_live(typed("elsewhere", events::AgentType::Implementer, ids::new_uuid_v7()));
  state([&](RegistryState& s) { s.holds[PauseScope::project(p)] = {core::PauseReason::Budget{false, 2, 1}}; });
  auto sessions = registry_->subscribe_changes();
  auto snapshots = registry_->subscribe_pause_snapshots();
  EXPECT_EQ(registry_->evict_project_sessions(p).size(), 3u);
  EXPECT_EQ(drain(sessions).size(), 4u);
  auto snaps = drain(snapshots);
  ASSERT_EQ(snaps.size(), 1u);
  EXPECT_TRUE(snaps[0].budget_holds.empty());
  EXPECT_TRUE(is_live("elsewhere"));
  EXPECT_TRUE(launcher_->last(o->view())->launch.teardown.is_cancelled());

  EXPECT_TRUE(registry_->evict_project_sessions(p).empty());
  EXPECT_TRUE(drain(sessions).empty());
  EXPECT_EQ(drain(snapshots).size(), 1u);
}

}  // namespace corvane_project_lifecycle_test
