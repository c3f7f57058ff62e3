#include "core/model_call.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "base/async/select.h"
#include "base/clock.h"
#include "base/utf8.h"
#include "core/enricher.h"
#include "core/enrichment.h"
#include "core/frame.h"
#include "core/frame_size.h"
#include "core/ingress.h"
#include "core/model_port.h"
#include "core/run_texts.h"
#include "core/session.h"
#include "core/session_observer.h"
#include "core/stream_backoff.h"
#include "core/streamed_reply.h"
#include "core/turn_records.h"
#include "core/waits.h"
#include "events/event_payload.h"
#include "router/chat_stream.h"
#include "router/router.h"
#include "router/router_error.h"

namespace corvane::core::run {

namespace {

using Result = std::expected<StreamOutcome, RunError>;
using Kind = router::RouterError::Kind;

std::optional<events::PlanProviderKind> plan_named(settings::EndpointKind kind) {
  switch (kind) {
    case settings::EndpointKind::OpenAiPlan:
      return events::PlanProviderKind::OpenAi;
    case settings::EndpointKind::XaiPlan:
      return events::PlanProviderKind::Xai;
    case settings::EndpointKind::KimiPlan:
      return events::PlanProviderKind::Kimi;
    case settings::EndpointKind::MinimaxPlan:
      return events::PlanProviderKind::Minimax;
    case settings::EndpointKind::OpenRouter:
      break;
  }
  return std::nullopt;
}

std::uint32_t saturating_sum(std::uint64_t a, std::uint64_t b) {
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(a + b, std::numeric_limits<std::uint32_t>::max()));
}

bool blank(std::string_view text) { return utf8::trim_white_space(text).empty(); }

// The state of one call between items.
struct Call {
  Call(Session* s, StreamAllowances a) : session(s), allowances(a) {}
  Session* session;
  StreamAllowances allowances;
  StreamedReply reply;
  std::size_t cursor = 0;  // blocks before it are in the log
  bool thinking_pending = false;
  bool text_pending = false;
  std::vector<router::ToolCall> calls;
  std::optional<nlohmann::json> reasoning_details;
  std::optional<std::uint32_t> reported_usage;
  std::optional<events::FinishReason> finish;

