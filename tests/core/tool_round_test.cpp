// The tool round over a scripted tool set, hook chain and permission gate, on a real log and offload
// store: the gate's order and refusals, the review's block count, and the dispatch: results inline and
// offloaded, questions, stops and cancellations, the effects' order, and a tool that ignores its token.
#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "core/approval_gate.h"
#include "core/dispatch.h"
#include "core/tool_hooks.h"
#include "core/tool_results.h"
#include "core/tool_round.h"
#include "core/tool_set.h"
#include "events/offload.h"
#include "stream_rig.h"
#include "testkit/temp_dir.h"
#include "tool_fakes.h"

namespace corvane_tool_round_test {

using namespace corvane_stream_rig;
using namespace corvane_tool_fakes;
using core::GateDecision;
using core::GateSubject;
using core::ToolError;
using core::ToolOutput;
using Lines = std::vector<std::string>;

GateDecision review_block(std::string reason) {
  return GateDecision{GateDecision::Block{std::move(reason), "b3-fp", true}};
}
GateDecision rule_block(std::string reason) { return GateDecision{GateDecision::Block{std::move(reason), std::nullopt, false}}; }

struct Round : StreamRig {
  testkit::TempDir workspace{"corvane-round"};
  std::shared_ptr<ToolState> tools = std::make_shared<ToolState>();
  std::shared_ptr<HookState> hooks = std::make_shared<HookState>();
  std::shared_ptr<std::deque<GateDecision>> gate = std::make_shared<std::deque<GateDecision>>();
  Uuid run_id = ids::new_uuid_v7();

  Round() {
    session.tool_set = std::make_shared<FakeTools>(tools);
    session.hooks = std::make_shared<FakeHooks>(hooks);
    session.gate = std::make_shared<FakeGate>(gate);
    session.tool_names = {"Read", "Write"};
    session.workspace_root = std::filesystem::canonical(workspace.path());
    std::ofstream(workspace / "old.txt") << "old";
    std::ofstream(workspace / "seen.txt") << "seen";
  }
  void read(std::string name) { session.read_set[(session.workspace_root / name).string()] = hash::Digest32{}; }

  std::expected<std::optional<core::TurnFlow>, core::RunError> run(std::vector<router::ToolCall> calls,
                                                                   bool with_interrupt = true) {
    std::optional<async::CancellationToken> token;
    if (with_interrupt) token = interrupt;
    auto holder = std::make_shared<std::vector<router::ToolCall>>(std::move(calls));
    return drive<std::expected<std::optional<core::TurnFlow>, core::RunError>>([this, holder, token]() {
      return core::run::run_tool_round(&session, std::move(*holder), run_id, stop, token, &steps);
    });
  }

