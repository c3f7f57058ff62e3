#include "core/session_loop.h"

#include <mutex>
#include <utility>
#include <variant>

#include "base/async/runtime.h"
#include "base/async/select.h"
#include "base/log/log.h"
#include "core/answers.h"
#include "core/enrichment.h"
#include "core/model_port.h"
#include "core/run_texts.h"
#include "core/session.h"
#include "core/supervisor_link.h"
#include "events/event_payload.h"

namespace corvane::core {

asio::awaitable<std::expected<std::int64_t, RunError>> Session::append_event(events::EventPayload payload) {
  if (!log_writer) co_return std::unexpected(RunError::log(events::EventLogError::writer_channel_closed()));
  auto append = log_writer->append(std::move(payload), own_actor);
  auto appended = co_await std::move(append);
  if (!appended) co_return std::unexpected(RunError::log(std::move(appended.error())));
  co_return *appended;
}

namespace run {

namespace {

template <class... F>
struct Overload : F... {
  using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

using LoopResult = std::expected<SessionExit, RunError>;

void send(std::optional<ReplySender>& reply, TurnReply value) {
  // A requester that has gone away is ignored.
  if (reply) (void)reply->send(std::move(value));
  reply.reset();
}

TurnReply ended(std::string text) { return TurnReply{TurnReply::Ended{std::move(text)}}; }

std::string question_ids(const std::vector<events::UserAnswer>& answers) {
  std::string out = "[";
  for (std::size_t i = 0; i < answers.size(); ++i) {
    if (i) out += ", ";
    out += std::string(answers[i].question_id);
  }
  return out + "]";
}

asio::awaitable<void> store_input(asio::awaitable<std::optional<IngressInput>> op, std::optional<IngressInput>* out,
                                  bool* done) {
  *out = co_await std::move(op);
  *done = true;
}

asio::awaitable<void> store_fired(async::CancellationToken token, bool* fired) {
  auto wait = token.cancelled();
  auto r = co_await std::move(wait);
  *fired = r.has_value();
}

asio::awaitable<void> store_enrich(EnrichTrigger trigger, Session* session,
                                   std::optional<std::expected<bool, RunError>>* out) {
  auto op = enrich(std::move(trigger), session);
  out->emplace(co_await std::move(op));
}

class Loop {
 public:
  explicit Loop(LoopArgs args)
      : s_(args.session),
        ingress_(args.ingress),
        steps_(args.steps),
        params_(std::move(args.params)),
        pending_(std::move(args.first_input)),
        child_(std::move(args.child)) {
    params_.ingress = ingress_;
  }

  asio::awaitable<LoopResult> run() {
    const async::CancellationToken park_token = ingress_->park_token();
    const async::CancellationToken stop_token = ingress_->stop_token();
    for (;;) {
      if (stop_token.is_cancelled() && !params_.cancel.is_cancelled()) {
        auto p = park(s_, ingress_, std::exchange(pending_, std::nullopt));
        co_await std::move(p);
        co_return SessionExit{SessionExit::Suspended{}};
      }
      if (!idle_) {
        auto boundary = boundary_steps();
        CO_TRY_ASSIGN(std::optional<SessionExit> exit, co_await std::move(boundary));
        if (exit) co_return std::move(*exit);
      }

      IngressInput input;
      if (pending_) {
        input = std::move(*pending_);
        pending_.reset();
      } else {
        auto wait = idle_wait(s_, ingress_, params_.cancel, park_token);
        IdleWait got = co_await std::move(wait);
        if (!got.input) {
          auto end = end_of_wait(got.park_fired, stop_token, park_token);
          co_return co_await std::move(end);
        }
        input = std::move(*got.input);
      }
      idle_ = false;
      auto handled = dispatch(std::move(input));
      CO_TRY_ASSIGN(std::optional<SessionExit> exit, co_await std::move(handled));
      if (exit) co_return std::move(*exit);
    }
  }

 private:
  // The pending-change step, then the wake-binding directive. An exit ends the run.
  asio::awaitable<std::expected<std::optional<SessionExit>, RunError>> boundary_steps() {
    LoopStep step{LoopStep::Continue{}};
    if (!s_->parked_on_question && s_->pending_model_change) {
      auto settle = steps_->settle_pending_change(s_, params_);
      CO_TRY_ASSIGN(step, co_await std::move(settle));
    }
    if (auto* exit = std::get_if<LoopStep::Exit>(&step.v)) co_return std::move(exit->exit);
    if (step.is<LoopStep::Idle>()) {
      idle_ = true;
      co_return std::nullopt;
    }
    auto over = steps_->apply_binding_override(s_, params_);
    CO_TRY_ASSIGN(LoopStep o, co_await std::move(over));
    if (auto* exit = std::get_if<LoopStep::Exit>(&o.v)) co_return std::move(exit->exit);
    co_return std::nullopt;
  }