  std::vector<ReplyBlock> unrecorded() const {
    return {reply.blocks.begin() + static_cast<std::ptrdiff_t>(cursor), reply.blocks.end()};
  }
};

// Writes the unrecorded blocks and tells the checkpoint hook about the last block of `kind`; true when
// the hook asks for another model call.
asio::awaitable<std::expected<bool, RunError>> flush(Call* call, BlockKind kind, bool flag) {
  auto write = record_reply_blocks(call->session, &call->reply.blocks, &call->cursor);
  auto written = co_await std::move(write);
  if (!written) co_return std::unexpected(std::move(written.error()));
  EnrichTrigger trigger;
  if (kind == BlockKind::Thinking) {
    auto last = call->reply.last_thinking_block();
    trigger = EnrichTrigger{EnrichTrigger::Kind::Thinking, last.headline, std::string(last.text)};
  } else {
    trigger = EnrichTrigger{EnrichTrigger::Kind::AnswerText, flag, std::string(call->reply.last_block_of_kind(BlockKind::Text))};
  }
  auto ask = enrich(std::move(trigger), call->session);
  co_return co_await std::move(ask);
}

asio::awaitable<std::expected<void, RunError>> flush_thinking(Call* call) {
  if (!call->thinking_pending) co_return std::expected<void, RunError>{};
  call->thinking_pending = false;
  auto op = flush(call, BlockKind::Thinking, false);
  auto r = co_await std::move(op);
  if (!r) co_return std::unexpected(std::move(r.error()));
  co_return std::expected<void, RunError>{};
}

asio::awaitable<std::expected<void, RunError>> flush_text(Call* call) {
  if (!call->text_pending) co_return std::expected<void, RunError>{};
  call->text_pending = false;
  auto op = flush(call, BlockKind::Text, false);
  auto r = co_await std::move(op);
  if (!r) co_return std::unexpected(std::move(r.error()));
  co_return std::expected<void, RunError>{};
}

asio::awaitable<Result> interrupted(Call* call, std::string reason, StreamOutcome outcome) {
  auto op = record_interrupted(call->session, call->unrecorded(), std::move(reason));
  auto done = co_await std::move(op);
  if (!done) co_return std::unexpected(std::move(done.error()));
  co_return outcome;
}

// What ended one wait for an item.
struct Waited {
  enum class Kind : unsigned char { Stop, Interrupt, TimedOut, Entry, End } kind;
  std::optional<router::ChatStreamEntry> entry;
};

// What is decided without waiting: a fired token (the stop token first), else an entry that is already
// there, which no window can have run out on. A fast stream is read this way, without a race (and its
// frame, timer and waits) per delta.
std::optional<Waited> ready_now(router::ChatStream* stream, const async::CancellationToken& stop,
                                const std::optional<async::CancellationToken>& interrupt) {
  if (stop.is_cancelled()) return Waited{Waited::Kind::Stop, std::nullopt};
  if (interrupt && interrupt->is_cancelled()) return Waited{Waited::Kind::Interrupt, std::nullopt};
  if (auto ready = stream->receiver().try_receive()) return Waited{Waited::Kind::Entry, std::move(*ready)};
  return std::nullopt;
}

// Races the stop token, the interrupt token and the next entry under the liveness window; when several
// are ready the stop token wins, then the interrupt, then an entry that arrived.
asio::awaitable<Waited> wait_item(router::ChatStream* stream, const async::CancellationToken& stop,
                                  const std::optional<async::CancellationToken>& interrupt, std::shared_ptr<Clock> clock,
                                  std::chrono::nanoseconds window) {
  if (auto now = ready_now(stream, stop, interrupt)) co_return std::move(*now);
  std::optional<std::optional<router::ChatStreamEntry>> got;
  std::vector<asio::awaitable<void>> ops;
  ops.push_back(wait::token_fired(stop));
  if (interrupt) ops.push_back(wait::token_fired(*interrupt));
  const std::size_t entry_op = ops.size();
  ops.push_back(wait::next_entry(stream, &got));
  const auto now = clock->now_steady();
  const auto room = Clock::steady_time::max() - now;
  const bool limited = window > std::chrono::nanoseconds::zero() &&
                       std::chrono::duration_cast<std::chrono::nanoseconds>(room) > window;
  if (limited) ops.push_back(wait::clock_reached(clock, now + std::chrono::duration_cast<Clock::steady_time::duration>(window)));
  auto race = async::first_of(std::move(ops));
  const std::size_t first = co_await std::move(race);
  if (stop.is_cancelled()) co_return Waited{Waited::Kind::Stop, std::nullopt};
  if (interrupt && interrupt->is_cancelled()) co_return Waited{Waited::Kind::Interrupt, std::nullopt};
  if (first == entry_op && got) {
    if (!*got) co_return Waited{Waited::Kind::End, std::nullopt};
    co_return Waited{Waited::Kind::Entry, std::move(**got)};
  }
  // The deadline won, but an entry that came in the same moment is not dropped.
  if (got && *got) co_return Waited{Waited::Kind::Entry, std::move(**got)};
  co_return Waited{Waited::Kind::TimedOut, std::nullopt};
}

std::string window_reason(std::chrono::nanoseconds window) {
  return "no model output within the " +
         std::to_string(std::chrono::duration_cast<std::chrono::seconds>(window).count()) + "s liveness window";
}

// The end of the stream: the last flushes, reasoning details, usage, answer and finish judgement.
asio::awaitable<Result> finish_call(Call* call, const router::ChatRequest* request) {
  Session* session = call->session;
  auto thinking = flush_thinking(call);
  if (auto r = co_await std::move(thinking); !r) co_return std::unexpected(std::move(r.error()));
  if (call->text_pending) {
    call->text_pending = false;
    auto text = flush(call, BlockKind::Text, call->calls.empty());
    auto again = co_await std::move(text);
    if (!again) co_return std::unexpected(std::move(again.error()));
    if (call->calls.empty() && *again) co_return StreamOutcome{StreamOutcome::Continue{}};
  }
  if (call->reasoning_details) {
    auto op = session->append_event(
        events::EventPayload{events::payload::AssistantReasoningDetails{std::move(*call->reasoning_details)}});
    if (auto r = co_await std::move(op); !r) co_return std::unexpected(std::move(r.error()));
  }

  std::uint32_t tokens = 0;
  if (call->reported_usage) {
    tokens = *call->reported_usage;
  } else {
    std::uint64_t estimate = frame::estimate_tokens(request->messages);
    for (const auto& block : call->reply.blocks) estimate += (block.text.size() + 3) / 4;
    tokens = std::max(session->used_tokens, saturating_sum(estimate, 0));
  }
  session->used_tokens = tokens;
  const bool withheld = session->usage_deferred && (session->compaction_requested || session->handoff_countdown);
  if (!withheld) {
    auto op = session->append_event(events::EventPayload{events::payload::SessionContextUsageUpdated{tokens}});
    if (auto r = co_await std::move(op); !r) co_return std::unexpected(std::move(r.error()));
    if (session->model_port) session->model_port->report_context_usage(tokens, session->context_window());
    if (session->usage_deferred) {
      session->usage_deferred = false;
      if (session->model_port) session->model_port->set_compaction_state(router::compaction::kNormal);
    }
  }

  std::optional<std::string> answer;
  if (call->calls.empty()) {
    std::string text = concat_blocks_of_kind(call->reply, BlockKind::Text);
    if (!blank(text)) answer = std::move(text);
  }
  const auto f = call->finish;
  std::string_view failure;
  if (!call->calls.empty()) {
    if (!f || *f == events::FinishReason::Error) failure = kFailedGeneration;
  } else if (f && *f == events::FinishReason::ToolCalls) {
    failure = kUnstreamedToolCalls;
  } else if (!f || *f == events::FinishReason::Error) {
    failure = kFailedGeneration;
  }
  if (failure.empty()) {
    if (!call->calls.empty()) co_return StreamOutcome{StreamOutcome::ToolCalls{std::move(call->calls)}};
    co_return StreamOutcome{StreamOutcome::Reply{std::move(answer)}};
  }
  StreamFailure why;
  why.message = std::string(failure);
  why.transient = true;
  auto op = interrupted(call, std::string(failure), StreamOutcome{StreamOutcome::Failed{why}});
  co_return co_await std::move(op);
}

}  // namespace

