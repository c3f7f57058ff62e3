// The registry's side of the bus and of the claims: delivery of bus events to dormant sessions (append,
// then wake) and the signal to live ones, who a scope's bus sees, the file-freed notice to a grantee,
// the restore audit, and the dormant log writer.
#include <gtest/gtest.h>

#include <fstream>

#include "base/log/log.h"
#include "bus_fixture.h"
#include "events/event_log.h"
#include "launcher_fixture.h"
#include "runtime/bus_hub.h"
#include "runtime/bus_sender.h"
#include "runtime/project_event_sink.h"
#include "runtime/session_log.h"

namespace registry_bus_test {

using namespace corvane_launcher_fixture;
using corvane_bus_fixture::agent_message;
using corvane_bus_fixture::entry;
using corvane_bus_fixture::message;
using corvane_bus_fixture::to;
using events::AgentRole;
using events::Audience;
using T = events::AgentType;

struct BusRegistryFixture : LauncherFixture {
  // A dormant session whose task log exists on disk (closed again).
  Uuid dormant_with_log(SessionDescriptor d) {
    const Uuid task = add_dormant_at(std::move(d));
    make_log(task);
    return task;
  }
  void make_log(const Uuid& task) {
    const auto scope = events::EventScope::task(task);
    const auto path = events::EventScope::log_path(data_dir(), scope);
    std::filesystem::create_directories(path.parent_path());
    auto log = events::EventLog::open(path, scope);
    ASSERT_TRUE(log.has_value());
    run_void(events::WriterHandle::close_and_wait(std::move(*log).into_writer()));
  }
  std::vector<events::EventRecord> log_of(const Uuid& task) {
    auto r = events::EventReader::open(events::EventScope::task_log_path(data_dir(), task));
    if (!r) return {};
    return r->read_all().value_or(std::vector<events::EventRecord>{});
  }
  void deliver(std::optional<Uuid> scope, std::vector<Audience> audience, LineageEntry sender,
               events::EventPayload event) {
    run_void(registry_->deliver_bus_event(scope, std::move(audience), std::move(sender), std::move(event)));
  }
  // The turns queued on a woken session's ingress.
  std::vector<core::IngressInput> woken_with(std::string_view h) { return launcher_->inputs(h); }
};

class RegistryBus : public BusRegistryFixture, public ::testing::Test {};

TEST_F(RegistryBus, DormantRecipientsGetTheMessageThenAWake) {
  const Uuid p = project("a");
  const auto lead = entry("lead", AgentRole::Leader, T::Leader, "orch");
  const Uuid t1 = dormant_with_log(typed("impl-1", T::Implementer, p, "lead"));
  const Uuid t2 = dormant_with_log(typed("impl-2", T::Implementer, p, "lead"));
  const Uuid other = dormant_with_log(typed("impl-3", T::Implementer, p, "someone-else"));
  // Two selectors naming impl-1 give one delivery.
  deliver(p, {to("impl-1"), Audience{Audience::Role{AgentRole::Worker}}}, lead, agent_message(message({}, "go")));
  for (const Uuid& t : {t1, t2}) {
    auto recs = log_of(t);
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].actor_id, CompactString("lead"));
    EXPECT_EQ(bus::bus_message_of(recs[0].payload)->relation, events::SenderRelation::DirectSupervisor);
  }
  EXPECT_TRUE(log_of(other).empty());
  for (std::string_view h : {"impl-1", "impl-2"}) {
    EXPECT_TRUE(is_live(h)) << h;
    auto inputs = woken_with(h);
    ASSERT_EQ(inputs.size(), 1u);
    EXPECT_EQ(inputs[0].text, "You have a new message");
    const auto* src = std::get_if<events::PromptSource::Corvane>(&inputs[0].source.v);
    ASSERT_NE(src, nullptr);
    EXPECT_EQ(src->reason, events::WakeReason(events::WakeReason::Mail));
    EXPECT_EQ(src->accountable_agent, std::optional<CompactString>("lead"));
    // Woken with the message's turn, not flagged for a second one.
    auto wake = state([&](RegistryState& s) { return s.live.find(h)->second.ingress; });
    ASSERT_NE(wake, nullptr);
    EXPECT_FALSE(wake->new_message.load());
  }
  EXPECT_TRUE(is_dormant("impl-3"));
}