  asio::awaitable<LoopResult> end_of_wait(bool park_fired, const async::CancellationToken& stop,
                                          const async::CancellationToken& park_token) {
    if (params_.cancel.is_cancelled()) {
      events::RunOutcome outcome{events::RunOutcome::Cancelled{CompactString(s_->own_actor)}};
      auto end = steps_->end_run(s_, params_.run_id, std::move(outcome));
      co_return co_await std::move(end);
    }
    if (park_fired || stop.is_cancelled() || park_token.is_cancelled()) {
      auto p = park(s_, ingress_, std::nullopt);
      co_await std::move(p);
      co_return SessionExit{SessionExit::Suspended{}};
    }
    auto end = steps_->end_run(s_, params_.run_id, events::RunOutcome{events::RunOutcome::Completed{}});
    co_return co_await std::move(end);
  }

  using StepResult = std::expected<std::optional<SessionExit>, RunError>;

  static StepResult exit_of(const LoopStep& step) {
    if (const auto* exit = std::get_if<LoopStep::Exit>(&step.v)) return exit->exit;
    return std::nullopt;
  }

  asio::awaitable<StepResult> dispatch(IngressInput input) {
    const bool parked = s_->parked_on_question;
    auto& kind = input.kind.v;
    if (std::holds_alternative<IngressKind::Answers>(kind)) {
      auto take = take_user_answer(s_, steps_, params_, std::move(input));
      CO_TRY_ASSIGN(LoopStep step, co_await std::move(take));
      co_return exit_of(step);
    }
    if (auto* wb = std::get_if<IngressKind::DesignWriteBack>(&kind)) {
      auto apply = apply_design_write_back(s_, wb->edit);
      CO_TRY(co_await std::move(apply));
      co_return std::nullopt;
    }
    const bool turn_like = std::holds_alternative<IngressKind::Prompt>(kind) ||
                           std::holds_alternative<IngressKind::Redirect>(kind) ||
                           std::holds_alternative<IngressKind::Ruling>(kind);
    if (parked) {
      if (turn_like && input.reply) {
        send(input.reply, ended(std::string(kParkedOnQuestion)));
      } else {
        ingress_->close_pending(std::move(input));
      }
      co_return std::nullopt;
    }
    if (std::holds_alternative<IngressKind::Ruling>(kind)) {
      auto rule = steps_->apply_ruling(s_, params_, std::move(input));
      CO_TRY_ASSIGN(LoopStep step, co_await std::move(rule));
      co_return exit_of(step);
    }
    if (turn_like) {
      auto turn = turn_pipeline(std::move(input));
      co_return co_await std::move(turn);
    }
    if (std::holds_alternative<IngressKind::BindingConsult>(kind)) co_return std::nullopt;
    auto change = model_change_path(std::move(input));
    co_return co_await std::move(change);
  }

  // The binding a change or compaction leaves: the pending directive's (as the session's own binding
  // shows it) when one is pending, else the turn's binding.
  std::pair<std::optional<settings::ModelBinding>, std::optional<settings::WakeBindingDirective>> binding_state() {
    if (!s_->model_port) return {std::nullopt, std::nullopt};
    auto directive = s_->model_port->pending_wake_binding();
    if (directive) return {binding_snapshot(*s_, directive->current()), std::move(directive)};
    return {s_->model_port->turn_binding(), std::nullopt};
  }

  asio::awaitable<StepResult> model_change_path(IngressInput input) {
    auto [state, directive] = binding_state();
    if (auto* change = std::get_if<IngressKind::ModelChange>(&input.kind.v)) {
      auto activate = steps_->activate_binding_change(s_, params_, change->target, std::move(state));
      CO_TRY_ASSIGN(BindingChangeOutcome outcome, co_await std::move(activate));
      const bool activated = std::holds_alternative<BindingChangeOutcome::Activated>(outcome.v);
      // A change that went through carries out the pending directive too: the operator's choice stands.
      if (activated && directive && s_->model_port) s_->model_port->settle_wake_binding(*directive);
      if (std::holds_alternative<BindingChangeOutcome::Stopped>(outcome.v)) idle_ = true;
      co_return answer_model_change(std::exchange(input.reply, std::nullopt), std::move(outcome),
                                    kModelChangeSessionEnded);
    }
    // CompactNow: the reply closes unanswered.
    auto compact = steps_->compact_for_binding_change(s_, params_, std::move(state));
    CO_TRY_ASSIGN(LoopStep step, co_await std::move(compact));
    if (step.is<LoopStep::Idle>()) idle_ = true;
    co_return exit_of(step);
  }