StreamFailure classify_failure(const router::RouterError& error) {
  StreamFailure f;
  f.message = model_call_failed_text(error);
  f.context_overflow = error.is_context_overflow();
  switch (error.kind()) {
    case Kind::Network:
    case Kind::StreamEndedWithoutTerminator:
    case Kind::UpstreamUnavailable:
    case Kind::GenerationFailed:
    case Kind::InvalidToolCallArgs:
      f.transient = true;
      break;
    case Kind::Overloaded:
      f.transient = true;
      f.throttled = true;
      break;
    case Kind::Auth:
      f.plan_provider = plan_named(error.get_if<router::RouterError::Auth>()->kind);
      f.kind = f.plan_provider ? events::TurnFailureKind::PlanAuth : events::TurnFailureKind::Auth;
      break;
    case Kind::RateLimited:
      f.throttled = true;
      f.plan_provider = plan_named(error.get_if<router::RouterError::RateLimited>()->kind);
      f.kind = f.plan_provider ? events::TurnFailureKind::PlanRateLimited : events::TurnFailureKind::RateLimited;
      break;
    case Kind::InsufficientCredits:
      f.kind = events::TurnFailureKind::OutOfCredits;
      break;
    case Kind::BadRequest:
    case Kind::ParseError:
    case Kind::ConfigError:
    case Kind::QueueExhausted:
    case Kind::EventLog:
      break;
  }
  return f;
}

