#include "run_on_io.h"
#include "runtime/session_factory.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/error_chain.h"
#include "base/log/log.h"
#include "events/event_log.h"
#include "events/payloads_run.h"
#include "events/reader.h"
#include "runtime/task_dir.h"
#include "testkit/temp_dir.h"

namespace corvane::runtime {
namespace {

namespace fs = std::filesystem;
using events::AgentType;

const Uuid kSession = *Uuid::parse("0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b");
const Uuid kGenesisProject = *Uuid::parse("0190a1b2-0000-7000-8000-00000000beef");

// Releases a context (and with it the log's writer, when nobody else holds a clone).
template <class T>
void drop(T& value) {
  auto gone = std::move(value);
}

TEST(TaskDirNames, SessionIdOfName) {
  const std::string id = kSession.to_string();
  std::string upper = id;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    std::string name;
    std::optional<Uuid> id;
  };
  const Case cases[] = {
      {"implementer-" + id, kSession},
      {"oru-" + id, kSession},
      {"plan-reviewer-gaps-" + id, kSession},  // hyphens inside the prefix do not matter
      {"-" + id, kSession},                    // 37 characters: the prefix is empty
      {"leader-" + upper, kSession},           // the id is parsed, so its folder is written lower-case
      {"../../etc-" + id, kSession},           // only the parsed id ever reaches a path
      {id, std::nullopt},                      // 36 characters: no hyphen before the id
      {"leader_" + id, std::nullopt},          // the character before the id must be a hyphen
      {"leader-" + id + "x", std::nullopt},
      {"leader-" + id.substr(0, 35) + "g", std::nullopt},
      {"leader-0190a1b2c3d47e5f8a9b0c1d2e3f4a5b----", std::nullopt},  // 36 characters, but not a UUID's form
      {"leader-{0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f}", std::nullopt},
      {"", std::nullopt},
      {"x", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(task_dir::session_id_of_name(c.name), c.id) << c.name;
}

TEST(SessionFactoryBuild, FoldersAndIsolatedWorktree) {
  const fs::path data = "/data";
  const fs::path project = "/work/app";
  struct Case {
    const char* what;
    std::optional<fs::path> project_root;
    std::optional<fs::path> workspace_root;
    bool isolated;
  };
  const Case cases[] = {
      {"no project root", std::nullopt, fs::path("/work/app"), false},
      {"no workspace", project, std::nullopt, false},
      {"the project itself", project, fs::path("/work/app"), false},
      {"a trailing separator", project, fs::path("/work/app/"), false},
      {"a repeated separator", fs::path("/work//app"), fs::path("/work/app"), false},
      {"a worktree under the marker folder", project, fs::path("/work/app/.brisklode/worktrees/wf-1"), true},
      {"another folder", project, fs::path("/work/other"), true},
  };
  for (const auto& c : cases) {
    SessionFactoryConfig config;
    config.data_dir = data;
    config.project_root = c.project_root;
    config.workspace_root = c.workspace_root;
    auto factory = SessionFactory::build(std::move(config));
    EXPECT_EQ(factory->isolated_worktree(), c.isolated) << c.what;
    const auto& f = factory->folders();
    EXPECT_EQ(f.user_skills, data / "skills");
    EXPECT_EQ(f.builtin_skills, data / "builtin-skills");
    EXPECT_EQ(f.user_agents, data / "agents");
    if (c.project_root) {
      EXPECT_EQ(f.project_skills, *c.project_root / ".brisklode" / "skills") << c.what;
      EXPECT_EQ(f.project_agents, *c.project_root / ".brisklode" / "agents") << c.what;
    } else {
      EXPECT_FALSE(f.project_skills) << c.what;
      EXPECT_FALSE(f.project_agents) << c.what;
    }
    EXPECT_TRUE(factory->skills() && factory->agents());
    EXPECT_EQ(factory->upgrade_self(), factory);
  }
  EXPECT_FALSE(fs::exists(data)) << "building a factory touches no file";
}

TEST(SessionFactoryScope, ResolveProjectScope) {
  const std::string key = "project:" + kGenesisProject.to_string();
  struct Case {
    std::optional<std::string> scope;
    bool workspace;
    std::optional<Uuid> project;
    const char* source;  // the Mechanism error's source, or null for success
  };
  const Case cases[] = {
      {key, true, kGenesisProject, nullptr},
      {key, false, std::nullopt, nullptr},
      {std::nullopt, true, std::nullopt, nullptr},
      {"user", false, std::nullopt, nullptr},
      {"user", true, std::nullopt, "malformed project scope \"user\"; expected `project:<uuid>`"},
      {"project:nope", true, std::nullopt, "malformed project scope \"project:nope\"; expected `project:<uuid>`"},
      {"pro\"j\nect", true, std::nullopt, "malformed project scope \"pro\\\"j\\nect\"; expected `project:<uuid>`"},
  };
  for (const auto& c : cases) {
    SessionFactoryConfig config;
    config.data_dir = "/data";
    config.memory_scope = c.scope;
    if (c.workspace) config.workspace_root = "/work/app";
    auto factory = SessionFactory::build(std::move(config));
    auto resolved = factory::resolve_project_scope(*factory);
    if (!c.source) {
      ASSERT_TRUE(resolved.has_value()) << c.scope.value_or("(none)");
      EXPECT_EQ(*resolved, c.project);
      EXPECT_EQ(factory::typed_project_id(*factory), c.project);
      continue;
    }
    ASSERT_FALSE(resolved.has_value()) << *c.scope;
    EXPECT_EQ(error_chain::render(resolved.error()),
              std::string("spawn mechanism failed: resolving the typed session's project scope: ") + c.source);
    EXPECT_EQ(factory::typed_project_id(*factory), std::nullopt) << "the lenient form reads a malformed key as none";
  }
}

// A real data folder on the manual clock, and the awaitables run to completion on the test thread.
class GenesisTest : public ::testing::Test {
 protected:
  std::shared_ptr<SessionFactory> make_factory(std::optional<std::string> scope, bool workspace = true) {
    SessionFactoryConfig config;
    config.data_dir = data_;
    config.project_root = dir_ / "app";
    config.memory_scope = std::move(scope);
    config.clock = clock_;
    if (workspace) config.workspace_root = dir_ / "app";
    return SessionFactory::build(std::move(config));
  }

  template <class T>
  T run(asio::awaitable<T> op) {
    return corvane::runtime::testing::run_on(io_, std::move(op));
  }
  void run_void(asio::awaitable<void> op) { corvane::runtime::testing::run_void_on(io_, std::move(op)); }

  // Every record of the session's log, read after its writer is gone.
  std::vector<events::EventRecord> records(const Uuid& id) {
    auto reader = events::EventReader::open(data_ / ("task-" + id.to_string()) / "events.db");
    EXPECT_TRUE(reader.has_value());
    if (!reader) return {};
    auto all = reader->read_all();
    EXPECT_TRUE(all.has_value());
    return all ? std::move(*all) : std::vector<events::EventRecord>{};
  }

  static RoleSpec peer_spec(const Uuid& id) {
    auto spec = factory::builtin_role_spec(AgentType::Implementer, id, false);
    spec.group_anchor = AgentHandle("leader-0190a1b2-1111-7000-8000-000000000001");
    spec.parent = spec.group_anchor;
    return factory::with_workflow_anchor(std::move(spec));
  }

  testkit::TempDir dir_{"corvane-genesis"};
  fs::path data_ = dir_ / "data";
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  asio::io_context io_;
};

TEST_F(GenesisTest, NewLogStartsWithRunStartedThenSessionScope) {
  auto factory = make_factory("project:" + kGenesisProject.to_string());
  const auto spec = peer_spec(kSession);
  {
    auto context = run(factory::create_task_store(*factory, spec, kSession));
    ASSERT_TRUE(context.has_value()) << error_chain::render(context.error());
    const fs::path folder = data_ / ("task-" + kSession.to_string());
    EXPECT_EQ(context->log_path, folder / "events.db");
    EXPECT_EQ(*context->task_dir, folder);
    EXPECT_EQ(context->session_name, spec.session_name);
    ASSERT_TRUE(context->spawner);
    EXPECT_EQ(context->spawner->factory(), factory) << "the session keeps its factory alive";
    EXPECT_EQ(context->spawner->session_name(), spec.session_name);
    EXPECT_EQ(context->spawner->depth(), 0);
    EXPECT_EQ(context->writer.head_seq(), 2);
    auto read = context->reader.read_all();
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->size(), 2u) << "the context's reader sees the genesis records";
    auto writer = std::move(context->writer);
    drop(context);
    run_void(events::WriterHandle::close_and_wait(std::move(writer)));
  }
  const auto log = records(kSession);
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].seq, 1);
  EXPECT_EQ(log[0].kind.view(), "run.started");
  EXPECT_EQ(log[0].actor_id, spec.session_name);
  const auto* started = std::get_if<events::payload::RunStarted>(&log[0].payload.v);
  ASSERT_NE(started, nullptr);
  EXPECT_NE(started->run_id, kSession) << "the run id is new, not the session id";
  EXPECT_EQ(log[1].seq, 2);
  EXPECT_EQ(log[1].kind.view(), "session.scope");
  EXPECT_EQ(log[1].actor_id, spec.session_name);
  EXPECT_EQ(log[1].created_at, log[0].created_at) << "stamped by the factory's clock";
  EXPECT_EQ(log[1].payload, (events::EventPayload{events::payload::SessionScope{
                                kGenesisProject, AgentType(AgentType::Implementer),
                                CompactString("leader-0190a1b2-1111-7000-8000-000000000001")}}));
}

