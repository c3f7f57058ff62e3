// The session loop over a real log and a real ingress: how each input kind is dispatched, how the run
// halts, what each turn outcome answers, the answer intake and the park drain.
#include "core/session_loop.h"

#include <gtest/gtest.h>

#include "base/log/log.h"
#include "core/answers.h"
#include "core/frame.h"
#include "core/model_port.h"
#include "loop_rig.h"

namespace corvane_session_loop_test {

using namespace corvane_loop_rig;
using Strings = std::vector<std::string>;

IngressInput make_input(LoopRig& r, std::string_view kind) {
  const auto& clock = *r.rig.clock();
  if (kind == "Prompt") return r.prompt("hello");
  IngressInput in = r.prompt("x");
  if (kind == "Redirect") in = IngressInput::redirect(clock, op_source(), "steer");
  if (kind == "Ruling") in = IngressInput::ruling(clock, op_source(), IngressKind::Ruling{}, "because");
  if (kind == "Answers") in = IngressInput::answers(clock, op_source(), {answer("q1")});
  if (kind == "DesignWriteBack")
    in = IngressInput::design_write_back(
        clock, op_source(),
        std::make_shared<events::EventPayload>(events::payload::DesignNodeRatified{events::DesignNodeId("n1")}));
  if (kind == "ModelChange") in = IngressInput::model_change(clock, op_source(), corvane_fake_port::binding("m2")).first;
  if (kind == "BindingConsult") in = IngressInput::binding_consult(clock, op_source());
  if (kind == "CompactNow") in = IngressInput::compact_now(clock, op_source());
  return in;
}

TEST(SessionLoop, DispatchesEveryKindParkedOrNotWithOrWithoutReply) {
  struct Case {
    std::string_view kind;
    bool parked;
    bool reply;
    Strings calls;       // after the boundary steps
    std::string answer;  // what the sender sees
    std::size_t held;    // inputs held back for after the answer
    Strings appended;    // log rows the input added, besides run.finished
  };
  const std::string parked_text = "Ended:" + std::string(core::kParkedOnQuestion);
  const Case cases[] = {
      {"Prompt", false, true, {"override", "drive"}, "Completed:answer", 0, {"prompt.received@agent-self"}},
      {"Prompt", false, false, {"override", "drive"}, "", 0, {"prompt.received@agent-self"}},
      {"Prompt", true, true, {}, parked_text, 0, {}},
      {"Prompt", true, false, {}, "", 1, {}},
      {"Redirect", false, true, {"override", "drive"}, "Completed:answer", 0, {"prompt.received@agent-self"}},
      {"Redirect", true, true, {}, parked_text, 0, {}},
      {"Redirect", true, false, {}, "", 1, {}},
      {"Ruling", false, true, {"ruling"}, "closed", 0, {}},
      {"Ruling", false, false, {"ruling"}, "", 0, {}},
      {"Ruling", true, true, {}, parked_text, 0, {}},
      {"Ruling", true, false, {}, "", 1, {}},
      {"Answers", false, true, {}, "closed", 0, {}},
      {"Answers", false, false, {}, "", 0, {}},
      {"DesignWriteBack", false, true, {}, "closed", 0, {"design.node.ratified@operator"}},
      {"DesignWriteBack", true, false, {}, "", 0, {"design.node.ratified@operator"}},
      {"DesignWriteBack", true, true, {}, "closed", 0, {"design.node.ratified@operator"}},
      {"ModelChange", false, true, {"activate m2 from none"}, "Completed:", 0, {}},
      {"ModelChange", true, true, {}, "", 1, {}},
      {"ModelChange", true, false, {}, "", 1, {}},
      {"BindingConsult", false, true, {}, "closed", 0, {}},
      {"BindingConsult", true, true, {}, "", 1, {}},
      {"CompactNow", false, true, {"compact now"}, "closed", 0, {}},
      {"CompactNow", false, false, {"compact now"}, "", 0, {}},
      {"CompactNow", true, false, {}, "", 1, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.kind) + (c.parked ? " parked" : "") + (c.reply ? " with reply" : ""));
    LoopRig r;
    r.session.parked_on_question = c.parked;
    IngressInput in = make_input(r, c.kind);
    in.reply.reset();
    std::optional<core::ReplyReceiver> rx;
    if (c.reply) rx = LoopRig::with_reply(in);
    r.close();
    auto end = r.run(std::move(in));
    ASSERT_TRUE(end.has_value()) << end.error().message();
    EXPECT_EQ(*end, SessionExit{SessionExit::Completed{}});

    // The boundary steps run before the input and again before the wait that finds the ingress closed.
    Strings expected_calls{"override"};
    for (const auto& s : c.calls) expected_calls.push_back(s);
    expected_calls.push_back("override");
    expected_calls.push_back("end completed");
    EXPECT_EQ(r.steps.calls, expected_calls);
    // An input held back keeps its sender waiting; the others have been answered or closed.
    if (rx && !c.answer.empty()) {
      EXPECT_EQ(reply_text(*rx), c.answer);
    }
    EXPECT_EQ(r.ingress->stash_at_park().size(), c.held);
    Strings expected_log = c.appended;
    expected_log.push_back("run.finished@agent-self");
    EXPECT_EQ(r.log(), expected_log);
  }
}

