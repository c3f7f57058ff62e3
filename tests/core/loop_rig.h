#pragma once
// A live session for the loop tests: a real log on disk (LogRig), a real ingress on the manual clock, a
// fake model port, and TurnSteps whose answers the test scripts. Every step records one line in `calls`.
#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/async/oneshot.h"
#include "core/escalation.h"
#include "core/ingress.h"
#include "core/session.h"
#include "core/session_exit.h"
#include "core/session_loop.h"
#include "core/session_observer.h"
#include "core/supervisor_link.h"
#include "core/turn_steps.h"
#include "events/event_payload.h"
#include "fake_port.h"
#include "frame_rig.h"

namespace corvane_loop_rig {

using namespace corvane;
using namespace corvane_frame_rig;
using core::IngressInput;
using core::IngressKind;
using core::LoopStep;
using core::SessionExit;
using core::TurnFlow;
using core::TurnReply;

inline events::PromptSource op_source() { return events::PromptSource{events::PromptSource::Operator{"desktop"}}; }
inline events::PromptSource agent_source(std::string handle) {
  return events::PromptSource{events::PromptSource::Agent{CompactString(handle), events::AgentRole::Leader}};
}

class ScriptedSteps final : public core::TurnSteps {
 public:
  std::vector<std::string> calls;
  // One script per driven turn, in order; a turn past the scripts completes with "answer".
  std::deque<std::function<TurnFlow(core::Session*)>> turns;
  LoopStep settle{LoopStep::Continue{}};
  LoopStep override_step{LoopStep::Continue{}};
  core::BindingChangeOutcome activation{core::BindingChangeOutcome::Activated{}};
  LoopStep compaction{LoopStep::Continue{}};
  LoopStep ruling{LoopStep::Continue{}};

  asio::awaitable<std::expected<TurnFlow, core::RunError>> drive_turn(
      core::Session* s, core::TurnParams, std::optional<async::CancellationToken> interrupt) override {
    calls.push_back(interrupt ? "drive" : "drive (no interrupt)");
    if (turns.empty()) co_return TurnFlow{TurnFlow::Completed{"answer"}};
    auto script = std::move(turns.front());
    turns.pop_front();
    co_return script(s);
  }
  asio::awaitable<std::expected<LoopStep, core::RunError>> settle_pending_change(core::Session*,
                                                                              core::TurnParams) override {
    calls.push_back("settle");
    co_return settle;
  }
  asio::awaitable<std::expected<LoopStep, core::RunError>> apply_binding_override(core::Session*,
                                                                               core::TurnParams) override {
    calls.push_back("override");
    co_return override_step;
  }
  asio::awaitable<std::expected<core::BindingChangeOutcome, core::RunError>> activate_binding_change(
      core::Session*, core::TurnParams, std::optional<settings::ModelBinding> target,
      std::optional<settings::ModelBinding> state) override {
    calls.push_back("activate " + (target ? target->model : std::string("role")) + " from " +
                    (state ? state->model : std::string("none")));
    co_return activation;
  }
  asio::awaitable<std::expected<LoopStep, core::RunError>> compact_for_binding_change(
      core::Session*, core::TurnParams, std::optional<settings::ModelBinding>) override {
    calls.push_back("compact now");
    co_return compaction;
  }
  // Called by compact(), e.g. to clear the cycle as a real boundary does.
  std::function<void(core::Session*)> on_compact;
  asio::awaitable<std::expected<void, core::RunError>> compact(core::Session* s, std::string handoff) override {
    calls.push_back("compact " + handoff);
    if (on_compact) on_compact(s);
    co_return std::expected<void, core::RunError>{};
  }
  asio::awaitable<std::expected<LoopStep, core::RunError>> apply_ruling(core::Session*, core::TurnParams,
                                                                     IngressInput) override {
    calls.push_back("ruling");
    co_return ruling;
  }
  // Appends `run.finished` for real, so tests see whether the run was finished in the log.
  asio::awaitable<std::expected<SessionExit, core::RunError>> end_run(core::Session* s, Uuid run_id,
                                                                    events::RunOutcome outcome) override {
    std::string line = "end ";
    if (auto* c = std::get_if<events::RunOutcome::Cancelled>(&outcome.v))
      line += "cancelled by " + std::string(c->by_actor);
    else
      line += "completed";
    calls.push_back(line);
    const bool cancelled = std::holds_alternative<events::RunOutcome::Cancelled>(outcome.v);
    auto append = s->append_event(events::EventPayload{events::payload::RunFinished{run_id, std::move(outcome)}});
    auto r = co_await std::move(append);
    if (!r) co_return std::unexpected(std::move(r.error()));
    if (cancelled) co_return SessionExit{SessionExit::Cancelled{}};
    co_return SessionExit{SessionExit::Completed{}};
  }