  asio::awaitable<StepResult> turn_pipeline(IngressInput input) {
    auto over = steps_->apply_binding_override(s_, params_);
    CO_TRY_ASSIGN(LoopStep o, co_await std::move(over));
    if (auto* exit = std::get_if<LoopStep::Exit>(&o.v)) {
      if (input.reply)
        send(input.reply, ended(outcome_text(exit->exit)));
      else
        ingress_->close_pending(std::move(input));
      co_return std::move(exit->exit);
    }

    if (s_->pre_turn_handoff) {
      std::optional<std::string> handoff;
      {
        std::lock_guard lock(s_->reader->mutex);
        handoff = s_->pre_turn_handoff->handoff(s_->reader->reader);
      }
      if (handoff) {
        auto compact = steps_->compact(s_, std::move(*handoff));
        CO_TRY(co_await std::move(compact));
      }
    }

    async::CancellationToken interrupt = ingress_->turn_interrupt()->rearm();
    std::optional<std::string> asker;
    if (const auto* agent = std::get_if<events::PromptSource::Agent>(&input.source.v)) asker = std::string(agent->handle);
    const std::optional<std::int64_t> noted = s_->newest_open_escalation();

    auto open = begin_turn(s_, input.received_at, std::move(input.text), std::move(input.client_refs), input.source,
                           interrupt);
    CO_TRY(co_await std::move(open));
    auto drive = steps_->drive_turn(s_, params_, interrupt);
    auto driven = co_await std::move(drive);
    s_->end_turn();
    if (!driven) co_return std::unexpected(std::move(driven.error()));
    TurnFlow flow = std::move(*driven);

    if ((flow.is<TurnFlow::Failed>() || flow.is<TurnFlow::Stopped>()) &&
        (s_->compaction_requested || s_->handoff_countdown) && s_->model_port)
      s_->model_port->set_compaction_state(3);
    s_->parked_on_question = flow.is<TurnFlow::Asked>();

    auto act = act_on(std::move(flow), std::move(input), noted, std::move(asker));
    co_return co_await std::move(act);
  }

  asio::awaitable<StepResult> act_on(TurnFlow flow, IngressInput input, std::optional<std::int64_t> noted,
                                     std::optional<std::string> asker) {
    if (auto* done = std::get_if<TurnFlow::Completed>(&flow.v)) {
      if (auto newer = s_->newer_open_escalation(noted)) {
        send(input.reply, TurnReply{TurnReply::EscalatedAgain{std::move(newer->second),
                                                              static_cast<std::uint64_t>(newer->first)}});
        co_return std::nullopt;
      }
      if (child_) {
        auto output = rehome(std::move(done->answer));
        co_await std::move(output);
        auto end = steps_->end_run(s_, params_.run_id, events::RunOutcome{events::RunOutcome::Completed{}});
        CO_TRY_ASSIGN(SessionExit exit, co_await std::move(end));
        co_return exit;
      }
      std::string answer = done->answer.value_or(std::string());
      send(input.reply, TurnReply{TurnReply::Completed{answer}});
      if (asker && s_->supervisor_link) s_->supervisor_link->deliver_answer(*asker, answer);
      co_return std::nullopt;
    }
    if (auto* e = std::get_if<TurnFlow::Ended>(&flow.v)) {
      send(input.reply, ended(outcome_text(e->exit)));
      co_return std::move(e->exit);
    }
    if (auto* f = std::get_if<TurnFlow::Failed>(&flow.v)) {
      send(input.reply, ended(std::move(f->reason)));
      co_return std::nullopt;
    }
    if (auto* esc = std::get_if<TurnFlow::Escalated>(&flow.v)) {
      std::optional<std::uint64_t> seq;
      if (auto newest = s_->newest_open_escalation()) seq = static_cast<std::uint64_t>(*newest);
      send(input.reply, TurnReply{TurnReply::EscalatedAgain{std::move(esc->summary), seq}});
      co_return std::nullopt;
    }
    if (flow.is<TurnFlow::Asked>()) {
      send(input.reply, ended(std::string(kParkedOnQuestion)));
      co_return std::nullopt;
    }
    send(input.reply, ended(std::string(kStoppedByOperator)));
    s_->drop_pending_model_change();
    idle_ = true;
    co_return std::nullopt;
  }

