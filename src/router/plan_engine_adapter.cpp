#include "router/plan_engine_adapter.h"

#include "router/rate_limits.h"
#include "settings/endpoint_kind.h"
#include "settings/plans/plan_engine.h"
#include "settings/plans/plan_refresh.h"

namespace corvane::router {

namespace {

settings::EndpointKind endpoint_of(const settings::PlanEngine& engine) {
  return static_cast<settings::EndpointKind>(engine.provider().index() + 1);
}

asio::awaitable<std::expected<PlanCredentials, RouterError>> access(std::shared_ptr<settings::PlanEngine> engine,
                                                                    bool force) {
  auto op = settings::plan::refresh_plan_tokens(engine, force);
  auto got = co_await std::move(op);
  if (!got) co_return std::unexpected(plan::token_source_error(got.error(), endpoint_of(*engine)));
  PlanCredentials c;
  c.access_token = std::move(got->access_token);
  c.account_id = std::move(got->account_id);
  c.api_base = std::move(got->base_url);
  co_return c;
}

std::optional<settings::RateLimitObservation::Window> window_of(const std::optional<RateLimitWindow>& w) {
  if (!w) return std::nullopt;
  return settings::RateLimitObservation::Window{w->used_percent, w->window_minutes, w->reset_at};
}

}  // namespace

namespace plan {

RouterError token_source_error(const settings::PlanAuthError& error, settings::EndpointKind kind) {
  if (error.is_transient()) return RouterError::Network{error.message()};
  return RouterError::Auth{kind, error.message()};
}

}  // namespace plan

asio::awaitable<std::expected<PlanCredentials, RouterError>> EnginePlanTokenSource::current() {
  return access(engine_, false);
}

asio::awaitable<std::expected<PlanCredentials, RouterError>> EnginePlanTokenSource::refresh() {
  return access(engine_, true);
}

void EnginePlanUsageObserver::observe_rate_limits(RateLimitSnapshot&& snapshot) {
  settings::RateLimitObservation o;
  o.plan_type = std::move(snapshot.plan_type);
  using Change = settings::RateLimitObservation::LimitReachedChange;
  if (std::holds_alternative<ReachedTypeUpdate::Clear>(snapshot.reached_type.v)) {
    o.limit_reached_change = Change::Clear;
  } else if (const auto* set = std::get_if<ReachedTypeUpdate::Set>(&snapshot.reached_type.v)) {
    o.limit_reached_change = Change::Set;
    o.limit_reached_type = set->type;
  }
  for (auto& limit : snapshot.limits) {
    o.limits.push_back({std::move(limit.id), std::move(limit.name), window_of(limit.primary), window_of(limit.secondary)});
  }
  if (snapshot.credits) {
    o.credits = settings::RateLimitObservation::Credits{
        snapshot.credits->has_credits, snapshot.credits->unlimited,
        snapshot.credits->balance_micros
            ? std::optional<std::int64_t>(static_cast<std::int64_t>(
                  std::min<std::uint64_t>(*snapshot.credits->balance_micros, INT64_MAX)))
            : std::nullopt};
  }
  engine_->observe_rate_limits(o);
}

std::optional<std::uint64_t> EnginePlanUsageObserver::observe_balance(std::optional<std::uint64_t> reading_micros) {
  return engine_->observe_credit_balance(reading_micros);
}

}  // namespace corvane::router
