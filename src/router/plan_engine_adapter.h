#pragma once
// A plan engine seen by the router: its token source (the refresh behind every plan call) and its usage
// observer (rate-limit snapshots and prepaid balances). The start-up registers one pair per plan.
#include <asio/awaitable.hpp>

#include <memory>

#include "router/router_error.h"
#include "router/router_hooks.h"
#include "settings/plans/plan_auth_error.h"

namespace corvane::settings {
class PlanEngine;
enum class EndpointKind : std::uint8_t;
}  // namespace corvane::settings

namespace corvane::router {

namespace plan {
// A transient plan failure becomes the router's transient failure (Network) with the error's text;
// any other its plan authentication failure (Auth) naming the plan's endpoint kind.
RouterError token_source_error(const settings::PlanAuthError& error, settings::EndpointKind kind);
}  // namespace plan

// `current` hands out the plan's access, refreshing when due; `refresh` forces a new token after the
// plan refused one.
class EnginePlanTokenSource final : public PlanTokenSource {
 public:
  explicit EnginePlanTokenSource(std::shared_ptr<settings::PlanEngine> engine) : engine_(std::move(engine)) {}
  asio::awaitable<std::expected<PlanCredentials, RouterError>> current() override;
  asio::awaitable<std::expected<PlanCredentials, RouterError>> refresh() override;

 private:
  std::shared_ptr<settings::PlanEngine> engine_;
};

class EnginePlanUsageObserver final : public PlanUsageObserver {
 public:
  explicit EnginePlanUsageObserver(std::shared_ptr<settings::PlanEngine> engine) : engine_(std::move(engine)) {}
  void observe_rate_limits(RateLimitSnapshot&& snapshot) override;
  std::optional<std::uint64_t> observe_balance(std::optional<std::uint64_t> reading_micros) override;

 private:
  std::shared_ptr<settings::PlanEngine> engine_;
};

}  // namespace corvane::router