TEST(RegistryBusHook, Edges) {
  using RegistryBus = BusRegistryFixture;
  struct Case {
    const char* name;
    // Sets up the registry; returns the dormant task whose log is checked and the session's handle.
    std::function<std::pair<Uuid, std::string>(RegistryBus&)> setup;
    bool use_project_scope;  // deliver on the project's bus (else the global one)
    events::EventPayload event;
    std::size_t appended;
    bool woken;
  };
  const auto msg = agent_message(message({}, "x"));
  const Case cases[] = {
      {"any other event changes nothing",
       [](RegistryBus& f) { return std::pair{f.dormant_with_log(typed("oru-a", std::nullopt)), std::string("oru-a")}; },
       false, events::EventPayload{events::payload::RunFinished{}}, 0, false},
      {"an operator conversation gets the message and stays dormant",
       [](RegistryBus& f) { return std::pair{f.dormant_with_log(typed("oru-b", std::nullopt)), std::string("oru-b")}; },
       false, msg, 1, false},
      {"a frozen session is not selected",
       [](RegistryBus& f) {
         auto d = typed("oru-c", std::nullopt);
         d.frozen = true;
         return std::pair{f.dormant_with_log(d), std::string("oru-c")};
       },
       false, msg, 0, false},
      {"an observer is not selected",
       [](RegistryBus& f) { return std::pair{f.dormant_with_log(typed("obs", T::Observer)), std::string("obs")}; },
       false, msg, 0, false},
      {"a held Leader is not selected",
       [](RegistryBus& f) {
         auto t = f.dormant_with_log(typed("leader-h", T::Leader));
         f.state([](RegistryState& s) { s.held_leaders.insert(AgentHandle("leader-h")); });
         return std::pair{t, std::string("leader-h")};
       },
       false, msg, 0, false},
      {"a faulted project's session is not selected",
       [](RegistryBus& f) {
         const Uuid p = f.project("faulted");
         auto t = f.dormant_with_log(typed("impl-f", T::Implementer, p, "lead"));
         f.state([&](RegistryState& s) { s.faulted_projects.emplace(p, "broken"); });
         return std::pair{t, std::string("impl-f")};
       },
       true, msg, 0, false},
      {"a paused project's session is not selected",
       [](RegistryBus& f) {
         const Uuid p = f.project("paused");
         auto t = f.dormant_with_log(typed("impl-p", T::Implementer, p, "lead"));
         f.state([&](RegistryState& s) { s.operator_fence.insert_or_assign(PauseScope::project(p), false); });
         return std::pair{t, std::string("impl-p")};
       },
       true, msg, 0, false},
      {"the global bus does not reach a project's implementer",
       [](RegistryBus& f) {
         const Uuid p = f.project("g1");
         return std::pair{f.dormant_with_log(typed("impl-g", T::Implementer, p, "lead")), std::string("impl-g")};
       },
       false, msg, 0, false},
      {"the global bus reaches a project's Orchestrator",
       [](RegistryBus& f) {
         const Uuid p = f.project("g2");
         return std::pair{f.dormant_with_log(typed("orch-g", T::Orchestrator, p)), std::string("orch-g")};
       },
       false, msg, 1, true},
      {"a project's bus does not reach a project-less session",
       [](RegistryBus& f) { return std::pair{f.dormant_with_log(typed("oru-d", std::nullopt)), std::string("oru-d")}; },
       true, msg, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RegistryBus f;
    auto [task, handle] = c.setup(f);
    const Uuid p = f.project("bus-scope");
    std::optional<Uuid> scope;
    if (c.use_project_scope) {
      // The project of the session itself.
      scope = f.state([&](RegistryState& s) { return s.dormant.find(handle)->second.descriptor.project; });
      if (!scope) scope = p;
    }
    auto sender = entry("orch-sender", AgentRole::Orchestrator, T::Orchestrator);
    f.deliver(scope, {Audience{Audience::All{}}}, sender, c.event);
    EXPECT_EQ(f.log_of(task).size(), c.appended);
    // A resumed Orchestrator comes back under its role handle: count the launches.
    EXPECT_EQ(f.launcher_->count() > 0, c.woken);
  }
}

TEST_F(RegistryBus, AnUnopenableLogIsLoggedAndTheNextRecipientServed) {
  const Uuid p = project("a");
  add_dormant_at(typed("impl-1", T::Implementer, p, "lead"));  // no task folder on disk
  const Uuid t2 = dormant_with_log(typed("impl-2", T::Implementer, p, "lead"));
  log::Capture capture;
  deliver(p, {Audience{Audience::Role{AgentRole::Worker}}}, entry("lead", AgentRole::Leader, T::Leader, "orch"),
          agent_message(message({}, "x")));
  EXPECT_EQ(capture.count("corvane_runtime::bus", "could not open a dormant recipient's log to deliver a bus message"), 1u);
  EXPECT_TRUE(is_dormant("impl-1"));
  EXPECT_EQ(log_of(t2).size(), 1u);
  EXPECT_TRUE(is_live("impl-2"));
  EXPECT_FALSE(std::filesystem::exists(events::EventScope::task_dir(data_dir(), ids::new_uuid_v7())));
}

TEST_F(RegistryBus, LiveRecipientsAreSignalledNotAppended) {
  const Uuid p = project("a");
  LiveEntry& live = add_live(typed("impl-live", T::Implementer, p, "lead"));
  auto wake = live.ingress;
  add_live(typed("impl-far", T::Implementer, p, "elsewhere"));
  auto far_wake = state([](RegistryState& s) { return s.live.find("impl-far")->second.ingress; });
  // A Leader's role selector reaches its own children only.
  deliver(p, {Audience{Audience::Role{AgentRole::Worker}}}, entry("lead", AgentRole::Leader, T::Leader, "orch"),
          agent_message(message({}, "x")));
  EXPECT_TRUE(wake->new_message.load());
  EXPECT_FALSE(far_wake->new_message.load());
  EXPECT_EQ(launcher_->count(), 0u);
}

TEST_F(RegistryBus, DormantDirectoryListsWhatTheScopeSees) {
  const Uuid p = project("a");
  add_dormant_at(typed("impl-1", T::Implementer, p, "lead"));
  add_dormant_at(typed("oru-1", std::nullopt));
  auto frozen = typed("impl-2", T::Implementer, p, "lead");
  frozen.frozen = true;
  add_dormant_at(frozen);
  auto in_project = registry_->dormant_directory(p);
  ASSERT_EQ(in_project.size(), 1u);
  EXPECT_EQ(in_project[0].handle, AgentHandle("impl-1"));
  auto global = registry_->dormant_directory(std::nullopt);
  ASSERT_EQ(global.size(), 1u);
  EXPECT_EQ(global[0].role, AgentRole(AgentRole::Oru));
}

TEST_F(RegistryBus, ASendThroughAProjectHubWakesADormantRecipient) {
  const Uuid p = project("a");
  const Uuid t = dormant_with_log(typed("impl-1", T::Implementer, p, "lead"));
  auto hub = state([&](RegistryState& s) { return registry_->project_scope(s, p)->bus_hub(); });
  // The Leader is live on the hub; its message reaches the dormant peer through the registry.
  const auto lead_task = ids::new_uuid_v7();
  make_log(lead_task);
  auto lead_log = events::EventLog::open(events::EventScope::task_log_path(data_dir(), lead_task),
                                         events::EventScope::task(lead_task));
  ASSERT_TRUE(lead_log.has_value());
  auto reader = events::EventReader::open(lead_log->writer().path());
  ASSERT_TRUE(reader.has_value());
  auto sender = BusSender::make(std::move(*reader), hub, lead_log->writer(),
                                entry("lead", AgentRole::Leader, T::Leader, "orch"), nullptr, clock_);
  auto op = sender->send(agent_message(message({to("impl-1")}, "wake up")));
  ASSERT_TRUE(run(std::move(op)).has_value());
  EXPECT_EQ(log_of(t).size(), 1u);
  EXPECT_TRUE(is_live("impl-1"));
  // An Ack does not wake anybody.
  const Uuid t2 = dormant_with_log(typed("impl-2", T::Implementer, p, "lead"));
  auto ack = sender->send(events::EventPayload{events::payload::Ack{message({to("impl-2")}, "ok")}});
  ASSERT_TRUE(run(std::move(ack)).has_value());
  EXPECT_TRUE(log_of(t2).empty());
  EXPECT_TRUE(is_dormant("impl-2"));
}

// ---- File-freed notices and the restore audit.

TEST_F(RegistryBus, FileFreedEdges) {
  const Uuid p = project("a");
  const std::string kText = "A file you were waiting to edit is now yours";
  // Unknown grantee: nothing, not even a log line.
  {
    log::Capture capture;
    run_void(registry_->file_freed(p, AgentHandle("nobody"), "a.txt"));
    EXPECT_TRUE(capture.records().empty());
  }
  // A live grantee without a project anywhere, or whose project has no scope yet: nothing.
  LiveEntry& loose = add_live(typed("impl-loose", T::Implementer, std::nullopt, "lead"));
  run_void(registry_->file_freed(std::nullopt, AgentHandle("impl-loose"), "a.txt"));
  EXPECT_FALSE(loose.ingress->new_message.load());
  LiveEntry& unscoped = add_live(typed("impl-u", T::Implementer, p, "lead"));
  run_void(registry_->file_freed(std::nullopt, AgentHandle("impl-u"), "a.txt"));
  EXPECT_FALSE(unscoped.ingress->new_message.load());
  EXPECT_TRUE(state([&](RegistryState& s) { return !s.project_scopes.contains(p); }));

  // A live grantee known to the project's hub: one file.freed, its flag raised, no prompt.
  auto hub = state([&](RegistryState& s) { return registry_->project_scope(s, p)->bus_hub(); });
  const Uuid live_task = ids::new_uuid_v7();
  make_log(live_task);
  auto live_log = events::EventLog::open(events::EventScope::task_log_path(data_dir(), live_task),
                                         events::EventScope::task(live_task));
  ASSERT_TRUE(live_log.has_value());
  auto reg = hub->register_session(entry("impl-u", AgentRole::Worker, T::Implementer, "lead"), live_log->writer(),
                                   nullptr);
  run_void(registry_->file_freed(std::nullopt, AgentHandle("impl-u"), "src/a.txt"));
  auto recs = log_of(live_task);
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].payload, events::EventPayload{events::payload::FileFreed{"src/a.txt"}});
  EXPECT_TRUE(unscoped.ingress->new_message.load());

  // A dormant grantee: the event, then a turn that wakes it.
  const Uuid t = dormant_with_log(typed("impl-d", T::Implementer, p, "lead"));
  run_void(registry_->file_freed(p, AgentHandle("impl-d"), "b.txt"));
  recs = log_of(t);
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].payload, events::EventPayload{events::payload::FileFreed{"b.txt"}});
  ASSERT_TRUE(is_live("impl-d"));
  auto inputs = woken_with("impl-d");
  ASSERT_EQ(inputs.size(), 1u);
  EXPECT_EQ(inputs[0].text, kText);
  const auto* src = std::get_if<events::PromptSource::Corvane>(&inputs[0].source.v);
  ASSERT_NE(src, nullptr);
  EXPECT_EQ(src->reason, events::WakeReason(events::WakeReason::ClaimGranted));
  EXPECT_EQ(src->accountable_agent, std::nullopt);

  // A dormant grantee whose log cannot be opened: one warning, no wake.
  add_dormant_at(typed("impl-gone", T::Implementer, p, "lead"));
  log::Capture capture;
  run_void(registry_->file_freed(p, AgentHandle("impl-gone"), "c.txt"));
  EXPECT_EQ(capture.count("corvane_runtime::claims",
                          "could not open a dormant grantee's log to deliver a file-freed notice"),
            1u);
  EXPECT_TRUE(is_dormant("impl-gone"));

  // Through the sink the rewinder holds, the same notice.
  auto sink = registry_->project_event_sink();
  const Uuid t3 = dormant_with_log(typed("impl-s", T::Implementer, p, "lead"));
  run_void(sink->file_freed(p, AgentHandle("impl-s"), "d.txt"));
  EXPECT_EQ(log_of(t3).size(), 1u);
}