  // One line per row: "use:<tool> <args>", "ok:<text>", "failed[<code>]:<text>", "offloaded[<code>]:<head
  // bytes>/<size>", "note:<text>", "changed:<path>", "todo:<n>", "revealed:<id>", "posed:<ids>",
  // "interrupted:<reason>", else the kind.
  Lines rows() {
    Lines out;
    auto all = rig.reader().read_all();
    EXPECT_TRUE(all.has_value());
    for (const auto& r : *all) {
      namespace p = events::payload;
      const auto& v = r.payload.v;
      const auto code = [](const events::ToolStatus& s) -> std::string {
        if (auto* f = std::get_if<events::ToolStatus::Failed>(&s.v)) return "failed[" + std::string(f->reason.view()) + "]";
        return "ok";
      };
      if (auto* u = std::get_if<p::ToolUseAppended>(&v)) out.push_back("use:" + std::string(u->tool.view()) + " " + u->args.dump());
      else if (auto* a = std::get_if<p::ToolResultAppended>(&v)) out.push_back(code(a->status) + ":" + a->result_inline.substr(0, 120));
      else if (auto* o = std::get_if<p::ToolResultOffloaded>(&v)) {
        const std::string c = code(o->status);
        out.push_back("offloaded" + (c == "ok" ? std::string() : c.substr(6)) + ":" +
                      std::to_string(o->result_inline_head.size()) + "/" + std::to_string(o->offload.size_bytes));
      }
      else if (auto* c = std::get_if<p::ContextInjected>(&v)) out.push_back("note:" + c->text);
      else if (auto* f = std::get_if<p::FileChanged>(&v)) out.push_back("changed:" + std::string(f->path.view()));
      else if (auto* t = std::get_if<p::TodoWritten>(&v)) out.push_back("todo:" + std::to_string(t->items.size()));
      else if (auto* d = std::get_if<p::DesignNodeRevealed>(&v)) out.push_back("revealed:" + std::string(d->id.value.view()));
      else if (auto* q = std::get_if<p::UserQuestionPosed>(&v)) {
        std::string ids = "posed:";
        for (const auto& question : q->questions) ids += std::string(question.question_id.view()) + ",";
        out.push_back(ids);
      } else if (auto* i = std::get_if<p::AssistantInterrupted>(&v)) out.push_back("interrupted:" + i->reason);
      else out.push_back(std::string(r.kind.view()));
    }
    return out;
  }
  std::int64_t first_seq() {
    auto all = rig.reader().read_all();
    return all->empty() ? 0 : all->front().seq;
  }
};

router::ToolCall call(std::string name, nlohmann::json args = nlohmann::json::object(), std::string id = "c") {
  return router::ToolCall{std::move(id), std::move(name), std::move(args)};
}

std::string flow(const std::expected<std::optional<core::TurnFlow>, core::RunError>& r) {
  if (!r) return "error:" + r.error().message();
  if (!*r) return "continue";
  return std::visit(
      [](const auto& v) -> std::string {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, core::TurnFlow::Escalated>) return "Escalated:" + v.summary;
        if constexpr (std::is_same_v<V, core::TurnFlow::Asked>) return "Asked:" + v.summary;
        if constexpr (std::is_same_v<V, core::TurnFlow::Stopped>) return "Stopped";
        if constexpr (std::is_same_v<V, core::TurnFlow::Ended>) return "Ended:" + std::to_string(v.exit.v.index());
        return "other";
      },
      (*r)->v);
}

const std::string kWritePaths = "write";

struct GateCase {
  std::string name;
  std::vector<router::ToolCall> calls;
  std::function<void(Round&)> setup;
  std::string flow;
  Lines rows;
  Lines steps = {};
  bool with_interrupt = true;  // without one, a filing ends the turn
};