  asio::awaitable<void> rehome(std::optional<std::string> answer) {
    ChildOutputSink sink = *child_;
    auto notes = std::exchange(s_->notes, std::nullopt);
    auto summary = std::exchange(s_->memory_summary, std::nullopt);
    auto job = [sink = std::move(sink), answer = std::move(answer), notes = std::move(notes),
                summary = std::move(summary)]() mutable {
      rehome_child_output(sink, std::move(answer), std::move(notes), std::move(summary));
    };
    auto op = async::run_blocking(std::move(job));
    co_await std::move(op);
  }

  Session* s_;
  SessionIngress* ingress_;
  TurnSteps* steps_;
  TurnParams params_;
  std::optional<IngressInput> pending_;
  std::optional<ChildOutputSink> child_;
  bool idle_ = false;
};

asio::awaitable<LoopResult> run_loop(LoopArgs args) {
  Session* session = args.session;
  SessionIngress* ingress = args.ingress;
  Loop loop(std::move(args));
  auto body = loop.run();
  LoopResult out = co_await std::move(body);
  if (!out) {
    // The run is over without a park, but what was queued need not be lost with it: stash it best-effort.
    auto p = park(session, ingress, std::nullopt);
    co_await std::move(p);
  }
  co_return out;
}

}  // namespace

asio::awaitable<std::expected<SessionExit, RunError>> session_loop(LoopArgs args) { return run_loop(std::move(args)); }

asio::awaitable<IdleWait> idle_wait(Session* session, SessionIngress* ingress, async::CancellationToken cancel,
                                    async::CancellationToken park) {
  const bool honour = !session->parked_on_question;
  IdleWait out;
  if (!cancel.is_cancelled()) out.input = ingress->poll_input(honour);
  if (out.input) co_return out;
  session->notify_observer_waiting();
  bool input_done = false;
  std::vector<asio::awaitable<void>> ops;
  ops.push_back(store_input(ingress->next_input(cancel, honour), &out.input, &input_done));
  ops.push_back(store_fired(park, &out.park_fired));
  auto race = async::first_of(std::move(ops));
  (void)co_await std::move(race);
  if (!out.input && out.park_fired && !cancel.is_cancelled()) out.input = ingress->poll_input(honour);
  co_return out;
}

asio::awaitable<std::expected<void, RunError>> begin_turn(Session* session, std::optional<std::int64_t> sent_at,
                                                           std::string text, std::vector<std::string> client_refs,
                                                           events::PromptSource source,
                                                           std::optional<async::CancellationToken> interrupt) {
  if (session->model_port) session->model_port->pin_turn_binding();
  session->notify_turn_begins();
  events::payload::PromptReceived prompt{std::move(source), text, std::move(client_refs), sent_at};
  auto append = session->append_event(events::EventPayload{std::move(prompt)});
  CO_TRY(co_await std::move(append));

  EnrichTrigger trigger{EnrichTrigger::Kind::TurnStart, false, std::move(text)};
  // Without an enricher there is nothing for the interrupt to cut short, so no race is set up.
  if (!interrupt || !session->enricher) {
    auto op = enrich(std::move(trigger), session);
    CO_TRY(co_await std::move(op));
    co_return std::expected<void, RunError>{};
  }
  if (interrupt->is_cancelled()) co_return std::expected<void, RunError>{};
  bool fired = false;
  std::optional<std::expected<bool, RunError>> enriched;
  std::vector<asio::awaitable<void>> ops;
  ops.push_back(store_fired(*interrupt, &fired));
  ops.push_back(store_enrich(std::move(trigger), session, &enriched));
  auto race = async::first_of(std::move(ops));
  (void)co_await std::move(race);
  // The interrupt wins a tie: the turn opens and the driver sees the stop at once.
  if (fired || interrupt->is_cancelled() || !enriched) co_return std::expected<void, RunError>{};
  CO_TRY(std::move(*enriched));
  co_return std::expected<void, RunError>{};
}

asio::awaitable<void> park(Session* session, SessionIngress* ingress, std::optional<IngressInput> current) {
  std::vector<IngressInput> inputs;
  if (current) inputs.push_back(std::move(*current));
  for (auto& in : ingress->stash_at_park()) inputs.push_back(std::move(in));

  // Answers and design edits first: an answer recorded before any prompt is stashed keeps the question
  // call's result right after the call, and the next run sees both.
  for (auto& in : inputs) {
    if (auto* a = std::get_if<IngressKind::Answers>(&in.kind.v)) {
      std::optional<MatchedAnswer> matched;
      std::string error;
      if (session->parked_on_question) {
        auto match = match_answer(session, a->answers);
        auto m = co_await std::move(match);
        if (m)
          matched = std::move(*m);
        else
          error = m.error().message();
      }
      if (!matched) {
        log::warn(kLoopLogTarget, kAnswerUnmatchedAtPark,
                  {{"actor", session->own_actor}, {"question_ids", question_ids(a->answers)}, {"error", error}});
      } else {
        auto record = record_answer(session, std::move(*matched), a->answers, in.source);
        auto r = co_await std::move(record);
        if (!r)
          log::warn(kLoopLogTarget, kAnswerUnmatchedAtPark,
                    {{"actor", session->own_actor},
                     {"question_ids", question_ids(a->answers)},
                     {"error", r.error().message()}});
      }
      in.reply.reset();
    } else if (auto* wb = std::get_if<IngressKind::DesignWriteBack>(&in.kind.v)) {
      auto apply = apply_design_write_back(session, wb->edit);
      auto r = co_await std::move(apply);
      if (!r)
        log::warn(kLoopLogTarget, kUndeliveredAtPark,
                  {{"actor", session->own_actor}, {"kind", kind_debug(in.kind)}, {"error", r.error().message()}});
      in.reply.reset();
    }
  }
  for (auto& in : inputs) {
    if (in.kind.is<IngressKind::Answers>() || in.kind.is<IngressKind::DesignWriteBack>()) continue;
    if (in.kind.is<IngressKind::Prompt>()) {
      events::payload::PromptReceived prompt{std::move(in.source), std::move(in.text), std::move(in.client_refs),
                                             in.received_at};
      auto append = session->append_event(events::EventPayload{std::move(prompt)});
      auto r = co_await std::move(append);
      if (!r) log::warn(kLoopLogTarget, kStashFailed, {{"actor", session->own_actor}, {"error", r.error().message()}});
    } else {
      log::warn(kLoopLogTarget, kUndeliveredAtPark, {{"actor", session->own_actor}, {"kind", kind_debug(in.kind)}});
    }
    in.reply.reset();
  }
}

asio::awaitable<std::expected<TurnFlow, RunError>> record_turn_failed(
    Session* session, std::string reason, events::TurnFailureKind kind,
    std::optional<events::PlanProviderKind> plan_provider) {
  events::payload::TurnFailed failed{reason, kind, plan_provider};
  auto append = session->append_event(events::EventPayload{std::move(failed)});
  CO_TRY(co_await std::move(append));
  co_return TurnFlow{TurnFlow::Failed{std::move(reason)}};
}

std::string kind_debug(const IngressKind& kind) {
  return std::visit(
      Overload{
          [](const IngressKind::Prompt&) { return std::string("Prompt"); },
          [](const IngressKind::Redirect&) { return std::string("Redirect"); },
          [](const IngressKind::Ruling& r) {
            const auto& adj = std::get<events::RulingResolution::Adjudication>(r.resolution.v);
            return "Ruling { escalation_seq: " + std::to_string(r.escalation_seq) + ", resolution: " +
                   (adj.decision == events::AdjudicationDecision::Proceed ? "Proceed" : "Abort") + " }";
          },
          [](const IngressKind::Answers& a) { return "Answers { answers: " + question_ids(a.answers) + " }"; },
          [](const IngressKind::DesignWriteBack& d) {
            return "DesignWriteBack { edit: " + std::string(d.edit ? d.edit->kind() : "none") + " }";
          },
          [](const IngressKind::ModelChange& m) {
            return "ModelChange { target: " + (m.target ? m.target->model + "@" + m.target->upstream : "none") + " }";
          },
          [](const IngressKind::BindingConsult&) { return std::string("BindingConsult"); },
          [](const IngressKind::CompactNow&) { return std::string("CompactNow"); },
      },
      kind.v);
}

}  // namespace run

}  // namespace corvane::core
