#include "router/catalog_warm.h"

#include <utility>

#include "base/log/log.h"
#include "settings/openrouter/alias.h"
#include "settings/openrouter/catalog_cache.h"
#include "settings/openrouter/endpoints.h"
#include "settings/plans/plan_catalog.h"

namespace corvane::router {

std::string missing_plan_source_text(settings::PlanProviderId plan) {
  std::string text = "this router has no ";
  text += settings::plan_text(plan);
  text += "-plan credential source, so a plan-bound call cannot be made";
  return text;
}

asio::awaitable<std::expected<void, std::string>> warm_catalog(settings::EndpointKind kind, std::string model,
                                                               std::shared_ptr<const settings::SecretString> api_key,
                                                               std::shared_ptr<PlanTokenSource> source,
                                                               CatalogCaches caches) {
  const auto plan = settings::plan_of(kind);
  if (!plan) {
    std::string key(api_key ? api_key->expose() : std::string_view());
    auto op = settings::endpoints::list_cached(std::move(model), std::move(key), caches.endpoints, caches.aliases);
    auto listed = co_await std::move(op);
    if (!listed) co_return std::unexpected(listed.error().message());
    co_return std::expected<void, std::string>{};
  }
  if (!source) co_return std::unexpected(missing_plan_source_text(*plan));
  auto ask = source->current();
  auto credentials = co_await std::move(ask);
  if (!credentials) co_return std::unexpected(credentials.error().message());
  settings::PlanRequestContext context{std::move(credentials->api_base),
                                       credentials->access_token.clone(),
                                       std::move(credentials->account_id)};
  credentials->access_token.wipe();
  auto op = settings::plan_catalog::get(*plan, std::move(context), caches.plans);
  auto rows = co_await std::move(op);
  if (!rows) co_return std::unexpected(rows.error().message());
  co_return std::expected<void, std::string>{};
}

asio::awaitable<void> catalog_warm_task(async::SemaphorePermit guard, settings::EndpointKind kind, std::string model,
                                        std::shared_ptr<const settings::SecretString> api_key,
                                        std::shared_ptr<PlanTokenSource> source, CatalogCaches caches) {
  auto op = warm_catalog(kind, model, std::move(api_key), std::move(source), std::move(caches));
  auto warmed = co_await std::move(op);
  if (!warmed) {
    log::warn(kWarmLogTarget, "catalog warm failed",
              {{"endpoint", settings::json_name(kind)}, {"model", model}, {"error", warmed.error()}});
  }
  guard.release();
}

}  // namespace corvane::router