  // The turn driver's steps. Each tool round answers from `tool_rounds` (every call continued past
  // them); a round may set session flags (a delivered handoff, side effects) through its script.
  std::deque<std::function<std::optional<TurnFlow>(core::Session*)>> tool_rounds;
  asio::awaitable<std::expected<std::optional<TurnFlow>, core::RunError>> run_tool_round(
      core::Session* s, core::TurnParams, std::vector<router::ToolCall> round,
      std::optional<async::CancellationToken>) override {
    std::string line = "tools";
    for (const auto& c : round) line += " " + c.name;
    calls.push_back(line);
    if (tool_rounds.empty()) co_return std::nullopt;
    auto script = std::move(tool_rounds.front());
    tool_rounds.pop_front();
    co_return script(s);
  }
  asio::awaitable<std::expected<void, core::RunError>> record_model_binding_change(
      core::Session* s, std::optional<settings::ModelBinding> target, std::uint32_t window) override {
    calls.push_back("switch " + (target ? target->model : std::string("role")) + " " + std::to_string(window));
    if (s->model_port) s->model_port->set_session_binding(std::move(target));
    co_return std::expected<void, core::RunError>{};
  }
  asio::awaitable<std::expected<void, core::RunError>> report_deferred_usage(core::Session*) override {
    calls.push_back("deferred usage");
    co_return std::expected<void, core::RunError>{};
  }
  // Each filing records "escalate <summary>@<seq>[ floor <name>]" and answers Escalated with the summary,
  // or Continue when the turn has an interrupt token.
  asio::awaitable<std::expected<core::ToolFlow, core::RunError>> file_escalation(
      core::Session*, events::HumanEscalation escalation, std::int64_t caused_by,
      std::optional<async::CancellationToken> interrupt, std::optional<events::ApprovalFloor> floor) override {
    const std::string summary = core::escalation::summary_text(escalation);
    std::string line = "escalate " + summary + "@" + std::to_string(caused_by);
    if (floor) line += " floor " + std::string(core::escalation::floor_name(*floor));
    calls.push_back(line);
    if (interrupt) co_return core::ToolFlow{core::ToolFlow::Continue{}};
    co_return core::ToolFlow{core::ToolFlow::Escalated{summary}};
  }
  asio::awaitable<void> snapshot_workspace(core::Session*) override {
    calls.push_back("snapshot");
    co_return;
  }
};

class Observer final : public core::SessionObserver {
 public:
  std::vector<std::string> calls;
  std::function<void()> on_waiting;
  void thinking_delta(std::string_view, bool) override {}
  void text_delta(std::string_view) override {}
  void turn_begins() override { calls.push_back("begins"); }
  void turn_ended() override { calls.push_back("ended"); }
  void waiting() override {
    calls.push_back("waiting");
    if (on_waiting) on_waiting();
  }
};

class Link final : public core::SupervisorLink {
 public:
  std::vector<std::string> answers;
  void deliver_answer(std::string_view handle, std::string_view answer) override {
    answers.push_back(std::string(handle) + ": " + std::string(answer));
  }
  void escalation_filed(std::int64_t, std::string_view) override {}
  void ruling_outcome(const events::RulerProvenance&, const TurnReply&) override {}
};

// "Completed:<text>", "Ended:<text>", "EscalatedAgain:<text>@<seq>", "Refused:..." or "closed".
inline std::string reply_text(core::ReplyReceiver& rx) {
  auto r = rx.receive_blocking();
  if (!r) return "closed";
  return std::visit(
      [](const auto& v) -> std::string {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, TurnReply::Completed>) return "Completed:" + v.text;
        if constexpr (std::is_same_v<V, TurnReply::Ended>) return "Ended:" + v.text;
        if constexpr (std::is_same_v<V, TurnReply::EscalatedAgain>)
          return "EscalatedAgain:" + v.text + "@" + (v.escalation_seq ? std::to_string(*v.escalation_seq) : "-");
        return "Refused:" + v.text;
      },
      r->v);
}