TEST(SessionLoop, AnAnswerWhileParkedWithNoOpenCallEndsTheRunWithTheResumeFailure) {
  LoopRig r;
  r.session.parked_on_question = true;
  r.rig.append(posed({"q1"}));
  r.close();
  auto end = r.run(IngressInput::answers(*r.rig.clock(), op_source(), {answer("q1")}));
  ASSERT_FALSE(end.has_value());
  EXPECT_EQ(end.error().message(),
            "cannot resume session: awaiting a user answer but the parked session has no unanswered question call");
  EXPECT_EQ(r.log(), (Strings{"user_question.posed@agent-self"}));  // no run.finished
}

TEST(SessionLoop, Halting) {
  {
    SCOPED_TRACE("stop and cancel both fired: the first input is served, then the run ends cancelled");
    LoopRig r;
    r.ingress->stop_token().cancel();
    r.cancel.cancel();
    IngressInput first = r.prompt("first");
    auto rx = LoopRig::with_reply(first);
    r.send(r.prompt("queued, never served"));
    auto end = r.run(std::move(first));
    ASSERT_TRUE(end.has_value());
    EXPECT_EQ(*end, SessionExit{SessionExit::Cancelled{}});
    EXPECT_EQ(reply_text(rx), "Completed:answer");
    EXPECT_EQ(r.steps.calls, (Strings{"override", "override", "drive", "override", "end cancelled by agent-self"}));
    EXPECT_EQ(r.log(), (Strings{"prompt.received@agent-self", "run.finished@agent-self"}));
  }
  {
    SCOPED_TRACE("park fired during a turn with inputs queued: they are served first");
    LoopRig r;
    r.steps.turns.push_back([&](core::Session*) {
      r.ingress->park_token().cancel();
      IngressInput a = r.prompt("second");
      (void)LoopRig::with_reply(a);  // a sender keeps it from merging with the third
      r.send(std::move(a));
      r.send(r.prompt("third", agent_source("ann")));
      return TurnFlow{TurnFlow::Completed{"one"}};
    });
    auto end = r.run(r.prompt("first"));
    ASSERT_TRUE(end.has_value());
    EXPECT_EQ(*end, SessionExit{SessionExit::Suspended{}});
    EXPECT_EQ(r.steps.calls, (Strings{"override", "override", "drive", "override", "override", "drive", "override",
                                      "override", "drive", "override"}));
    EXPECT_EQ(r.log(), (Strings{"prompt.received@agent-self", "prompt.received@agent-self",
                                "prompt.received@agent-self"}));  // no run.finished
  }
  {
    SCOPED_TRACE("ingress closed: completed");
    LoopRig r;
    r.close();
    auto end = r.run();
    ASSERT_TRUE(end.has_value());
    EXPECT_EQ(*end, SessionExit{SessionExit::Completed{}});
    EXPECT_EQ(r.log(), (Strings{"run.finished@agent-self"}));
  }
  {
    SCOPED_TRACE("cancel while waiting: cancelled by the session itself");
    LoopRig r;
    r.observer->on_waiting = [&] { r.cancel.cancel(); };
    auto end = r.run();
    ASSERT_TRUE(end.has_value());
    EXPECT_EQ(*end, SessionExit{SessionExit::Cancelled{}});
    EXPECT_EQ(r.steps.calls, (Strings{"override", "end cancelled by agent-self"}));
  }
  {
    SCOPED_TRACE("stop while waiting: suspended, no run.finished");
    LoopRig r;
    r.observer->on_waiting = [&] { r.ingress->stop_token().cancel(); };
    auto end = r.run();
    ASSERT_TRUE(end.has_value());
    EXPECT_EQ(*end, SessionExit{SessionExit::Suspended{}});
    EXPECT_EQ(r.log(), Strings{});
  }
}