TEST_F(GenesisTest, ScopeWithoutWorkspaceOrBuiltInTypeIsWrittenAsNulls) {
  auto factory = make_factory("project:" + kGenesisProject.to_string(), /*workspace=*/false);
  const Uuid conversation = ids::new_uuid_v7();
  auto context = run(factory::create_task_store(*factory, factory::oru_role_spec(conversation), conversation));
  ASSERT_TRUE(context.has_value()) << error_chain::render(context.error());
  drop(context);
  const auto log = records(conversation);
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].actor_id.view(), "oru-" + conversation.to_string());
  EXPECT_EQ(log[1].payload, (events::EventPayload{events::payload::SessionScope{}}));
  auto json = log[1].payload.to_json();
  ASSERT_TRUE(json.has_value());
  EXPECT_EQ(*json, R"({"SessionScope":{"project_id":null,"agent_type":null,"workflow":null}})");
}

TEST_F(GenesisTest, MalformedScopeFailsAfterRunStartedIsStored) {
  auto factory = make_factory("user");
  auto context = run(factory::create_task_store(*factory, peer_spec(kSession), kSession));
  ASSERT_FALSE(context.has_value());
  EXPECT_EQ(error_chain::render(context.error()),
            "spawn mechanism failed: resolving the typed session's project scope: malformed project scope \"user\"; "
            "expected `project:<uuid>`");
  const auto log = records(kSession);
  ASSERT_EQ(log.size(), 1u) << "nothing is rolled back and nothing follows";
  EXPECT_EQ(log[0].kind.view(), "run.started");
}

