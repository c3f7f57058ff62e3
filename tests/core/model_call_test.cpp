// One streamed model call against a scripted port: opening retries on the manual clock, the stream's
// stops and stalls, reply blocks at flush points, usage, finish judgement, and input that arrives mid-call.
#include <gtest/gtest.h>

#include "core/frame_size.h"
#include "core/model_call.h"
#include "core/turn_records.h"
#include "stream_rig.h"

namespace corvane_model_call_test {

using namespace corvane_stream_rig;
using Lines = std::vector<std::string>;

const RouterError kOverloaded = RouterError::Overloaded{"busy"};
const RouterError kNetwork = RouterError::Network{"reset"};
const RouterError kOverflow = RouterError::GenerationFailed{"prompt is too long: 300000 tokens"};

// The estimate of the rig's one-message request.
std::uint32_t request_estimate() {
  router::ChatMessage m;
  m.content.v = router::MessageContent::Text{"go"};
  return core::frame::estimate_tokens(std::span<const router::ChatMessage>(&m, 1));
}

struct Case {
  std::string name;
  std::vector<ScriptedCall> script;
  std::function<void(StreamRig&)> setup = {};
  core::StreamAllowances allowances = {3, 3};
  std::string outcome;  // render(), or its beginning when it ends in "*"
  Lines log;
  std::size_t opens = 1;
  bool waited = false;  // the clock had to move
};

TEST(StreamModelTurn, EdgeCases) {
  const std::string overloaded_failure = "Failed:5:t:model call failed: " + kOverloaded.message();
  const std::string est = "usage:" + std::to_string(request_estimate());
  const auto far_reset = [](StreamRig& r) -> std::int64_t {
    return std::chrono::duration_cast<std::chrono::seconds>(r.rig.clock()->now_system().time_since_epoch()).count() +
           100'000;
  };
  std::vector<Case> cases{
      {"bad request fails at once", {refused(RouterError::BadRequest{"no"})}, {}, {3, 3}, "Failed:5:-:*", {}, 1, false},
      {"five overloads then a stream",
       {refused(kOverloaded), refused(kOverloaded), refused(kOverloaded), refused(kOverloaded), refused(kOverloaded),
        reply({text("hi"), usage(10, 2), finish()})},
       {}, {3, 3}, "Reply:hi", {"text:hi", "usage:12"}, 6, true},
      {"six overloads fail after five waits",
       {refused(kOverloaded), refused(kOverloaded), refused(kOverloaded), refused(kOverloaded), refused(kOverloaded),
        refused(kOverloaded)},
       {}, {3, 3}, overloaded_failure, {}, 6, true},
      {"finish only records the usage", {reply({finish()})}, {}, {3, 3}, "Reply:-", {est}, 1, false},
      {"no finish is a failed generation", {reply({text("half")})}, {}, {3, 3},
       "Failed:5:t:" + std::string(core::kFailedGeneration), {"text:half", est.substr(0, 6) + "*",
       "interrupted:" + std::string(core::kFailedGeneration)}, 1, false},
      {"declared tool calls never streamed", {reply({finish(events::FinishReason::ToolCalls)})}, {}, {3, 3},
       "Failed:5:t:" + std::string(core::kUnstreamedToolCalls), {est, "interrupted:" + std::string(core::kUnstreamedToolCalls)}, 1,
       false},
      {"length and content filter still answer", {reply({text("cut"), usage(5, 5), finish(events::FinishReason::Length)})},
       {}, {3, 3}, "Reply:cut", {"text:cut", "usage:10"}, 1, false},
      {"thinking twice then text: one thinking event first",
       {reply({thinking("a"), thinking("b"), text("c"), usage(7, 1), finish()})}, {}, {3, 3}, "Reply:c",
       {"thinking:ab", "text:c", "usage:8"}, 1, false},
      {"blank deltas open nothing", {reply({text("  "), thinking(" \n"), usage(3, 0), finish()})}, {}, {3, 3}, "Reply:-",
       {"usage:3"}, 1, false},
      {"tool calls flush the text first",
       {reply({text("let me look"), tool("c1", "Read"), tool("c2", "Grep"), usage(9, 1), finish(events::FinishReason::ToolCalls)})},
       {}, {3, 3}, "ToolCalls:Read,Grep,", {"text:let me look", "usage:10"}, 1, false},
      {"usage with prompt 0 is ignored", {reply({usage(0, 500), finish()})}, {}, {3, 3}, "Reply:-", {est}, 1, false},
      {"usage withheld while deferred and requested", {reply({usage(100, 20), finish()})},
       [](StreamRig& r) {
         r.session.usage_deferred = true;
         r.session.compaction_requested = true;
       },
       {3, 3}, "Reply:-", {}, 1, false},
      {"overflow with an allowance left is quiet", {reply({fail(kOverflow)})}, {}, {3, 1}, "Failed:5:t:*", {}, 1, false},
      {"overflow without an allowance is recorded", {reply({fail(kOverflow)})}, {}, {3, 0}, "Failed:5:t:*",
       {"interrupted:model call failed: " + kOverflow.message()}, 1, false},
      {"a failure after text is recorded even with retries left", {reply({text("so far"), fail(kNetwork)})}, {}, {3, 3},
       "Failed:5:t:*", {"text:so far", "interrupted:model call failed: " + kNetwork.message()}, 1, false},
      {"a stalled stream times out", {ScriptedCall{std::nullopt, {thinking("hmm")}, true}}, {}, {3, 3}, "TimedOut",
       {"thinking:hmm", "interrupted:no model output within the 30s liveness window"}, 1, true},
      {"interrupt while thinking",
       {reply({thinking("plan"), text("never"), finish()})},
       [](StreamRig& r) { r.observer->on_thinking = [&r](std::string_view) { r.interrupt.cancel(); }; }, {3, 3}, "Stopped",
       {"thinking:plan", "interrupted:stopped by the operator",
        "prompt:Here is what you were thinking when the user interrupted you:\nplan"},
       1, false},
      {"interrupt after the thinking was flushed adds no prompt",
       {reply({thinking("plan"), text("ans"), text("wer"), finish()})},
       [](StreamRig& r) { r.observer->on_text = [&r](std::string_view) { r.interrupt.cancel(); }; }, {3, 3}, "Stopped",
       {"thinking:plan", "text:ans", "interrupted:stopped by the operator"}, 1, false},
      {"both tokens fired: cancelled", {ScriptedCall{std::nullopt, {text("x")}, true}},
       [](StreamRig& r) {
         r.interrupt.cancel();
         r.stop.cancel();
       },
       {3, 3}, "Cancelled", {"interrupted:cancelled mid-stream"}, 1, false},
      {"redirect before the first item", {ScriptedCall{std::nullopt, {text("x")}, true}},
       [](StreamRig& r) { r.send(r.redirect("look at B instead")); }, {3, 3}, "Continue", {"prompt:look at B instead"}, 1,
       false},
      {"redirect mid-text records the text, the thinking, then the redirect",
       {reply({thinking("weighing A"), text("going with "), text("A"), finish()})},
       [](StreamRig& r) {
         r.observer->on_text = [&r](std::string_view) {
           r.observer->on_text = nullptr;
           r.send(r.redirect("use B"));
         };
       },
       {3, 3}, "Continue",
       {"thinking:weighing A", "text:going with ", "prompt:Here is what you were thinking:\nweighing A", "prompt:use B"}, 1,
       false},
      {"a nudge is recorded and carried",
       {reply({text("working"), text("more"), finish()})},
       [](StreamRig& r) {
         core::ObserverNudge n;
         router::ChatMessage m;
         m.content.v = router::MessageContent::Text{"check the tests"};
         n.messages.push_back(std::move(m));
         n.origin_seqs = {4, 5};
         r.observer->nudge = std::move(n);
       },
       {3, 3}, "Continue", {"nudge:2", "text:working"}, 1, false},
  };
  // The plan's rate limit that resets beyond the budget fails without a wait.
  {
    Case c{"plan rate limit beyond the budget", {}, {}, {3, 3}, "Failed:3:-:*", {}, 1, false};
    cases.push_back(std::move(c));
  }

  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    StreamRig r;
    if (c.name.starts_with("plan rate limit")) {
      c.script.push_back(refused(RouterError::RateLimited{settings::EndpointKind::XaiPlan, std::nullopt, far_reset(r)}));
    }
    for (auto& s : c.script) r.port->script.push_back(std::move(s));
    if (c.setup) c.setup(r);
    const auto got = render(r.call(c.allowances));
    if (c.outcome.ends_with("*"))
      EXPECT_TRUE(got.starts_with(c.outcome.substr(0, c.outcome.size() - 1))) << got;
    else
      EXPECT_EQ(got, c.outcome);
    Lines log = r.log();
    for (std::size_t i = 0; i < c.log.size() && i < log.size(); ++i) {
      if (c.log[i].ends_with("*")) log[i] = log[i].substr(0, c.log[i].size() - 1) + "*";
    }
    EXPECT_EQ(log, c.log);
    EXPECT_EQ(r.port->requests.size(), c.opens);
    // Only a wait is observable: the clock may also move while an append finishes.
    if (c.waited) {
      EXPECT_GT(r.slept, std::chrono::seconds(0));
    }
    EXPECT_TRUE(r.session.carried_messages.empty() || c.name.starts_with("a nudge"));
  }
}