core::OpenEscalation open_escalation(std::string summary) {
  core::OpenEscalation e;
  e.escalation.v = events::HumanEscalation::AgentEscalation{std::move(summary)};
  return e;
}

TEST(SessionLoop, TurnOutcomes) {
  {
    SCOPED_TRACE("an escalation filed during the turn and still open: EscalatedAgain");
    LoopRig r;
    r.session.open_escalations[3] = open_escalation("older");
    r.steps.turns.push_back([](core::Session* s) {
      s->open_escalations[42] = open_escalation("needs a decision");
      return TurnFlow{TurnFlow::Completed{"done"}};
    });
    IngressInput in = r.prompt("go");
    auto rx = LoopRig::with_reply(in);
    r.close();
    ASSERT_TRUE(r.run(std::move(in)).has_value());
    const auto newer = r.session.newer_open_escalation(3);
    ASSERT_TRUE(newer.has_value());
    EXPECT_EQ(reply_text(rx), "EscalatedAgain:" + newer->second + "@42");
  }
  {
    SCOPED_TRACE("a child re-homes its answer and ends its run without a reply");
    struct Receiver final : core::ChildReportReceiver {
      std::vector<core::ChildDelivery> got;
      void deliver(core::ChildDelivery d) override { got.push_back(std::move(d)); }
    };
    LoopRig r;
    auto receiver = std::make_shared<Receiver>();
    testkit::TempDir parent{"corvane-loop-parent"};
    core::ChildOutputSink sink{parent.path(), core::ChildIdentity{"kid", ids::new_uuid_v7(), {}, {}}, receiver};
    IngressInput in = r.prompt("go");
    auto rx = LoopRig::with_reply(in);
    r.send(r.prompt("never served"));
    auto end = r.run(std::move(in), sink);
    ASSERT_TRUE(end.has_value());
    EXPECT_EQ(*end, SessionExit{SessionExit::Completed{}});
    EXPECT_EQ(reply_text(rx), "closed");
    ASSERT_EQ(receiver->got.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<core::ChildReport>(receiver->got[0]));
    EXPECT_EQ(r.steps.calls.back(), "end completed");
  }
  {
    SCOPED_TRACE("an agent's prompt without a reply channel: the answer reaches the supervisor link");
    LoopRig r;
    r.send(r.prompt("report", agent_source("ann-00001")));
    r.close();
    ASSERT_TRUE(r.run().has_value());
    EXPECT_EQ(r.link->answers, (Strings{"ann-00001: answer"}));
  }
  {
    SCOPED_TRACE("Stopped: the pending change is dropped and the next pass skips the boundary steps");
    LoopRig r;
    auto [change_tx, change_rx] = async::oneshot<TurnReply>();
    r.steps.turns.push_back([&](core::Session* s) {
      s->pending_model_change = core::PendingModelChange{std::move(change_tx), std::nullopt, std::nullopt, 0};
      s->compaction_requested = true;
      return TurnFlow{TurnFlow::Stopped{}};
    });
    IngressInput in = r.prompt("go");
    auto rx = LoopRig::with_reply(in);
    r.close();
    ASSERT_TRUE(r.run(std::move(in)).has_value());
    EXPECT_EQ(reply_text(rx), "Ended:stopped by the operator");
    EXPECT_EQ(reply_text(change_rx), "Ended:" + std::string(core::kModelChangeStopped));
    EXPECT_FALSE(r.session.pending_model_change.has_value());
    // No "override" after the drive: the idle pass goes straight to the wait.
    EXPECT_EQ(r.steps.calls, (Strings{"override", "override", "drive", "end completed"}));
    EXPECT_NE(std::find(r.port->calls.begin(), r.port->calls.end(), "compaction 3"), r.port->calls.end());
  }
  {
    SCOPED_TRACE("a failure while a compaction is requested publishes status 3");
    LoopRig r;
    r.session.compaction_requested = true;
    r.steps.turns.push_back([](core::Session*) { return TurnFlow{TurnFlow::Failed{"model call failed: boom"}}; });
    IngressInput in = r.prompt("go");
    auto rx = LoopRig::with_reply(in);
    r.close();
    ASSERT_TRUE(r.run(std::move(in)).has_value());
    EXPECT_EQ(reply_text(rx), "Ended:model call failed: boom");
    EXPECT_EQ(r.port->calls, (Strings{"pin turn", "clear turn", "compaction 3"}));
    EXPECT_EQ(r.observer->calls, (Strings{"begins", "ended", "waiting"}));
  }
  {
    SCOPED_TRACE("a turn that ends the run answers with the outcome's words");
    LoopRig r;
    r.steps.turns.push_back(
        [](core::Session*) { return TurnFlow{TurnFlow::Ended{SessionExit{SessionExit::AwaitingHuman{}}}}; });
    IngressInput in = r.prompt("go");
    auto rx = LoopRig::with_reply(in);
    auto end = r.run(std::move(in));
    ASSERT_TRUE(end.has_value());
    EXPECT_EQ(*end, SessionExit{SessionExit::AwaitingHuman{}});
    EXPECT_EQ(reply_text(rx), "Ended:the run is frozen awaiting an operator ruling");
  }
}

