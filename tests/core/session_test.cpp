#include "core/session.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "core/model_port.h"
#include "core/session_observer.h"
#include "core/supervisor_link.h"
#include "core/tool_output.h"
#include "core/tool_set.h"
#include "fake_port.h"
#include "frame_rig.h"
#include "testkit/temp_dir.h"

namespace corvane_session_test {

using namespace corvane;
using core::Session;
using core::ToolOutput;

using corvane_fake_port::binding;
using corvane_fake_port::FakePort;

TEST(SessionCompaction, DueAtTheThresholdOfTheWindow) {
  const double nan = std::nan("");
  struct Case {
    std::uint32_t fixed;
    std::uint32_t port;
    double fraction;
    std::uint32_t used;
    bool due;
  };
  const std::vector<Case> cases{
      {200'000, 0, 0.8, 160'000, true},   {200'000, 0, 0.8, 159'999, false}, {0, 200'000, 0.8, 160'000, true},
      {0, 200'000, 0.8, 159'999, false},  {200'000, 0, 0.0, 200'000, false}, {200'000, 0, -1.0, 200'000, false},
      {200'000, 0, nan, 200'000, false},  {200'000, 0, 2.0, 199'999, false}, {200'000, 0, 2.0, 200'000, true},
      {0, 0, 0.8, 4'000'000'000u, false}, {100, 999, 0.5, 50, true},        {100, 999, 0.5, 49, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.fixed << "/" << c.port << "/" << c.fraction << "/" << c.used);
    Session s;
    auto port = std::make_shared<FakePort>();
    port->window = c.port;
    s.model_port = port;
    s.fixed_context_window = c.fixed;
    s.compaction_threshold = c.fraction;
    s.used_tokens = c.used;
    EXPECT_EQ(s.compaction_due(), c.due);
  }
  Session without_port;
  without_port.compaction_threshold = 0.8;
  without_port.used_tokens = 10;
  EXPECT_EQ(without_port.context_window(), 0u);
  EXPECT_FALSE(without_port.compaction_due());
}

TEST(SessionBindings, ActiveAndSnapshot) {
  Session s;
  EXPECT_EQ(s.active_binding(), std::nullopt);
  s.configured_binding = binding("configured");
  EXPECT_EQ(s.active_binding(), binding("configured"));
  s.handoff_binding = binding("handoff");
  EXPECT_EQ(s.active_binding(), binding("handoff"));

  auto port = std::make_shared<FakePort>();
  s.model_port = port;
  EXPECT_EQ(core::run::binding_snapshot(s, binding("directive")), binding("directive"));
  port->own = binding("own");
  EXPECT_EQ(core::run::binding_snapshot(s, binding("directive")), binding("own"));
}

hash::Digest32 digest(std::uint8_t b) {
  hash::Digest32 d{};
  d.fill(b);
  return d;
}

ToolOutput read_of(std::string path, std::uint8_t h) {
  auto out = ToolOutput::inline_text("ok");
  out.file_read = core::FileRead{std::move(path), digest(h)};
  return out;
}

ToolOutput write_of(std::string path, std::optional<std::uint8_t> before, std::optional<std::uint8_t> after) {
  auto out = ToolOutput::inline_text("ok");
  core::FileWrite w;
  w.path = std::move(path);
  if (before) w.prev_hash = digest(*before);
  if (after) w.next_hash = digest(*after);
  w.kind = events::FileChangeKind::Modified;
  out.file_write = std::move(w);
  return out;
}

const std::string kNote =
    "a.txt was changed by another agent or an external change since you last read it \u2014 re-read if your edit "
    "depends on the rest of it.";

// Each step: the call's output, the note it gets (checked before its effects apply), then its effects.
TEST(SessionReadSet, StaleReadSequence) {
  struct Step {
    std::string name;
    ToolOutput output;
    std::optional<std::string> note;
  };
  const std::vector<Step> steps{
      {"write before any read: empty read set", write_of("z.txt", 1, 2), std::nullopt},
      {"read b", read_of("b.txt", 9), std::nullopt},
      {"write to a file never read", write_of("c.txt", 1, 2), std::nullopt},
      {"read a at 1", read_of("a.txt", 1), std::nullopt},
      {"edit from 1: unchanged since the read", write_of("a.txt", 1, 2), std::nullopt},
      {"second edit right after: the read set holds the hash after", write_of("a.txt", 2, 3), std::nullopt},
      {"someone else changed it to 7", write_of("a.txt", 7, 8), kNote},
      {"removed after our read of 8: no hash after", write_of("a.txt", 8, std::nullopt), std::nullopt},
      {"recreated: nothing read since the removal", write_of("a.txt", std::nullopt, 4), std::nullopt},
      {"a write that found no file where the session knew one", write_of("a.txt", std::nullopt, 5), kNote},
  };
  Session s;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    EXPECT_EQ(s.stale_read_note(step.output), step.note);
    s.apply_tool_effects(step.output);
  }
  EXPECT_EQ(s.read_set.at("a.txt"), digest(5));
  EXPECT_EQ(s.read_set.at("b.txt"), digest(9));
}

TEST(SessionToolEffects, AppliesEachFieldAndLeavesTheRest) {
  Session s;
  s.working_directory = "/w";
  s.memory_summary = "old summary";
  s.notes = std::vector<std::string>{"n0"};

  auto out = ToolOutput::inline_text("ok");
  out.working_directory = "/w/sub";
  out.compaction_handoff = "next: finish X";
  out.notes.v = core::ListEffect::Replace{{"n1", "n2"}};
  s.apply_tool_effects(out);
  EXPECT_EQ(s.working_directory, "/w/sub");
  EXPECT_EQ(s.memory_summary, "old summary");
  EXPECT_EQ(s.compaction_handoff, "next: finish X");
  EXPECT_EQ(s.notes, (std::vector<std::string>{"n1", "n2"}));

  auto leave = ToolOutput::inline_text("ok");
  leave.memory_summary = "new summary";
  s.apply_tool_effects(leave);
  EXPECT_EQ(s.notes, (std::vector<std::string>{"n1", "n2"}));
  EXPECT_EQ(s.memory_summary, "new summary");
  EXPECT_EQ(s.working_directory, "/w/sub");

  auto clear = ToolOutput::inline_text("ok");
  clear.notes.v = core::ListEffect::Clear{};
  s.apply_tool_effects(clear);
  EXPECT_EQ(s.notes, std::nullopt);

  // A read and a write of one path in one output: the write is applied last.
  auto both = write_of("c.txt", 1, 2);
  both.file_read = core::FileRead{"c.txt", digest(1)};
  s.apply_tool_effects(both);
  EXPECT_EQ(s.read_set.at("c.txt"), digest(2));
}

class FakeTools final : public core::ToolSet {
 public:
  std::vector<std::string> exposed;
  std::vector<core::ToolDefinition> definitions(std::span<const std::string> names) const override {
    std::vector<core::ToolDefinition> out;
    for (const auto& n : names)
      if (exposes(n)) out.push_back(core::ToolDefinition{n, "does " + n, nlohmann::json::object()});
    return out;
  }
  bool exposes(std::string_view name) const override {
    return std::find(exposed.begin(), exposed.end(), name) != exposed.end();
  }
  std::optional<core::McpToolDescription> mcp_tool(std::string_view) const override { return std::nullopt; }
  core::GateSubject gate_subject(std::string_view, const nlohmann::json&) const override { return {}; }
  asio::awaitable<core::ToolResult> call(std::string_view name, nlohmann::json, const core::ToolContext&,
                                         async::CancellationToken) const override {
    co_return std::unexpected(core::ToolError(core::ToolError::UnknownTool{std::string(name)}));
  }
  std::optional<std::chrono::milliseconds> own_timeout(std::string_view, const nlohmann::json&) const override {
    return std::nullopt;
  }
};

class RecordingObserver final : public core::SessionObserver {
 public:
  std::vector<std::string>* log;
  explicit RecordingObserver(std::vector<std::string>* l) : log(l) {}
  void thinking_delta(std::string_view, bool) override { log->push_back("thinking"); }
  void text_delta(std::string_view) override { log->push_back("text"); }
  void turn_begins() override { log->push_back("observer: turn begins"); }
  void turn_ended() override { log->push_back("observer: turn ended"); }
  void waiting() override { log->push_back("observer: waiting"); }
};

class NullLink final : public core::SupervisorLink {
 public:
  void deliver_answer(std::string_view, std::string_view) override {}
  void escalation_filed(std::int64_t, std::string_view) override {}
  void ruling_outcome(const events::RulerProvenance&, const core::TurnReply&) override {}
};

TEST(SessionMake, OptionsServicesAndSetters) {
  corvane_frame_rig::LogRig rig;
  auto port = std::make_shared<FakePort>();
  auto tools = std::make_shared<FakeTools>();
  tools->exposed = {"Read", "Write"};
  core::SessionOptions options;
  options.own_actor = "worker-1";
  options.agent_handle = "wor-00001";
  options.role_prompt = "You work.";
  options.tool_names = {"Write", "Missing", "Read"};
  options.compaction_threshold = 0.8;
  options.fixed_context_window = 1000;
  options.workspace_root = "/w";
  options.configured_binding = binding("cfg");
  auto reader = events::EventReader::open(rig.scope_dir() / "events.db");
  ASSERT_TRUE(reader.has_value());
  core::SessionServices services{port, tools, nullptr, rig.writer(), rig.scope_dir(), std::move(*reader), rig.clock()};
  Session s = Session::make(std::move(services), std::move(options));
  std::vector<std::string> log;
  auto observer = std::make_shared<RecordingObserver>(&log);
  auto link = std::make_shared<NullLink>();
  s.with_observer(observer).with_supervisor_link(link);

  EXPECT_EQ(s.own_actor, "worker-1");
  EXPECT_EQ(s.context_window(), 1000u);
  EXPECT_EQ(s.active_binding(), binding("cfg"));
  EXPECT_TRUE(s.log_writer.has_value());
  ASSERT_NE(s.reader, nullptr);
  EXPECT_EQ(s.observer, observer);
  EXPECT_EQ(s.supervisor_link, link);
  EXPECT_EQ(s.used_tokens, 0u);
  EXPECT_TRUE(s.open_escalations.empty());
  EXPECT_FALSE(s.pending_model_change.has_value());

  // The definitions follow the session's list, skipping what the set does not expose.
  std::vector<std::string> names;
  for (const auto& d : s.tool_definitions()) names.push_back(d.name);
  EXPECT_EQ(names, (std::vector<std::string>{"Write", "Read"}));
  EXPECT_EQ(core::run::unknown_tool_text(s, "Grep"), "unknown tool: Grep. Available tools: Write, Read");
  tools->exposed.clear();
  EXPECT_EQ(core::run::unknown_tool_text(s, "Grep"), "unknown tool: Grep \u2014 this session exposes no tools");

  s.notify_turn_begins();
  s.end_turn();
  s.notify_observer_waiting();
  EXPECT_EQ(log, (std::vector<std::string>{"observer: turn begins", "observer: turn ended", "observer: waiting"}));
  EXPECT_EQ(port->calls, (std::vector<std::string>{"clear turn"}));
  Session no_observer;
  no_observer.end_turn();  // nothing to tell, nothing to clear
  no_observer.notify_observer_waiting();
}

TEST(SessionEscalations, NewestAndNewer) {
  Session s;
  EXPECT_EQ(s.newest_open_escalation(), std::nullopt);
  EXPECT_EQ(s.newer_open_escalation(std::nullopt), std::nullopt);
  s.open_escalations[12] = core::OpenEscalation{
      std::nullopt, events::HumanEscalation{events::HumanEscalation::AgentEscalation{"stuck"}}, std::nullopt, 0};
  EXPECT_EQ(s.newer_open_escalation(std::nullopt), (std::pair<std::int64_t, std::string>{12, "stuck"}));
  EXPECT_EQ(s.newer_open_escalation(12), std::nullopt);
  EXPECT_EQ(s.newer_open_escalation(11), (std::pair<std::int64_t, std::string>{12, "stuck"}));
  s.open_escalations[30] = core::OpenEscalation{
      7, events::HumanEscalation{events::HumanEscalation::GatedAction{"Bash", "wipe", std::nullopt, "rm -r x"}},
      std::nullopt, 0};
  EXPECT_EQ(s.newest_open_escalation(), 30);
  EXPECT_EQ(s.newer_open_escalation(12),
            (std::pair<std::int64_t, std::string>{30, "approval needed to run `Bash` (`rm -r x`): wipe"}));
}

core::TurnReply take(core::ReplyReceiver& rx) {
  auto r = rx.receive_blocking();
  EXPECT_TRUE(r.has_value());
  return r ? std::move(*r) : core::TurnReply{};
}

TEST(SessionModelChange, AnswersByOutcome) {
  using O = core::BindingChangeOutcome;
  using R = core::TurnReply;
  struct Case {
    const char* name;
    O outcome;
    R reply;
    std::optional<core::SessionExit> exit;
  };
  const std::vector<Case> cases{
      {"activated", {O::Activated{}}, {R::Completed{""}}, std::nullopt},
      {"window unresolved", {O::WindowUnresolved{"no window"}}, {R::Ended{"no window"}}, std::nullopt},
      {"not committed", {O::NotCommitted{"boundary failed"}}, {R::Ended{"boundary failed"}}, std::nullopt},
      {"stopped", {O::Stopped{}}, {R::Ended{std::string(core::kModelChangeStopped)}}, std::nullopt},
      {"session ended",
       {O::SessionEnded{{core::SessionExit::Cancelled{}}}},
       {R::Ended{"the session ended before the model change could activate"}},
       core::SessionExit{core::SessionExit::Cancelled{}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [tx, rx] = async::oneshot<core::TurnReply>();
    auto exit = core::run::answer_model_change(std::move(tx), c.outcome,
                                               "the session ended before the model change could activate");
    EXPECT_EQ(exit, c.exit);
    EXPECT_EQ(take(rx), c.reply);
    // Without a requester, or with one that left: still no failure, same exit.
    EXPECT_EQ(core::run::answer_model_change(std::nullopt, c.outcome, "x"), c.exit);
    auto [gone_tx, gone_rx] = async::oneshot<core::TurnReply>();
    { auto drop = std::move(gone_rx); }
    EXPECT_EQ(core::run::answer_model_change(std::move(gone_tx), c.outcome, "x"), c.exit);
  }

  Session s;
  s.compaction_requested = true;
  auto [tx, rx] = async::oneshot<core::TurnReply>();
  s.pending_model_change = core::PendingModelChange{std::move(tx), binding("next"), std::nullopt, 0};
  s.drop_pending_model_change();
  EXPECT_FALSE(s.compaction_requested);
  EXPECT_FALSE(s.pending_model_change.has_value());
  EXPECT_EQ(take(rx), (R{R::Ended{
                          "stopped by the operator before the compaction boundary committed; the current model keeps "
                          "serving"}}));
  s.drop_pending_model_change();  // nothing pending: nothing to answer
}

TEST(SessionTools, ReadBeforeWritePathsAndContext) {
  corvane::testkit::TempDir dir("corvane-core-session");
  const auto root = std::filesystem::canonical(dir.path());
  std::filesystem::create_directories(root / "src");
  for (const char* f : {"src/a.txt", "src/b.txt"}) corvane::testkit::write_file(root / f, "x");
  Session s;
  s.workspace_root = root;
  s.working_directory = root / "src";
  s.used_tokens = 42;
  s.fixed_context_window = 1000;
  s.own_actor = "agent-1";
  s.scope_dir = root / "scope";

  const std::vector<std::string> paths{"missing.txt", "../../outside", "a.txt", "b.txt"};
  EXPECT_EQ(core::run::resolve_call_paths(s, paths), root / "src/a.txt");  // empty read set: first that resolves
  s.read_set[(root / "src/a.txt").string()] = {};
  EXPECT_EQ(core::run::resolve_call_paths(s, paths), root / "src/b.txt");
  s.read_set[(root / "src/b.txt").string()] = {};
  EXPECT_EQ(core::run::resolve_call_paths(s, paths), std::nullopt);
  EXPECT_EQ(core::run::resolve_call_paths(s, std::vector<std::string>{}), std::nullopt);

  const auto ctx = core::run::tool_context(s);
  EXPECT_EQ(ctx.actor_id, "agent-1");
  EXPECT_EQ(ctx.working_directory, root / "src");
  EXPECT_EQ(ctx.workspace_root, root);
  EXPECT_EQ(ctx.context_tokens_used, 42u);
  EXPECT_EQ(ctx.context_window, 1000u);
  EXPECT_EQ(ctx.offload_staging, events::offload::staging_dir(root / "scope"));
}

}  // namespace corvane_session_test