TEST(StreamModelTurn, StopDuringABackoffWaitCancelsWithoutARecord) {
  StreamRig r;
  r.port->script = {refused(kOverloaded), refused(kOverloaded)};
  r.on_idle = [&] {
    if (r.port->requests.empty() || r.stop.is_cancelled()) return false;
    r.stop.cancel();
    return true;
  };
  EXPECT_EQ(render(r.call()), "Cancelled");
  EXPECT_EQ(r.port->requests.size(), 1u);
  EXPECT_TRUE(r.log().empty());
}

TEST(StreamModelTurn, UsageAndStateReachThePortUnlessWithheld) {
  StreamRig r;
  r.session.fixed_context_window = 1000;
  r.session.usage_deferred = true;  // deferred, but neither requested nor counting down: reported and cleared
  r.port->script = {reply({usage(40, 2), finish()})};
  EXPECT_EQ(render(r.call()), "Reply:-");
  EXPECT_EQ(r.session.used_tokens, 42u);
  EXPECT_FALSE(r.session.usage_deferred);
  EXPECT_EQ(r.port->calls, (Lines{"usage 42/1000", "compaction 0"}));

  StreamRig w;
  w.session.usage_deferred = true;
  w.session.handoff_countdown = 3;
  w.port->script = {reply({usage(40, 2), finish()})};
  EXPECT_EQ(render(w.call()), "Reply:-");
  EXPECT_EQ(w.session.used_tokens, 42u);
  EXPECT_TRUE(w.session.usage_deferred);
  EXPECT_TRUE(w.port->calls.empty());
}