TEST_F(RegistryBus, RestoreAuditAppendsOrWarnsOnce) {
  const Uuid p = project("a");
  events::payload::ProjectFileRestored row{CompactString("tree1"), {CompactString("a.txt")}, false};
  run_void(registry_->restore_applied(p, row, "rewind:impl-1"));
  auto r = events::EventReader::open(events::EventScope::log_path(data_dir(), events::EventScope::project(p)));
  ASSERT_TRUE(r.has_value());
  auto rows = r->read_kind_between(0, 1000, "project.file.restored");
  ASSERT_TRUE(rows.has_value());
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].actor_id, CompactString("rewind:impl-1"));

  // A project whose lifecycle log cannot be opened (a file stands where its folder should be): one
  // warning at once, and the returned work does nothing.
  const Uuid q = project("b");
  const auto folder = events::EventScope::log_path(data_dir(), events::EventScope::project(q)).parent_path();
  std::filesystem::create_directories(folder.parent_path());
  { std::ofstream(folder) << "x"; }
  log::Capture capture;
  auto task = registry_->restore_applied(q, row, "rewind:x");
  EXPECT_EQ(capture.count("corvane_runtime", "restore applied but its audit log could not be opened"), 1u);
  run_void(std::move(task));
  EXPECT_EQ(capture.count("corvane_runtime", "restore applied but its audit log could not be opened"), 1u);
  EXPECT_EQ(capture.count("corvane_runtime",
                          "restore applied but its ProjectFileRestored audit row could not be recorded"),
            0u);
}

TEST(OpenDormantWriter, AMissingFolderFailsAndIsNotCreated) {
  testkit::TempDir dir{"corvane-dormant"};
  const Uuid task = ids::new_uuid_v7();
  auto w = session_log::open_dormant_writer(dir.path(), task);
  ASSERT_FALSE(w.has_value());
  const std::string text = session_log::failure_text(w.error());
  EXPECT_EQ(text.rfind("creating the child task store: open dormant session log writer: ", 0), 0u) << text;
  EXPECT_FALSE(std::filesystem::exists(events::EventScope::task_dir(dir.path(), task)));
}

}  // namespace registry_bus_test