// A session parked on a two-question batch posed by call "c1".
struct Parked {
  LoopRig r;
  std::int64_t call = 0;
  Parked() {
    r.rig.append(prompt("ask me"));
    call = r.rig.append(tool_use("AskUserQuestion", "c1"));
    r.rig.append(posed({"q1", "q2"}));
    r.session.parked_on_question = true;
  }
  IngressInput answers(std::vector<events::UserAnswer> a) {
    return IngressInput::answers(*r.rig.clock(), op_source(), std::move(a));
  }
};

TEST(SessionLoop, Answers) {
  const Strings before{"prompt.received@agent-self", "tool.use.appended@agent-self", "user_question.posed@agent-self"};
  {
    SCOPED_TRACE("blank answers are recorded, no turn runs");
    Parked p;
    p.r.send(p.answers({answer("q2", std::nullopt), answer("q1", "  ")}));
    p.r.close();
    ASSERT_TRUE(p.r.run().has_value());
    Strings want = before;
    for (auto s : {"user_question.answered@agent-self", "tool.result.appended@agent-self", "run.finished@agent-self"})
      want.push_back(s);
    EXPECT_EQ(p.r.log(), want);
    EXPECT_FALSE(p.r.session.parked_on_question);
    EXPECT_EQ(p.r.steps.calls, (Strings{"override", "override", "end completed"}));
    const auto rows = p.r.rows();
    const auto& result = std::get<events::payload::ToolResultAppended>(rows[4].payload.v);
    EXPECT_EQ(result.caused_by, p.call);
    EXPECT_EQ(result.result_inline, "The user chose not to answer.");
    const auto& answered = std::get<events::payload::UserAnswerReceived>(rows[3].payload.v);
    EXPECT_EQ(answered.source, op_source());
  }
  {
    SCOPED_TRACE("a batch that does not match: nothing recorded, still parked");
    Parked p;
    p.r.send(p.answers({answer("q1")}));
    p.r.send(p.answers({answer("q1"), answer("q3")}));
    p.r.close();
    ASSERT_TRUE(p.r.run().has_value());
    Strings want = before;
    want.push_back("run.finished@agent-self");
    EXPECT_EQ(p.r.log(), want);
    EXPECT_TRUE(p.r.session.parked_on_question);
  }
  {
    SCOPED_TRACE("held prompts are replayed after the answer, ahead of later ones");
    Parked p;
    p.r.send(p.r.prompt("held while parked"));
    p.r.send(p.answers({answer("q1"), answer("q2")}));
    p.r.send(p.r.prompt("after the answer", agent_source("ann")));
    p.r.close();
    ASSERT_TRUE(p.r.run().has_value());
    const auto rows = p.r.rows();
    Strings bodies;
    for (const auto& row : rows)
      if (auto* pr = std::get_if<events::payload::PromptReceived>(&row.payload.v)) bodies.push_back(pr->body);
    EXPECT_EQ(bodies, (Strings{"ask me", "held while parked", "after the answer"}));
    // The continued turn runs without an opening of its own, then the two prompts get turns.
    EXPECT_EQ(p.r.steps.calls, (Strings{"override", "override", "drive", "override", "override", "drive", "override",
                                        "override", "drive", "override", "end completed"}));
    EXPECT_EQ(rows[3].kind.view(), "user_question.answered");
    EXPECT_EQ(rows[4].kind.view(), "tool.result.appended");
  }
}