TEST(StreamModelTurn, TheHandoffBindingOpensWithThatBinding) {
  StreamRig r;
  r.session.handoff_binding = corvane_fake_port::binding("outgoing/model");
  r.port->script = {reply({finish()})};
  EXPECT_EQ(render(r.call()), "Reply:-");
  ASSERT_EQ(r.port->with.size(), 1u);
  EXPECT_EQ(r.port->with[0]->model, "outgoing/model");
}

TEST(StreamModelTurn, ObserverSeesDeltasButNotBlankOpeners) {
  StreamRig r;
  r.port->script = {reply({text(" "), thinking("t"), text("a"), text(" "), finish()})};
  EXPECT_EQ(render(r.call()), "Reply:a ");
  EXPECT_EQ(r.observer->seen, (Lines{"~t", "a", " "}));
}

// The record operations on their own.
TEST(TurnRecords, BlocksStopsAndNudges) {
  StreamRig r;
  using core::BlockKind;
  using core::ReplyBlock;
  auto run = [&](std::function<asio::awaitable<std::expected<void, core::RunError>>()> fn) {
    auto done = r.drive<std::expected<void, core::RunError>>(std::move(fn));
    ASSERT_TRUE(done.has_value()) << done.error().message();
  };
  // A blank block writes nothing; leading spaces are kept.
  run([&] { return core::run::record_reply_block(&r.session, ReplyBlock{"  ", BlockKind::Text, false}); });
  run([&] { return core::run::record_reply_block(&r.session, ReplyBlock{"  kept", BlockKind::Thinking, true}); });
  // A cursor at the end writes nothing.
  auto blocks = std::make_shared<std::vector<ReplyBlock>>(std::vector<ReplyBlock>{{"one", BlockKind::Text, false}});
  auto cursor = std::make_shared<std::size_t>(1);
  run([&] { return core::run::record_reply_blocks(&r.session, blocks.get(), cursor.get()); });
  // A stop with nothing, and one with only blank thinking: no prompt either time.
  run([&] { return core::run::record_operator_stop(&r.session, {}); });
  run([&] { return core::run::record_operator_stop(&r.session, {ReplyBlock{" ", BlockKind::Thinking, false}}); });
  EXPECT_EQ(r.log(), (Lines{"thinking:  kept", "interrupted:stopped by the operator", "interrupted:stopped by the operator"}));
}

TEST(TurnRecords, AFailedNudgeRecordHandsTheNudgeBack) {
  StreamRig r;
  r.refuse("observer.nudge.delivered");
  core::ObserverNudge n;
  n.origin_seqs = {9};
  r.observer->nudge = n;
  r.port->script = {reply({text("x"), finish()})};
  auto got = r.call();
  ASSERT_FALSE(got.has_value());
  ASSERT_EQ(r.observer->returned.size(), 1u);
  EXPECT_EQ(r.observer->returned[0].origin_seqs, std::vector<std::int64_t>{9});
  EXPECT_TRUE(r.session.carried_messages.empty());
}

}  // namespace corvane_model_call_test