bool opening_retryable(const router::RouterError& error) {
  switch (error.kind()) {
    case Kind::Network:
    case Kind::StreamEndedWithoutTerminator:
    case Kind::UpstreamUnavailable:
    case Kind::GenerationFailed:
    case Kind::Overloaded:
    case Kind::RateLimited:
    case Kind::InvalidToolCallArgs:
    case Kind::QueueExhausted:
      return true;
    default:
      return false;
  }
}

std::shared_ptr<Clock> session_clock(const Session& session) {
  // The sleeps take a mutable handle; they only read the clock.
  if (session.clock) return std::const_pointer_cast<Clock>(session.clock);
  return Clock::system();
}

asio::awaitable<bool> sleep_or_cancel(std::shared_ptr<Clock> clock, std::chrono::nanoseconds delay,
                                      async::CancellationToken stop) {
  if (stop.is_cancelled()) co_return false;
  std::vector<asio::awaitable<void>> ops;
  ops.push_back(wait::token_fired(stop));
  const auto at = clock->now_steady() + std::chrono::duration_cast<Clock::steady_time::duration>(delay);
  ops.push_back(wait::clock_reached(std::move(clock), at));
  auto race = async::first_of(std::move(ops));
  (void)co_await std::move(race);
  co_return !stop.is_cancelled();
}

