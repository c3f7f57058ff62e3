// The turn driver over a scripted port and scripted steps, on a real log and the manual clock: the
// compaction cycle across rounds, the shared retry budget, the liveness backstop, redirects that every
// later frame keeps, and the model change at a round boundary.
#include <gtest/gtest.h>

#include <algorithm>

#include "core/frame.h"
#include "core/frame_sources.h"
#include "core/turn_driver.h"
#include "stream_rig.h"

namespace corvane_turn_driver_test {

using namespace corvane_stream_rig;
using corvane_loop_rig::TurnFlow;
using Lines = std::vector<std::string>;

const RouterError kNetwork = RouterError::Network{"reset"};
const RouterError kOverflow = RouterError::GenerationFailed{"prompt is too long"};

ScriptedCall answer(std::string t) { return reply({text(std::move(t)), usage(10, 1), finish()}); }
ScriptedCall calls_tool(std::string name = "Read") {
  return reply({tool("c-" + name, std::move(name)), usage(10, 1), finish(events::FinishReason::ToolCalls)});
}
ScriptedCall stalled() { return ScriptedCall{std::nullopt, {}, true}; }
ScriptedCall broken(RouterError e) { return reply({fail(std::move(e))}); }

struct Driver : StreamRig {
  Uuid run_id = ids::new_uuid_v7();
  Driver() {
    // A real boundary clears the cycle.
    steps.on_compact = [](core::Session* s) {
      s->handoff_countdown.reset();
      s->notice_sent = false;
      s->compaction_requested = false;
    };
  }
  std::expected<TurnFlow, core::RunError> drive(bool with_ingress = true) {
    core::TurnParams params{run_id, stop, with_ingress ? &*ingress : nullptr, nullptr};
    std::optional<async::CancellationToken> token = interrupt;
    return StreamRig::drive<std::expected<TurnFlow, core::RunError>>(
        [this, params, token]() { return core::run::drive_turn(&session, params, token, &steps); });
  }
  std::size_t count(std::string_view prefix) {
    auto l = log();
    return static_cast<std::size_t>(std::count_if(l.begin(), l.end(), [&](const std::string& s) { return s.starts_with(prefix); }));
  }
};

std::string flow(const std::expected<TurnFlow, core::RunError>& r) {
  if (!r) return "error:" + r.error().message();
  return std::visit(
      [](const auto& v) -> std::string {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, TurnFlow::Completed>) return "Completed:" + v.answer.value_or("-");
        if constexpr (std::is_same_v<V, TurnFlow::Ended>) return "Ended:" + std::to_string(v.exit.v.index());
        if constexpr (std::is_same_v<V, TurnFlow::Failed>) return "Failed:" + v.reason;
        if constexpr (std::is_same_v<V, TurnFlow::Stopped>) return "Stopped";
        return "other";
      },
      r->v);
}

struct Thrower final : core::RulesBandSource {
  std::string rules_band() override { throw std::runtime_error("boom"); }
};

const std::string kNotice = "prompt:" + std::string(core::kCompactionNotice).substr(0, 20);

TEST(DriveTurn, ADeliveredHandoffGetsTheBoundaryBeforeTheNextCall) {
  Driver d;
  d.port->script = {calls_tool("Compact"), answer("fresh")};
  d.steps.tool_rounds.push_back([](core::Session* s) {
    s->compaction_handoff = "where I am";
    return std::optional<TurnFlow>{};
  });
  EXPECT_EQ(flow(d.drive()), "Completed:fresh");
  EXPECT_EQ(d.steps.calls, (Lines{"tools Compact", "compact where I am"}));
  EXPECT_EQ(d.port->requests.size(), 2u);
}