TEST(ToolRound, TheGateInItsOrder) {
  const auto writes = [](std::string path) {
    return GateSubject{GateSubject::WritePaths{{std::move(path)}}};
  };
  const auto proceed_with_note = [](std::string note) {
    return core::PreToolUseOutcome{core::PreToolUseOutcome::Proceed{nullptr, std::move(note)}};
  };
  const std::string unread = core::run::read_before_write_text("X").substr(0, 33);
  std::vector<GateCase> cases{
      {"an unknown tool: its row and the tool list",
       {call("Nope", {{"a", 1}})},
       {},
       "continue",
       {"use:Nope {\"a\":1}", "failed[tool_not_available]:unknown tool: Nope. Available tools: Read, Write"}},
      {"a hook rewrites then blocks: the row holds the rewrite",
       {call("Write", {{"path", "a"}})},
       [](Round& r) {
         r.hooks->pre.push_back(core::PreToolUseOutcome{core::PreToolUseOutcome::Block{
             std::make_shared<const nlohmann::json>(nlohmann::json{{"path", "b"}}), "no writes today"}});
       },
       "continue",
       {"use:Write {\"path\":\"b\"}", "failed[blocked_by_hook]:Blocked by hook: no writes today"}},
      {"a hook note is injected right after the row, also when the call is refused",
       {call("Write", {{"path", "old.txt"}})},
       [&](Round& r) {
         r.hooks->pre.push_back(proceed_with_note("mind the tests"));
         r.tools->subjects["Write"] = writes("old.txt");
       },
       "continue",
       {"use:Write {\"path\":\"old.txt\"}", "note:mind the tests", "failed[read_before_write]:" + unread + "*"}},
      {"three calls, the middle an unread write: only it is refused",
       {call("Read", {{"n", 1}}), call("Write", {{"n", 2}}), call("Read", {{"n", 3}})},
       [&](Round& r) {
         r.read("seen.txt");
         r.tools->subjects["Write"] = writes("old.txt");
       },
       "continue",
       {"use:Read {\"n\":1}", "ok:ok", "use:Write {\"n\":2}", "failed[read_before_write]:" + unread + "*",
        "use:Read {\"n\":3}", "ok:ok"}},
      {"a new file and a file read before are written",
       {call("Write", {{"n", 1}})},
       [&](Round& r) {
         r.read("old.txt");
         r.tools->subjects["Write"] = GateSubject{GateSubject::WritePaths{{"new.txt", "old.txt"}}};
       },
       "continue",
       {"use:Write {\"n\":1}", "ok:ok"}},
      {"a denial that is not the review's runs the failure hooks, then injects their note",
       {call("Read")},
       [](Round& r) {
         r.gate->push_back(rule_block("no reading there"));
         r.hooks->failure_note = "hook saw it";
       },
       "continue",
       {"use:Read {}", "failed[permission_denied]:Permission denied: no reading there", "note:hook saw it"}},
      {"a deferral runs the failure hooks, then injects",
       {call("Write")},
       [](Round& r) {
         r.gate->push_back(GateDecision{GateDecision::Defer{"bob", "src/a.rs"}});
         r.hooks->failure_note = "waiting on bob";
       },
       "continue",
       {"use:Write {}", "failed[deferred]:Deferred: `bob` is currently editing `src/a.rs`. Your interes*",
        "note:waiting on bob"}},
      {"an ask with an approver files a reserved action at that floor",
       {call("Write"), call("Read")},
       [](Round& r) {
         r.gate->push_back(GateDecision{GateDecision::NeedsApproval{"risky", events::ApprovalFloor::Orchestrator}});
       },
       "Escalated:*",
       {"use:Write {}"},
       {"escalate approval needed to run `Write` \xE2\x80\x94 requires orchestrator-or-above (risky)@*"},
       false},
      {"the operator stops between two calls: the rest leave no record",
       {call("Read", {{"n", 1}}), call("Read", {{"n", 2}})},
       [](Round& r) { r.tools->script.push_back(Scripted{ToolOutput::inline_text("ok"), {}, [&r] { r.interrupt.cancel(); }}); },
       "Stopped",
       {"use:Read {\"n\":1}", "ok:ok", "interrupted:stopped by the operator"}},
      {"questions end the round",
       {call("Ask"), call("Read")},
       [](Round& r) {
         events::UserQuestion q;
         q.prompt = "Which one?";
         r.tools->script.push_back(Scripted{std::unexpected(ToolError(ToolError::QuestionsPosed{{q}}))});
       },
       "Asked:Which one?",
       {"use:Ask {}", "posed:*"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Round r;
    if (c.setup) c.setup(r);
    const std::string got = flow(r.run(c.calls, c.with_interrupt));
    if (c.flow.ends_with("*"))
      EXPECT_TRUE(got.starts_with(c.flow.substr(0, c.flow.size() - 1))) << got;
    else
      EXPECT_EQ(got, c.flow);
    Lines rows = r.rows();
    for (std::size_t i = 0; i < c.rows.size() && i < rows.size(); ++i)
      if (c.rows[i].ends_with("*")) rows[i] = rows[i].substr(0, std::min(rows[i].size(), c.rows[i].size() - 1)) + "*";
    EXPECT_EQ(rows, c.rows);
    Lines steps = r.steps.calls;
    for (std::size_t i = 0; i < c.steps.size() && i < steps.size(); ++i)
      if (c.steps[i].ends_with("*")) steps[i] = steps[i].substr(0, std::min(steps[i].size(), c.steps[i].size() - 1)) + "*";
    EXPECT_EQ(steps, c.steps);
  }
}

TEST(ToolRound, ReviewBlocksPauseForReviewAndResetTheirCounter) {
  const std::string lead = "escalate approval needed to run `Read`: auto-mode safety blocked ";
  struct Case {
    std::string name;
    std::uint32_t consecutive, total;
    std::vector<GateDecision> decisions;
    Lines steps;
    std::uint32_t after_consecutive, after_total;
  };
  const std::vector<Case> cases{
      {"three in a row", 0, 0, {review_block("r1"), review_block("r2"), review_block("r3")},
       {lead + "3 consecutive actions; pausing for review. Latest block: r3@"}, 0, 3},
      {"an allowed call in between resets only the consecutive count", 1, 5,
       {review_block("r1"), GateDecision{GateDecision::Allow{}}, review_block("r2")}, {}, 1, 7},
      {"the twentieth in all", 0, 19, {review_block("last")},
       {lead + "20 total actions; pausing for review. Latest block: last@"}, 1, 0},
      {"both limits at once: consecutive, both reset", 2, 19, {review_block("both")},
       {lead + "3 consecutive actions; pausing for review. Latest block: both@"}, 0, 0},
      {"denials by rule leave the counters", 2, 19, {rule_block("rule")}, {}, 2, 19},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Round r;
    r.session.safety_blocks_consecutive = c.consecutive;
    r.session.safety_blocks_total = c.total;
    std::vector<router::ToolCall> calls;
    for (const auto& d : c.decisions) {
      r.gate->push_back(d);
      calls.push_back(call("Read"));
    }
    // With the interrupt token the filing records and continues, so every call is seen.
    (void)r.run(calls);
    Lines steps = r.steps.calls;
    for (auto& s : steps) s = s.substr(0, s.find('@') + 1);
    EXPECT_EQ(steps, c.steps);
    EXPECT_EQ(r.session.safety_blocks_consecutive, c.after_consecutive);
    EXPECT_EQ(r.session.safety_blocks_total, c.after_total);
  }
}

struct DispatchCase {
  std::string name;
  std::function<void(Round&)> setup;
  std::string flow;
  Lines rows;
};

std::string straddling() {
  // 51,199 ASCII bytes, then a 2-byte character across the 51,200 limit: 51,201 bytes.
  return std::string(51'199, 'a') + "\xC3\xA9";
}

TEST(ToolRound, TheDispatch) {
  const auto output = [](ToolOutput o) { return Scripted{std::move(o)}; };
  std::vector<DispatchCase> cases{
      {"exactly 51,200 bytes stay inline", [&](Round& r) { r.tools->script.push_back(output(ToolOutput::inline_text(std::string(51'200, 'x')))); },
       "continue", {"use:Read {}", "ok:" + std::string(120, 'x')}},
      {"51,201 bytes are offloaded, the head cut before the character across the limit",
       [&](Round& r) { r.tools->script.push_back(output(ToolOutput::inline_text(straddling()))); }, "continue",
       {"use:Read {}", "offloaded:51199/51201"}},
      {"a spilled result is offloaded however small",
       [&](Round& r) {
         const auto spill = events::offload::staging_dir(r.session.scope_dir) / "spill-1";
         std::filesystem::create_directories(spill.parent_path());
         std::ofstream(spill) << "tiny";
         ToolOutput o;
         o.body.value = core::ToolBody::Spilled{spill, 4};
         r.tools->script.push_back(output(std::move(o)));
       },
       "continue", {"use:Read {}", "offloaded:4/4"}},
      {"three questions get ids of the call's seq and a summary",
       [](Round& r) {
         std::vector<events::UserQuestion> qs(3);
         qs[0].prompt = "First?";
         qs[0].question_id = CompactString("model-chosen");
         r.tools->script.push_back(Scripted{std::unexpected(ToolError(ToolError::QuestionsPosed{qs}))});
       },
       "Asked:3 questions for the user: First?", {"use:Read {}", "posed:<seq>.0,<seq>.1,<seq>.2,"}},
      {"no questions", [](Round& r) { r.tools->script.push_back(Scripted{std::unexpected(ToolError(ToolError::QuestionsPosed{}))}); },
       "continue", {"use:Read {}", "failed[empty_questions]:" + std::string(core::kNoQuestions)}},
      {"a stop without a child task",
       [](Round& r) {
         r.tools->script.push_back(Scripted{std::unexpected(ToolError(ToolError::Cancelled{"Read", std::nullopt})),
                                            Scripted::Wait::Cancel, [&r] { r.interrupt.cancel(); }});
       },
       "Stopped", {"use:Read {}", "failed[stopped]:Stopped by the operator before completion.", "interrupted:stopped by the operator"}},
      {"a stop with a child task",
       [](Round& r) {
         r.tools->script.push_back(Scripted{std::unexpected(ToolError(ToolError::Cancelled{"Agent", "0190-c"})),
                                            Scripted::Wait::Cancel, [&r] { r.interrupt.cancel(); }});
       },
       "Stopped",
       {"use:Read {}", "failed[stopped]:Stopped by the operator before completion. Child task: 0190-c.",
        "interrupted:stopped by the operator"}},
      {"both tokens: cancelled, nothing recorded",
       [](Round& r) {
         r.tools->script.push_back(Scripted{std::unexpected(ToolError(ToolError::Cancelled{"Read", std::nullopt})),
                                            Scripted::Wait::Cancel, [&r] {
                                              r.interrupt.cancel();
                                              r.stop.cancel();
                                            }});
       },
       "Ended:1", {"use:Read {}", "run.finished"}},
      {"a failed dispatch is a dispatch error with the hooks' note",
       [](Round& r) {
         r.hooks->failure_note = "retry later";
         r.tools->script.push_back(Scripted{std::unexpected(ToolError(ToolError::DispatchFailed{"Read", "pipe broke"}))});
       },
       "continue", {"use:Read {}", "failed[dispatch_error]:tool `Read` failed to dispatch: pipe broke", "note:retry later"}},
      {"the effects in their order; empty notes skipped",
       [&](Round& r) {
         ToolOutput o = ToolOutput::inline_text("wrote it");
         o.file_write = core::FileWrite{"a.txt", std::nullopt, hash::Digest32{}, events::FileChangeKind::Created};
         o.todo_items = std::vector<events::TodoItem>(2);
         o.revealed_node = "n-1";
         o.context_note = "";
         r.hooks->post_note = "post hook";
         r.tools->script.push_back(output(std::move(o)));
       },
       "continue", {"use:Read {}", "ok:wrote it", "changed:a.txt", "todo:2", "revealed:n-1", "note:post hook"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Round r;
    c.setup(r);
    const std::string got = flow(r.run({call("Read")}));
    EXPECT_EQ(got, c.flow);
    Lines want = c.rows;
    const std::string seq = std::to_string(r.first_seq());
    for (auto& w : want) {
      for (std::size_t at; (at = w.find("<seq>")) != std::string::npos;) w.replace(at, 5, seq);
    }
    EXPECT_EQ(r.rows(), want);
  }
}

TEST(ToolRound, CompactSetsTheFlagOnlyOnceItsResultIsRecorded) {
  ToolOutput o = ToolOutput::inline_text("compacting");
  o.requests_compaction = true;
  Round r;
  r.tools->script.push_back(Scripted{o});
  EXPECT_EQ(flow(r.run({call("Compact")})), "continue");
  EXPECT_TRUE(r.session.compaction_requested);
  EXPECT_EQ(r.rows(), (Lines{"use:Compact {}", "ok:compacting"}));

  Round failing;
  failing.refuse("tool.result.appended");
  failing.tools->script.push_back(Scripted{o});
  EXPECT_TRUE(flow(failing.run({call("Compact")})).starts_with("error:event log error: "));
  EXPECT_FALSE(failing.session.compaction_requested);
}

TEST(ToolRound, ATokenIgnoringToolIsGivenUpAtItsBoundAndTheSessionGoesOn) {
  Round r;
  r.tools->own_timeout = std::chrono::seconds(100);
  r.tools->script.push_back(Scripted{ToolOutput::inline_text("too late"), Scripted::Wait::Release, [&r] { r.interrupt.cancel(); }});
  const auto start = r.rig.clock()->now_steady();
  EXPECT_EQ(flow(r.run({call("Read"), call("Read")})), "Stopped");
  // Cancelled at once, so the bound is the call's start + its own 100 s + the 30 s grace. (The rig's clock
  // also moves while appends finish on the writer's thread, so only the lower bound is exact.)
  EXPECT_GE(r.rig.clock()->now_steady() - start, std::chrono::seconds(130));
  EXPECT_EQ(r.rows(), (Lines{"use:Read {}", "failed[stopped]:" + std::string(core::kToolDidNotStop),
                             "interrupted:stopped by the operator"}));
  // The call left behind finishes later; its result is dropped.
  r.tools->release.cancel();
  r.interrupt = async::CancellationToken{};
  EXPECT_EQ(flow(r.run({call("Read")})), "continue");
  EXPECT_EQ(r.rows().size(), 5u);
}

}  // namespace corvane_tool_round_test
