#pragma once
// The cost step at the end of every model call whose reply did not report its cost, and the small
// bookkeeping of a call's terminal records around it.
//
//   auto op = chat::settle_call_cost(chat::CostSettlement{kind, router.openrouter_client(), call_id, actor,
//                                                         router.writer(), router.xai_plan_handles(kind), gen_id});
//   co_await std::move(op);   // the cost is recorded, pending, or abandoned with its reason
//
// Nothing here fails its caller: every outcome is a record in the log or a log line. Records go under
// the call's actor id; the cost records' warnings use the target resolution::kLogTarget.
#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "events/writer_handle.h"
#include "router/openrouter_client.h"
#include "router/router.h"
#include "router/router_error.h"
#include "settings/endpoint_kind.h"

namespace corvane::events::payload {
struct LlmCallCompleted;
}

namespace corvane::router {
class PlanUsageObserver;
}

namespace corvane::router::chat {

// What a call hands over to have its cost settled.
struct CostSettlement {
  settings::EndpointKind upstream = settings::EndpointKind::OpenRouter;
  // Router::openrouter_client for this settlement, or the error that building it gave.
  std::expected<OpenRouterClient, RouterError> cost_env;
  std::string call_id;
  std::string actor;
  // The log that holds the call's records (the router's).
  events::WriterHandle writer;
  // Router::xai_plan_handles(upstream): both hooks of the xAI plan, for xai_plan calls only.
  std::optional<Router::XaiPlanHandles> xai_handles;
  // The generation id the reply gave (OpenRouter chat-completions only); none for a call that failed
  // before it streamed.
  std::optional<std::string> generation_id;
};

// By endpoint, in this order: xai_plan → resolve_xai_cost (the client and the generation id are not
// used, even when the client failed); a failed client → abandoned "invalid cost-resolution env: <the
// error's display text>"; otherwise resolution::begin_generation_lookup with the client.
asio::awaitable<void> settle_call_cost(CostSettlement settlement);

// The xAI plan's cost, from the fall of its prepaid balance, through `writer`:
//   no handles                   abandoned "xAI cost resolver is missing its token source or usage observer";
//   the token source fails       abandoned "xAI billing authentication failed: <error>";
//   the usage read fails         abandoned "xAI billing read failed: <plan error>" (the shared HTTP client,
//                                then plan_usage::read_xai_usage at the credentials' API base, else
//                                xai_plan::chat_base);
//   a balance reading            the observer's answer for it;
//   no reading, not metered      the observer's answer for a reading of 0;
//   no reading, metered          no answer (the observer is not asked).
// An answer d → CallCostResolved d; no answer and not metered → CallCostResolved 0; otherwise abandoned
// "xAI billing read had no prepaid balance delta or no seated baseline". A refused CallCostResolved:
// warn "failed to persist xAI CallCostResolved" (call_id, error). No Pending, no resolver, ever.
asio::awaitable<void> resolve_xai_cost(std::optional<Router::XaiPlanHandles> handles, std::string call_id,
                                       std::string actor, events::WriterHandle writer);

// A balance in dollars as micro-dollars: none when absent, NaN, infinite, below zero, or above 2^64 once
// rounded (halves away from zero); -0 is 0; exactly 2^64 is held at 2^64 − 1.
std::optional<std::uint64_t> balance_reading(std::optional<double> dollars);

// The cost fields of a completed plan call, before its llm.call.completed is appended: openrouter
// unchanged; Kimi and MiniMax (no metering) cost 0 and credits 0 whatever the stream said; ChatGPT and
// xAI: with an observer that answers `reading` with d, credits d and cost 0 when d is 0, else absent;
// without an observer or an answer, unchanged.
void settle_plan_pricing(settings::EndpointKind kind, const std::shared_ptr<PlanUsageObserver>& observer,
                         std::optional<std::uint64_t> reading, events::payload::LlmCallCompleted& usage);

// A refused terminal append of a call leaves one warn record "failed to persist terminal LLM call
// event" (context, call_id, error) under target "corvane_router"; a good one nothing.
void warn_terminal_persist_failed(const events::AppendResult& result, std::string_view context,
                                  std::string_view call_id);

// Appends LlmCallFailed {call_id, error.short_text(), error.is_retryable()} and gives the append's result.
asio::awaitable<events::AppendResult> record_call_failed(events::WriterHandle writer, std::string call_id,
                                                         std::string actor, RouterError error);

}  // namespace corvane::router::chat