TEST_F(GenesisTest, ExistingFolderAndLogAreReused) {
  auto factory = make_factory(std::nullopt);
  const fs::path folder = data_ / ("task-" + kSession.to_string());
  testkit::write_file(folder / "left-behind.txt", "x");
  ASSERT_TRUE(run(factory::create_task_store(*factory, peer_spec(kSession), kSession)).has_value());
  auto again = run(factory::create_task_store(*factory, peer_spec(kSession), kSession));
  ASSERT_TRUE(again.has_value()) << error_chain::render(again.error());
  drop(again);
  EXPECT_TRUE(fs::exists(folder / "left-behind.txt"));
  const auto log = records(kSession);
  ASSERT_EQ(log.size(), 4u) << "the log opens on whatever it holds and goes on from there";
  EXPECT_EQ(log[2].kind.view(), "run.started");
  EXPECT_EQ(log[3].kind.view(), "session.scope");
}

TEST_F(GenesisTest, FactoryDroppedWhileAppendsWaitFailsAfterBothRecords) {
  auto factory = make_factory(std::nullopt);
  auto op = factory::create_task_store(*factory, peer_spec(kSession), kSession);
  drop(factory);  // the operation holds the factory only weakly
  auto context = run(std::move(op));
  ASSERT_FALSE(context.has_value());
  EXPECT_EQ(error_chain::render(context.error()), "spawn mechanism failed: factory dropped during child assembly");
  EXPECT_EQ(records(kSession).size(), 2u);
}

TEST_F(GenesisTest, StoreFailuresNameTheirStep) {
  auto factory = make_factory(std::nullopt);
  // The data folder is a file: the task folder cannot be made.
  testkit::write_file(data_, "not a folder");
  auto blocked = run(factory::create_task_store(*factory, peer_spec(kSession), kSession));
  ASSERT_FALSE(blocked.has_value());
  EXPECT_TRUE(error_chain::render(blocked.error()).starts_with("creating the child task store: create task dir: "))
      << error_chain::render(blocked.error());
  fs::remove(data_);

  // A folder where the log file should be: the log cannot be opened.
  fs::create_directories(data_ / ("task-" + kSession.to_string()) / "events.db");
  auto unopened = run(factory::create_task_store(*factory, peer_spec(kSession), kSession));
  ASSERT_FALSE(unopened.has_value());
  EXPECT_TRUE(error_chain::render(unopened.error()).starts_with("creating the child task store: open event log: "))
      << error_chain::render(unopened.error());
}

