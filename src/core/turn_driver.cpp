#include "core/turn_driver.h"

#include <exception>
#include <utility>
#include <vector>

#include "base/async/runtime.h"
#include "base/try.h"
#include "core/escalation.h"
#include "core/frame.h"
#include "core/frame_sources.h"
#include "core/ingress.h"
#include "core/model_call.h"
#include "core/model_port.h"
#include "core/run_texts.h"
#include "core/session.h"
#include "core/session_log.h"
#include "core/session_loop.h"
#include "core/stream_backoff.h"
#include "core/turn_records.h"
#include "events/event_payload.h"
#include "router/router.h"
#include "router/router_error.h"

namespace corvane::core {

asio::awaitable<void> TurnSteps::snapshot_workspace(Session* session) {
  (void)session;
  co_return;
}

namespace run {

namespace {

using Flow = std::expected<TurnFlow, RunError>;
using Done = std::expected<void, RunError>;

// What one round's steps before the model call decided.
struct Step {
  std::optional<TurnFlow> flow;  // the turn ends with it
};

asio::awaitable<Flow> end_cancelled(Session* session, TurnSteps* steps, Uuid run_id) {
  auto op = steps->end_run(session, run_id,
                           events::RunOutcome{events::RunOutcome::Cancelled{CompactString(session->own_actor)}});
  CO_TRY_ASSIGN(SessionExit exit, co_await std::move(op));
  co_return TurnFlow{TurnFlow::Ended{std::move(exit)}};
}

asio::awaitable<Flow> backstop(Session* session, TurnSteps* steps, Uuid run_id) {
  events::HumanEscalation escalation{
      events::HumanEscalation::CannotVerify{backstop_text(session->liveness_window), std::nullopt}};
  if (session->freeze_on_backstop) {
    events::payload::AwaitingHumanEntered entered{std::move(escalation), clock::now_unix_micros_run(*session->clock)};
    auto op = session->append_event(events::EventPayload{std::move(entered)});
    CO_TRY(co_await std::move(op));
    co_return TurnFlow{TurnFlow::Ended{SessionExit{SessionExit::AwaitingHuman{}}}};
  }
  auto op = steps->end_run(session, run_id,
                           events::RunOutcome{events::RunOutcome::Escalated{CompactString(escalation::summary_text(escalation))}});
  CO_TRY_ASSIGN(SessionExit exit, co_await std::move(op));
  co_return TurnFlow{TurnFlow::Ended{std::move(exit)}};
}

void count_down(Session* session) {
  if (session->handoff_countdown && !session->compaction_handoff && *session->handoff_countdown > 0)
    --*session->handoff_countdown;
}

void answer(std::optional<ReplySender>& reply, TurnReply value) {
  if (reply) (void)reply->send(std::move(value));
  reply.reset();
}

// The model change waiting at the round boundary: the request collected now, or the session's pending
// wake-binding directive.
asio::awaitable<Done> model_change_step(Session* session, TurnSteps* steps, std::optional<IngressInput> request) {
  ModelPort& port = *session->model_port;
  if (!request && session->pending_model_change) co_return Done{};
  auto directive = port.pending_wake_binding();
  std::optional<settings::ModelBinding> target;
  std::optional<settings::ModelBinding> state;
  std::optional<ReplySender> reply;
  if (request) {
    target = std::get<IngressKind::ModelChange>(request->kind.v).target;
    reply = std::move(request->reply);
    state = directive ? std::optional(binding_snapshot(*session, directive->current())) : port.turn_binding();
  } else {
    if (!directive) co_return Done{};
    if (std::holds_alternative<settings::WakeBindingDirective::Pin>(directive->v) && port.session_binding()) {
      port.settle_wake_binding(*directive);
      co_return Done{};
    }
    if (auto* pin = std::get_if<settings::WakeBindingDirective::Pin>(&directive->v)) target = pin->binding;
    if (auto* set = std::get_if<settings::WakeBindingDirective::Set>(&directive->v)) target = set->binding;
    state = binding_snapshot(*session, directive->current());
  }

  std::uint32_t window = session->fixed_context_window;
  if (window == 0) {
    auto op = port.context_window_for(target);
    window = co_await std::move(op);
  }
  if (window == 0) {
    answer(reply, TurnReply{TurnReply::Ended{std::string(kWindowUnresolved)}});
    co_return Done{};
  }

  if (session->pending_model_change) {
    auto& pending = *session->pending_model_change;
    answer(pending.reply, TurnReply{TurnReply::Ended{std::string(kChangeReplaced)}});
    pending.reply = std::move(reply);
    pending.target = std::move(target);
    pending.context_window = window;
    if (directive) pending.directive = std::move(directive);
    co_return Done{};
  }

  CO_TRY_ASSIGN(bool needs_compaction, frame::binding_change_needs_compaction(*session, target, state));
  if (!needs_compaction) {
    auto op = steps->record_model_binding_change(session, target, window);
    CO_TRY(co_await std::move(op));
    port.pin_turn_binding();
    if (directive) port.settle_wake_binding(*directive);
    answer(reply, TurnReply{TurnReply::Completed{}});
    co_return Done{};
  }
  session->pending_model_change = PendingModelChange{std::move(reply), std::move(target), std::move(directive), window};
  session->compaction_requested = true;
  port.set_compaction_state(router::compaction::kCompacting);
  co_return Done{};
}

// The compaction checks: a boundary now (with the delivered handoff or, once the countdown ran out,
// without one), the notice, or nothing. `*boundary` tells the caller a boundary ran.
asio::awaitable<Done> compaction_checks(Session* session, TurnSteps* steps, bool* boundary) {
  *boundary = false;
  std::optional<std::string> handoff = std::exchange(session->compaction_handoff, std::nullopt);
  if (!handoff && session->handoff_countdown) {
    if (!session->compaction_requested && !session->compaction_due()) {
      session->handoff_countdown.reset();
      co_return Done{};
    }
    if (*session->handoff_countdown > 0) co_return Done{};
    handoff = std::string(kNoHandoffText);
  }
  if (handoff) {
    auto op = steps->compact(session, std::move(*handoff));
    CO_TRY(co_await std::move(op));
    *boundary = true;
    co_return Done{};
  }
  if (!session->compaction_requested && !session->compaction_due()) co_return Done{};
  session->model_port->set_compaction_state(router::compaction::kCompacting);
  if (!session->notice_sent) {
    events::payload::PromptReceived notice;
    notice.source = events::PromptSource{events::PromptSource::Corvane{events::WakeReason::CompactionDue, std::nullopt}};
    notice.body = std::string(kCompactionNotice);
    auto op = session->append_event(events::EventPayload{std::move(notice)});
    CO_TRY(co_await std::move(op));
    session->notice_sent = true;
  }
  session->handoff_countdown = kHandoffCountdown;
  co_return Done{};
}

struct Projection {
  std::expected<std::vector<router::ChatMessage>, RunError> messages = std::vector<router::ChatMessage>{};
  std::int64_t max_seq = 0;
  bool panicked = false;
};

Projection project(Session* session) {
  Projection out;
  try {
    std::lock_guard lock(session->reader->mutex);
    auto& reader = session->reader->reader;
    auto top = reader.max_seq();
    if (!top) {
      out.messages = std::unexpected(RunError::log(std::move(top.error())));
      return out;
    }
    out.max_seq = top->value_or(0);
    const std::string rules = session->rules_source ? session->rules_source->rules_band() : std::string();
    auto phase = frame::current_phase_instruction(reader, *session->phases);
    if (!phase) {
      out.messages = std::unexpected(RunError::from_frame(std::move(phase.error())));
      return out;
    }
    const std::string system = frame::join_system_text(session->role_prompt, rules, *phase);
    auto messages = frame::project_log(reader, system, session->own_actor);
    if (!messages) {
      out.messages = std::unexpected(RunError::Prompt{std::move(messages.error())});
      return out;
    }
    out.messages = std::move(*messages);
  } catch (...) {
    out.panicked = true;
  }
  return out;
}

std::uint32_t left(std::uint32_t limit, std::uint32_t spent) { return spent >= limit ? 0 : limit - spent; }

}  // namespace

std::string backstop_text(std::chrono::nanoseconds window) {
  return "wall-clock liveness backstop fired: no model event within " + router::format_duration(window) + " (" +
         std::to_string(kTransientRetries) + " retries exhausted)";
}

asio::awaitable<Flow> drive_turn(Session* session, TurnParams params, std::optional<async::CancellationToken> interrupt,
                                 TurnSteps* steps) {
  session->compaction_handoff.reset();
  std::uint32_t transient = 0;
  std::uint32_t overflow = 0;
  auto clock = session_clock(*session);
  ModelPort& port = *session->model_port;

  // Waits before the next round; false when the cancel token cut the wait short.
  const auto wait = [&](std::uint32_t attempt, bool slow) {
    return sleep_or_cancel(clock, stream_backoff::wait_delay(attempt, slow, *clock), params.cancel);
  };

  for (;;) {
    if (params.cancel.is_cancelled()) { auto end = end_cancelled(session, steps, params.run_id); co_return co_await std::move(end); }
    if (interrupt && interrupt->is_cancelled()) {
      auto op = record_operator_stop(session, {});
      CO_TRY(co_await std::move(op));
      co_return TurnFlow{TurnFlow::Stopped{}};
    }

    if (session->fixed_context_window == 0) {
      auto op = port.resolve_context_window();
      (void)co_await std::move(op);
    }
    if (!session->usage_deferred) port.report_context_usage(session->used_tokens, session->context_window());

    TurnInputs batch;
    if (params.ingress) batch = params.ingress->collect_turn_inputs();
    if (batch.compact_requested) {
      session->compaction_requested = true;
      port.set_compaction_state(router::compaction::kCompacting);
    }

    {
      auto op = model_change_step(session, steps, std::move(batch.model_change));
      CO_TRY(co_await std::move(op));
    }

    bool boundary = false;
    {
      auto op = compaction_checks(session, steps, &boundary);
      CO_TRY(co_await std::move(op));
    }
    if (boundary) {
      transient = 0;
      if (session->end_turn_after_boundary) {
        session->end_turn_after_boundary = false;
        auto op = steps->report_deferred_usage(session);
        CO_TRY(co_await std::move(op));
        co_return TurnFlow{TurnFlow::Completed{std::nullopt}};
      }
    }

    // Inputs that came for this turn are recorded, never only carried: later rounds and a resumed session
    // see them too.
    {
      auto prompts = record_redirects(session, std::move(batch.prompts));
      CO_TRY(co_await std::move(prompts));
      auto redirects = record_redirects(session, std::move(batch.redirects));
      CO_TRY(co_await std::move(redirects));
    }

    if (params.ingress) params.ingress->clear_message_flag();
    auto job = [session] { return project(session); };
    auto projecting = async::run_blocking(std::move(job));
    Projection projected = co_await std::move(projecting);
    if (projected.panicked) co_return std::unexpected(RunError(RunError::Internal{std::string(kProjectionPanicked)}));
    if (!projected.messages) co_return std::unexpected(std::move(projected.messages.error()));
    session->context_built_seq = projected.max_seq;
    router::ChatRequest request;
    request.messages = std::move(*projected.messages);
    for (auto& m : session->carried_messages) request.messages.push_back(std::move(m));
    session->carried_messages.clear();
    if (params.tools) {
      request.tools = *params.tools;
    }
    request.max_tokens = session->request_settings.max_tokens;
    request.reasoning = true;

    StreamAllowances allowances{left(kTransientRetries, transient), left(kOverflowRetries, overflow)};
    auto call = stream_model_turn(std::move(request), session, params.cancel, params.ingress, interrupt, allowances);
    CO_TRY_ASSIGN(StreamOutcome outcome, co_await std::move(call));

    if (auto* reply = std::get_if<StreamOutcome::Reply>(&outcome.v)) {
      count_down(session);
      co_return TurnFlow{TurnFlow::Completed{std::move(reply->answer)}};
    }
    if (auto* calls = std::get_if<StreamOutcome::ToolCalls>(&outcome.v)) {
      transient = 0;
      overflow = 0;
      auto round = steps->run_tool_round(session, params, std::move(calls->calls), interrupt);
      CO_TRY_ASSIGN(std::optional<TurnFlow> ended, co_await std::move(round));
      if (ended) co_return std::move(*ended);
      if (session->side_effect) {
        session->side_effect = false;
        auto snap = steps->snapshot_workspace(session);
        co_await std::move(snap);
      }
      count_down(session);
      continue;
    }
    if (outcome.is<StreamOutcome::Cancelled>()) { auto end = end_cancelled(session, steps, params.run_id); co_return co_await std::move(end); }
    if (outcome.is<StreamOutcome::Stopped>()) co_return TurnFlow{TurnFlow::Stopped{}};
    if (outcome.is<StreamOutcome::Continue>()) {
      transient = 0;
      continue;
    }
    if (outcome.is<StreamOutcome::TimedOut>()) {
      if (transient >= kTransientRetries) { auto end = backstop(session, steps, params.run_id); co_return co_await std::move(end); }
      ++transient;
      auto op = wait(transient, false);
      if (!co_await std::move(op)) { auto end = end_cancelled(session, steps, params.run_id); co_return co_await std::move(end); }
      continue;
    }
    auto& failure = std::get<StreamOutcome::Failed>(outcome.v).failure;
    if (failure.context_overflow && overflow < kOverflowRetries) {
      ++overflow;
      if (!session->notice_sent) session->compaction_requested = true;
      transient = 0;
      auto op = wait(overflow, failure.throttled);
      if (!co_await std::move(op)) { auto end = end_cancelled(session, steps, params.run_id); co_return co_await std::move(end); }
      continue;
    }
    if (!failure.context_overflow && failure.transient && transient < kTransientRetries) {
      ++transient;
      auto op = wait(transient, failure.throttled);
      if (!co_await std::move(op)) { auto end = end_cancelled(session, steps, params.run_id); co_return co_await std::move(end); }
      continue;
    }
    auto record = record_turn_failed(session, std::move(failure.message), failure.kind, failure.plan_provider);
    co_return co_await std::move(record);
  }
}

}  // namespace run

}  // namespace corvane::core