TEST(Park, WarnsAndStashesWithEachInputsOwnTime) {
  LoopRig r;
  const std::int64_t sent = kT0 + 5;
  r.rig.clock()->set_system(Clock::system_time{} + std::chrono::microseconds(sent));
  IngressInput current = r.prompt("current");
  r.send(r.prompt("queued"));
  r.send(IngressInput::model_change(*r.rig.clock(), op_source(), corvane_fake_port::binding("m2")).first);
  r.send(IngressInput::answers(*r.rig.clock(), op_source(), {answer("q7"), answer("q8")}));
  r.rig.clock()->set_system(Clock::system_time{} + std::chrono::microseconds(kT0 + 999'000));
  log::Capture capture;
  auto op = core::run::park(&r.session, &*r.ingress, std::move(current));
  r.rig.await<bool>([&]() -> asio::awaitable<bool> {
    co_await std::move(op);
    co_return true;
  });
  const auto rows = r.rows();
  ASSERT_EQ(rows.size(), 2u);
  for (const auto& row : rows)
    EXPECT_EQ(std::get<events::payload::PromptReceived>(row.payload.v).sent_at_epoch_micros, sent);
  EXPECT_EQ(std::get<events::payload::PromptReceived>(rows[0].payload.v).body, "current");

  Strings warnings;
  for (const auto& rec : capture.records()) {
    if (rec.level != log::Level::warn || rec.target != "corvane_core") continue;
    std::string line = rec.message;
    for (const auto& [k, v] : rec.fields) line += " " + k + "=" + v;
    warnings.push_back(line);
  }
  EXPECT_EQ(warnings, (Strings{
                          "a queued answer matches no open question at park and is dropped actor=agent-self "
                          "question_ids=[q7, q8] error=",
                          std::string(core::kUndeliveredAtPark) + " actor=agent-self kind=ModelChange { target: m2@up }",
                      }));

  // A prompt whose append fails is a warning too, and the park goes on.
  LoopRig broken;
  broken.session.log_writer.reset();
  broken.send(broken.prompt("lost"));
  log::Capture capture2;
  auto op2 = core::run::park(&broken.session, &*broken.ingress, std::nullopt);
  broken.rig.await<bool>([&]() -> asio::awaitable<bool> {
    co_await std::move(op2);
    co_return true;
  });
  EXPECT_EQ(capture2.count("corvane_core", core::kStashFailed), 1u);
}

TEST(Park, RecordsAMatchingAnswerBeforeTheHeldPrompt) {
  Parked p;
  p.r.send(p.r.prompt("held"));
  p.r.send(p.answers({answer("q1"), answer("q2")}));
  // The loop holds the prompt back, then parks with the answer still queued behind... the park token.
  p.r.observer->on_waiting = [&] { p.r.ingress->park_token().cancel(); };
  IngressInput held = p.r.prompt("held first");
  auto end = p.r.run(std::move(held));
  ASSERT_TRUE(end.has_value());
  // The answer was taken by the loop itself: it is answered and the held prompt replayed.
  Strings kinds;
  for (const auto& row : p.r.rows()) kinds.push_back(std::string(row.kind.view()));
  ASSERT_GE(kinds.size(), 5u);
  EXPECT_EQ(kinds[3], "user_question.answered");
  EXPECT_EQ(kinds[4], "tool.result.appended");

  // At park: the answer queued behind a held prompt is recorded first, then the prompt is stashed.
  Parked q;
  q.r.ingress->close_pending(q.r.prompt("held prompt"));
  q.r.send(q.answers({answer("q2"), answer("q1")}));
  log::Capture capture;
  auto op = core::run::park(&q.r.session, &*q.r.ingress, std::nullopt);
  q.r.rig.await<bool>([&]() -> asio::awaitable<bool> {
    co_await std::move(op);
    co_return true;
  });
  Strings after;
  for (const auto& row : q.r.rows()) after.push_back(std::string(row.kind.view()));
  EXPECT_EQ(after, (Strings{"prompt.received", "tool.use.appended", "user_question.posed", "user_question.answered",
                            "tool.result.appended", "prompt.received"}));
  EXPECT_FALSE(q.r.session.parked_on_question);
  EXPECT_TRUE(capture.records().empty());
  std::lock_guard lock(q.r.session.reader->mutex);
  auto frame = core::frame::project_log(q.r.session.reader->reader, "sys", kSelf);
  ASSERT_TRUE(frame.has_value()) << frame.error().message();
}

}  // namespace corvane_session_loop_test