TEST_F(GenesisTest, ExistingLogContextAndEngineReader) {
  auto factory = make_factory(std::nullopt);
  auto fresh = run(factory::create_task_store(*factory, peer_spec(kSession), kSession));
  ASSERT_TRUE(fresh.has_value());
  auto spec = peer_spec(kSession);
  spec.depth = 2;
  auto existing = factory::log_context_for_existing_log(*factory, spec, kSession, fresh->writer);
  ASSERT_TRUE(existing.has_value()) << error_chain::render(existing.error());
  EXPECT_EQ(existing->writer.head_seq(), 2) << "no genesis record is written again";
  EXPECT_EQ(existing->spawner->depth(), 2);
  EXPECT_EQ(existing->log_path, fresh->log_path);
  EXPECT_TRUE(factory::open_engine_tools_reader(*factory, kSession).has_value());

  const Uuid missing = ids::new_uuid_v7();
  auto none = factory::log_context_for_existing_log(*factory, spec, missing, fresh->writer);
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(error_chain::render(none.error()).starts_with("creating the child task store: open event log reader: "))
      << error_chain::render(none.error());
  auto no_reader = factory::open_engine_tools_reader(*factory, missing);
  ASSERT_FALSE(no_reader.has_value());
  EXPECT_TRUE(
      error_chain::render(no_reader.error()).starts_with("creating the child task store: open engine-tools reader: "));
  EXPECT_FALSE(fs::exists(data_ / ("task-" + missing.to_string()))) << "a failed lookup creates nothing";
}

TEST_F(GenesisTest, AppenderStopsAtTheFirstFailure) {
  auto factory = make_factory(std::nullopt);
  auto context = run(factory::create_task_store(*factory, peer_spec(kSession), kSession));
  ASSERT_TRUE(context.has_value());
  SessionLogAppender appender(context->session_name, context->writer);

  EXPECT_TRUE(run(appender.append_all({})).has_value());
  EXPECT_EQ(context->writer.head_seq(), 2);

  std::vector<events::EventPayload> three;
  three.push_back(events::EventPayload{events::payload::RunStarted{ids::new_uuid_v7()}});
  three.push_back(events::EventPayload{events::payload::Unrecognized{"{}"}});  // has no JSON form
  three.push_back(events::EventPayload{events::payload::RunStarted{ids::new_uuid_v7()}});
  auto appended = run(appender.append_all(std::move(three)));
  ASSERT_FALSE(appended.has_value());
  EXPECT_EQ(appended.error().kind(), events::EventLogError::Kind::Json);
  drop(context);
  const auto log = records(kSession);
  ASSERT_EQ(log.size(), 3u) << "the first is kept, the third never sent";
  EXPECT_EQ(log[2].actor_id, peer_spec(kSession).session_name);
}

TEST_F(GenesisTest, DiscardResidue) {
  const fs::path folder = data_ / ("task-" + kSession.to_string());
  testkit::write_file(folder / "offload" / "blob", "x");
  {
    log::Capture capture;
    run_void(factory::discard_residue(folder));
    EXPECT_FALSE(fs::exists(folder));
    run_void(factory::discard_residue(folder));  // gone already: counts as removed
    run_void(factory::discard_residue(data_ / "task-never-made"));
    EXPECT_TRUE(capture.records().empty());
  }
  // Below a plain file nothing can be removed, whoever runs the test.
  testkit::write_file(data_ / "plain", "x");
  const fs::path stuck = data_ / "plain" / ("task-" + kSession.to_string());
  log::Capture capture;
  run_void(factory::discard_residue(stuck));
  EXPECT_TRUE(fs::exists(data_ / "plain"));
  EXPECT_EQ(capture.count("corvane_runtime::factory", "failed to discard fresh session assembly residue"), 1u);
  const auto records = capture.records();
  ASSERT_FALSE(records.empty());
  ASSERT_NE(records.back().field("path"), nullptr);
  EXPECT_EQ(*records.back().field("path"), stuck.string());
  EXPECT_NE(records.back().field("cleanup_error"), nullptr);
}

}  // namespace
}  // namespace corvane::runtime
