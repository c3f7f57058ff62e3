#include "router/chat_cost.h"

#include <utility>

#include "base/log/log.h"
#include "events/event_payload.h"
#include "net/http_client.h"
#include "router/generation.h"
#include "router/resolution.h"
#include "settings/plans/plan_provider.h"
#include "settings/plans/plan_usage.h"
#include "settings/plans/plan_usage_read.h"

namespace corvane::router::chat {

namespace {

constexpr std::string_view kNoDelta = "xAI billing read had no prepaid balance delta or no seated baseline";

// Kimi and MiniMax plans charge by subscription, not per call.
bool unmetered(settings::PlanProviderId plan) {
  return plan == settings::PlanProviderId::Kimi || plan == settings::PlanProviderId::MiniMax;
}

asio::awaitable<void> abandon(const events::WriterHandle& writer, std::string call_id, std::string actor,
                              std::string reason) {
  return resolution::persist_abandoned(writer, std::move(call_id), std::move(actor), std::move(reason));
}

}  // namespace

asio::awaitable<void> settle_call_cost(CostSettlement settlement) {
  if (settlement.upstream == settings::EndpointKind::XaiPlan) {
    auto op = resolve_xai_cost(std::move(settlement.xai_handles), std::move(settlement.call_id),
                               std::move(settlement.actor), std::move(settlement.writer));
    co_await std::move(op);
    co_return;
  }
  if (!settlement.cost_env) {
    std::string reason = "invalid cost-resolution env: " + settlement.cost_env.error().message();
    auto op = abandon(settlement.writer, std::move(settlement.call_id), std::move(settlement.actor), std::move(reason));
    co_await std::move(op);
    co_return;
  }
  auto op = resolution::begin_generation_lookup(std::move(*settlement.cost_env), std::move(settlement.call_id),
                                                std::move(settlement.actor), std::move(settlement.generation_id));
  co_await std::move(op);
}

asio::awaitable<void> resolve_xai_cost(std::optional<Router::XaiPlanHandles> handles, std::string call_id,
                                       std::string actor, events::WriterHandle writer) {
  std::optional<std::string> refusal;
  std::optional<settings::PlanCredits> credits;
  if (!handles || !handles->tokens || !handles->usage) {
    refusal = "xAI cost resolver is missing its token source or usage observer";
  } else {
    auto ask = handles->tokens->current();
    auto creds = co_await std::move(ask);
    if (!creds) {
      refusal = "xAI billing authentication failed: " + creds.error().message();
    } else if (auto client = net::http_client::shared(); !client) {
      refusal = "xAI billing read failed: network error reaching the plan endpoint: " + client.error().message();
    } else {
      std::string base = creds->api_base.empty() ? settings::xai_plan::chat_base() : std::move(creds->api_base);
      auto read = settings::plan_usage::read_xai_usage(*client, std::move(base), std::move(creds->access_token));
      auto usage = co_await std::move(read);
      if (!usage) refusal = "xAI billing read failed: " + usage.error().message();
      else credits = usage->credits;
    }
  }
  if (refusal) {
    auto op = abandon(writer, std::move(call_id), std::move(actor), std::move(*refusal));
    co_await std::move(op);
    co_return;
  }

  const std::optional<std::uint64_t> reading = balance_reading(credits->balance);
  std::optional<std::uint64_t> delta;
  if (reading) delta = handles->usage->observe_balance(reading);
  else if (!credits->has_credits) delta = handles->usage->observe_balance(std::uint64_t{0});
  if (!delta && credits->has_credits) {
    auto op = abandon(writer, std::move(call_id), std::move(actor), std::string(kNoDelta));
    co_await std::move(op);
    co_return;
  }
  events::EventPayload resolved{events::payload::CallCostResolved{call_id, delta.value_or(0)}};
  auto append = writer.append(std::move(resolved), std::move(actor));
  auto written = co_await std::move(append);
  if (!written)
    log::warn(resolution::kLogTarget, "failed to persist xAI CallCostResolved",
              {{"call_id", call_id}, {"error", written.error().message()}});
}

std::optional<std::uint64_t> balance_reading(std::optional<double> dollars) {
  return settings::plan_usage::credit_micros(dollars);
}

void settle_plan_pricing(settings::EndpointKind kind, const std::shared_ptr<PlanUsageObserver>& observer,
                         std::optional<std::uint64_t> reading, events::payload::LlmCallCompleted& usage) {
  const auto plan = settings::plan_of(kind);
  if (!plan) return;
  if (unmetered(*plan)) {
    usage.cost_usd_micros = 0;
    usage.plan_credits_micros = 0;
    return;
  }
  if (!observer) return;
  const auto delta = observer->observe_balance(reading);
  if (!delta) return;
  usage.plan_credits_micros = *delta;
  usage.cost_usd_micros = *delta == 0 ? std::optional<std::uint64_t>(0) : std::nullopt;
}

void warn_terminal_persist_failed(const events::AppendResult& result, std::string_view context,
                                  std::string_view call_id) {
  if (result) return;
  log::warn("corvane_router", "failed to persist terminal LLM call event",
            {{"context", context}, {"call_id", call_id}, {"error", result.error().message()}});
}

asio::awaitable<events::AppendResult> record_call_failed(events::WriterHandle writer, std::string call_id,
                                                         std::string actor, RouterError error) {
  events::EventPayload failed{events::payload::LlmCallFailed{call_id, error.short_text(), error.is_retryable()}};
  auto append = writer.append(std::move(failed), std::move(actor));
  auto written = co_await std::move(append);
  co_return written;
}

}  // namespace corvane::router::chat