TEST(DriveTurn, TheNoticeIsRecordedOnceAndEightRoundsLaterTheBoundaryRunsWithoutAHandoff) {
  Driver d;
  d.session.compaction_requested = true;
  for (int i = 0; i < 8; ++i) d.port->script.push_back(calls_tool());
  d.port->script.push_back(answer("done"));
  EXPECT_EQ(flow(d.drive()), "Completed:done");
  EXPECT_EQ(d.port->requests.size(), 9u) << "the notice's round and seven more, then one after the boundary";
  EXPECT_EQ(d.count(kNotice), 1u);
  ASSERT_FALSE(d.steps.calls.empty());
  EXPECT_EQ(d.steps.calls[8], "compact " + std::string(core::kNoHandoffText));
  EXPECT_EQ(d.port->calls[0], "usage 0/0");
  EXPECT_NE(std::find(d.port->calls.begin(), d.port->calls.end(), "compaction 2"), d.port->calls.end());
}

TEST(DriveTurn, CompactionNoLongerDueDropsTheCountdownAndRestartsWithoutASecondNotice) {
  Driver d;
  d.session.fixed_context_window = 1000;
  d.session.compaction_threshold = 0.5;
  d.session.used_tokens = 600;
  d.port->script = {reply({tool("c1", "Read"), usage(100, 0), finish(events::FinishReason::ToolCalls)}),
                    reply({tool("c2", "Read"), usage(700, 0), finish(events::FinishReason::ToolCalls)}),
                    answer("ok")};
  EXPECT_EQ(flow(d.drive()), "Completed:ok");
  EXPECT_EQ(d.count(kNotice), 1u);
  EXPECT_TRUE(d.session.notice_sent);
  // Restarted at 8 in the third round, then counted down by its reply.
  EXPECT_EQ(d.session.handoff_countdown, std::optional<std::uint32_t>(7));
}

struct RetryCase {
  std::string name;
  std::vector<ScriptedCall> script;
  bool freeze = false;
  std::string flow;
  std::string last_row;
};