asio::awaitable<Result> stream_model_turn(router::ChatRequest request, Session* session, async::CancellationToken stop,
                                          SessionIngress* ingress, std::optional<async::CancellationToken> interrupt,
                                          StreamAllowances allowances) {
  auto clock = session_clock(*session);
  const auto handoff = session->active_binding();
  std::uint32_t attempt = 0;
  std::optional<router::ChatStream> stream;
  for (;;) {
    router::ChatRequest copy = request;
    auto open = handoff ? session->model_port->stream_turn_with(std::move(copy), *handoff)
                        : session->model_port->stream_turn(std::move(copy));
    auto opened = co_await std::move(open);
    if (opened) {
      stream.emplace(std::move(*opened));
      break;
    }
    const auto& error = opened.error();
    if (!opening_retryable(error) || stream_backoff::reset_beyond_budget(error, *clock) || attempt > 4)
      co_return StreamOutcome{StreamOutcome::Failed{classify_failure(error)}};
    ++attempt;
    auto wait = sleep_or_cancel(clock, stream_backoff::retry_delay(error, attempt, *clock), stop);
    if (!co_await std::move(wait)) co_return StreamOutcome{StreamOutcome::Cancelled{}};
  }

  Call call{session, allowances};
  const auto window = session->liveness_window;
  for (;;) {
    if (ingress) {
      auto redirects = ingress->take_mid_turn_inputs();
      if (!redirects.empty()) {
        auto partial = record_partial_reply(session, &call.reply, &call.cursor);
        if (auto r = co_await std::move(partial); !r) co_return std::unexpected(std::move(r.error()));
        auto record = record_redirects(session, std::move(redirects));
        if (auto r = co_await std::move(record); !r) co_return std::unexpected(std::move(r.error()));
        co_return StreamOutcome{StreamOutcome::Continue{}};
      }
    }
    std::optional<Waited> now = ready_now(&*stream, stop, interrupt);
    if (!now) {
      auto wait = wait_item(&*stream, stop, interrupt, clock, window);
      now.emplace(co_await std::move(wait));
    }
    Waited waited = std::move(*now);
    switch (waited.kind) {
      case Waited::Kind::Stop: {
        auto op = interrupted(&call, std::string(kCancelledMidStream), StreamOutcome{StreamOutcome::Cancelled{}});
        co_return co_await std::move(op);
      }
      case Waited::Kind::Interrupt: {
        auto op = record_operator_stop(session, call.unrecorded());
        if (auto r = co_await std::move(op); !r) co_return std::unexpected(std::move(r.error()));
        co_return StreamOutcome{StreamOutcome::Stopped{}};
      }
      case Waited::Kind::TimedOut: {
        auto op = interrupted(&call, window_reason(window), StreamOutcome{StreamOutcome::TimedOut{}});
        co_return co_await std::move(op);
      }
      case Waited::Kind::End: {
        auto op = finish_call(&call, &request);
        co_return co_await std::move(op);
      }
      case Waited::Kind::Entry:
        break;
    }
    if (!*waited.entry) {
      StreamFailure failure = classify_failure(waited.entry->error());
      const bool retried = failure.context_overflow ? allowances.overflow > 0 : (failure.transient && allowances.transient > 0);
      if (call.reply.all_blank() && retried) co_return StreamOutcome{StreamOutcome::Failed{std::move(failure)}};
      std::string reason = failure.message;
      auto op = interrupted(&call, std::move(reason), StreamOutcome{StreamOutcome::Failed{std::move(failure)}});
      co_return co_await std::move(op);
    }
    auto& item = (*waited.entry)->v;

    bool delta = false;
    if (auto* t = std::get_if<router::StreamItem::Thinking>(&item)) {
      if (blank(t->text) && (call.reply.blocks.empty() || call.reply.blocks.back().kind != BlockKind::Thinking)) continue;
      if (session->observer) session->observer->thinking_delta(t->text, t->headline);
      call.reply.push_text(BlockKind::Thinking, t->text, t->headline);
      call.thinking_pending = true;
      delta = true;
    } else if (auto* x = std::get_if<router::StreamItem::Text>(&item)) {
      if (blank(x->text) && (call.reply.blocks.empty() || call.reply.blocks.back().kind != BlockKind::Text)) continue;
      auto flushed = flush_thinking(&call);
      if (auto r = co_await std::move(flushed); !r) co_return std::unexpected(std::move(r.error()));
      if (session->observer) session->observer->text_delta(x->text);
      call.reply.push_text(BlockKind::Text, x->text, false);
      call.text_pending = true;
      delta = true;
    } else if (std::holds_alternative<router::StreamItem::ToolCallStarted>(item) ||
               std::holds_alternative<router::StreamItem::ToolCall>(item)) {
      auto thinking = flush_thinking(&call);
      if (auto r = co_await std::move(thinking); !r) co_return std::unexpected(std::move(r.error()));
      auto text = flush_text(&call);
      if (auto r = co_await std::move(text); !r) co_return std::unexpected(std::move(r.error()));
      if (auto* c = std::get_if<router::StreamItem::ToolCall>(&item))
        call.calls.push_back(router::ToolCall{std::move(c->call_id), std::move(c->tool_name), std::move(c->args)});
    } else if (auto* d = std::get_if<router::StreamItem::ReasoningDetails>(&item)) {
      call.reasoning_details = std::move(d->details);
    } else if (auto* u = std::get_if<router::StreamItem::Usage>(&item)) {
      if (u->prompt_tokens != 0) call.reported_usage = saturating_sum(u->prompt_tokens, u->completion_tokens);
    } else if (auto* f = std::get_if<router::StreamItem::Finish>(&item)) {
      call.finish = f->reason;
    }
    if (delta && session->observer) {
      if (auto nudge = session->observer->take_nudge()) {
        auto op = deliver_observer_nudge(session, session->observer.get(), std::move(*nudge), &call.reply, &call.cursor);
        if (auto r = co_await std::move(op); !r) co_return std::unexpected(std::move(r.error()));
        co_return StreamOutcome{StreamOutcome::Continue{}};
      }
    }
  }
}

}  // namespace corvane::core::run