struct LoopRig {
  LogRig rig;
  core::Session session;
  std::shared_ptr<corvane_fake_port::FakePort> port = std::make_shared<corvane_fake_port::FakePort>();
  std::shared_ptr<Observer> observer = std::make_shared<Observer>();
  std::shared_ptr<Link> link = std::make_shared<Link>();
  ScriptedSteps steps;
  std::optional<core::IngressSender> tx;
  std::optional<core::SessionIngress> ingress;
  async::CancellationToken cancel;
  Uuid run_id = ids::new_uuid_v7();

  LoopRig() {
    session.reader = rig.locked();
    session.log_writer = rig.writer();
    session.own_actor = std::string(kSelf);
    session.clock = rig.clock();
    session.scope_dir = rig.scope_dir();
    session.model_port = port;
    session.with_observer(observer);
    session.with_supervisor_link(link);
    auto [sender, in] = core::SessionIngress::make(rig.clock());
    tx.emplace(std::move(sender));
    ingress.emplace(std::move(in));
  }

  void send(IngressInput in) { ASSERT_TRUE(tx->try_send(std::move(in)).has_value()); }
  void close() { tx.reset(); }

  IngressInput prompt(std::string text, events::PromptSource source = op_source()) {
    return IngressInput::prompt(*rig.clock(), std::move(source), std::move(text), {});
  }
  static core::ReplyReceiver with_reply(IngressInput& in) {
    auto [reply_tx, reply_rx] = async::oneshot<TurnReply>();
    in.reply = std::move(reply_tx);
    return std::move(reply_rx);
  }

  std::expected<SessionExit, core::RunError> run(std::optional<IngressInput> first = std::nullopt,
                                                 std::optional<core::ChildOutputSink> child = std::nullopt) {
    core::LoopArgs args{&session, &*ingress, &steps, core::TurnParams{run_id, cancel, nullptr, nullptr},
                        std::move(first), std::move(child)};
    auto holder = std::make_shared<core::LoopArgs>(std::move(args));
    return rig.await<std::expected<SessionExit, core::RunError>>(
        [holder]() { return core::run::session_loop(std::move(*holder)); });
  }

  // "kind@actor" per row.
  std::vector<std::string> log() {
    std::vector<std::string> out;
    auto rows = rig.reader().read_all();
    for (const auto& r : *rows) out.push_back(std::string(r.kind.view()) + "@" + std::string(r.actor_id.view()));
    return out;
  }
  std::vector<events::EventRecord> rows() { return *rig.reader().read_all(); }
};

inline events::EventPayload posed(std::vector<std::string> ids) {
  events::payload::UserQuestionPosed p;
  for (auto& id : ids) {
    events::UserQuestion q;
    q.question_id = CompactString(id);
    q.header = "H-" + id;
    q.prompt = "?";
    p.questions.push_back(std::move(q));
  }
  p.posed_at_epoch_micros = kT0;
  return {std::move(p)};
}

inline events::UserAnswer answer(std::string id, std::optional<std::string> text = std::string("yes")) {
  events::UserAnswer a;
  a.question_id = CompactString(id);
  a.free_text = std::move(text);
  return a;
}

}  // namespace corvane_loop_rig