TEST(DriveTurn, RetriesAndTheBackstop) {
  const std::string backstop = core::run::backstop_text(std::chrono::seconds(30));
  std::vector<RetryCase> cases{
      {"two failures and a time-out use up the three retries: the next time-out fires the backstop",
       {broken(kNetwork), broken(kNetwork), stalled(), stalled()}, false, "Ended:0", "run.finished"},
      {"the same with freeze on backstop", {broken(kNetwork), stalled(), broken(kNetwork), stalled()}, true, "Ended:3",
       "awaiting_human.entered"},
      {"the next transient failure records turn.failed", {broken(kNetwork), stalled(), broken(kNetwork), broken(kNetwork)},
       false, "Failed:model call failed: " + kNetwork.message(), "turn.failed"},
      {"tool calls reset the counters",
       {broken(kNetwork), broken(kNetwork), broken(kNetwork), calls_tool(), broken(kNetwork), broken(kNetwork),
        broken(kNetwork), answer("made it")},
       false, "Completed:made it", "usage:11"},
      {"a fourth overflow records turn.failed",
       {broken(kOverflow), broken(kOverflow), broken(kOverflow), broken(kOverflow)}, false,
       "Failed:model call failed: " + kOverflow.message(), "turn.failed"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Driver d;
    d.session.freeze_on_backstop = c.freeze;
    for (auto& s : c.script) d.port->script.push_back(std::move(s));
    EXPECT_EQ(flow(d.drive()), c.flow);
    auto rows = d.rig.reader().read_all();
    ASSERT_FALSE(rows->empty());
    auto l = d.log();
    EXPECT_EQ(l.back(), c.last_row);
    if (c.last_row == "run.finished") {
      const auto& fin = std::get<events::payload::RunFinished>(rows->back().payload.v);
      const auto& esc = std::get<events::RunOutcome::Escalated>(fin.outcome.v);
      EXPECT_EQ(std::string_view(esc.summary), backstop);
    }
    if (c.freeze) {
      EXPECT_EQ(d.count("run.finished"), 0u);
    }
    if (c.name.starts_with("a fourth")) {
      EXPECT_TRUE(d.session.compaction_requested);
    }
  }
  EXPECT_EQ(backstop, "wall-clock liveness backstop fired: no model event within 30s (3 retries exhausted)");
  EXPECT_EQ(core::run::backstop_text(std::chrono::milliseconds(1500)),
            "wall-clock liveness backstop fired: no model event within 1.5s (3 retries exhausted)");
}

TEST(DriveTurn, ARedirectMidTextStaysInEveryLaterFrameAndAfterAResume) {
  Driver d;
  d.port->script = {reply({thinking("weighing A"), text("going with "), text("A"), finish()}), calls_tool(), answer("B it is")};
  d.observer->on_text = [&d](std::string_view) {
    d.observer->on_text = nullptr;
    d.send(d.redirect("use B"));
  };
  EXPECT_EQ(flow(d.drive()), "Completed:B it is");
  ASSERT_EQ(d.port->requests.size(), 3u);
  const auto holds = [](const std::vector<router::ChatMessage>& messages, std::string_view needle) {
    for (const auto& m : messages) {
      if (auto* t = std::get_if<router::MessageContent::Text>(&m.content.v); t && t->text.find(needle) != std::string::npos)
        return true;
      if (auto* b = std::get_if<router::MessageContent::Blocks>(&m.content.v)) {
        for (const auto& block : b->blocks)
          if (block.text.find(needle) != std::string::npos) return true;
      }
    }
    return false;
  };
  for (std::size_t i = 1; i < 3; ++i) {
    EXPECT_TRUE(holds(d.port->requests[i].messages, "use B")) << "request " << i;
    EXPECT_TRUE(holds(d.port->requests[i].messages, "weighing A")) << "request " << i;
    EXPECT_TRUE(holds(d.port->requests[i].messages, "going with ")) << "request " << i;
  }
  // A resumed session projects the same log.
  auto resumed = core::frame::project_log(d.rig.reader(), "system", corvane_frame_rig::kSelf);
  ASSERT_TRUE(resumed.has_value());
  EXPECT_TRUE(holds(*resumed, "use B"));
  EXPECT_TRUE(d.session.carried_messages.empty());
}

TEST(DriveTurn, StopsAndCancelsAtTheRoundStart) {
  Driver stopped;
  stopped.interrupt.cancel();
  EXPECT_EQ(flow(stopped.drive()), "Stopped");
  EXPECT_EQ(stopped.log(), (Lines{"interrupted:stopped by the operator"}));
  EXPECT_TRUE(stopped.port->requests.empty());

  Driver cancelled;
  cancelled.stop.cancel();
  EXPECT_EQ(flow(cancelled.drive()), "Ended:1");
  EXPECT_EQ(cancelled.steps.calls, (Lines{"end cancelled by agent-self"}));

  // A backoff wait cut short by the cancel token ends the run as cancelled.
  Driver waiting;
  waiting.port->script = {broken(kNetwork)};
  waiting.on_idle = [&] {
    if (waiting.port->requests.empty() || waiting.stop.is_cancelled()) return false;
    waiting.stop.cancel();
    return true;
  };
  EXPECT_EQ(flow(waiting.drive()), "Ended:1");
}

TEST(DriveTurn, AModelChangeAtTheRoundBoundaryRepinsTheTurn) {
  Driver d;
  d.session.fixed_context_window = 50'000;
  d.port->own = corvane_fake_port::binding("old");
  auto [in, rx] = core::IngressInput::model_change(*d.rig.clock(), corvane_loop_rig::op_source(),
                                                   corvane_fake_port::binding("new"));
  d.send(std::move(in));
  d.port->script = {answer("on new")};
  EXPECT_EQ(flow(d.drive()), "Completed:on new");
  EXPECT_EQ(d.steps.calls, (Lines{"switch new 50000"}));
  EXPECT_EQ(d.port->pinned->model, "new");
  EXPECT_EQ(corvane_loop_rig::reply_text(rx), "Completed:");
}

TEST(DriveTurn, AThrowingProjectionEndsTheDrive) {
  Driver d;
  d.session.rules_source = std::make_shared<Thrower>();
  EXPECT_EQ(flow(d.drive()), "error:" + std::string(core::kProjectionPanicked));
}

}  // namespace corvane_turn_driver_test
