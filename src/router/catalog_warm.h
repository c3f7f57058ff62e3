#pragma once
// The catalog warm-up: fetches, in the background, the catalog that knows a binding's context window
// (OpenRouter: the model's endpoint list; a plan: the plan's model list) into the shared caches, so that
// the next lookup hits. It hands nothing back; its only traces are the caches and, on failure, one warn
// record. One runs per model at a time: it holds the model's warm lock from start to end.
#include <asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <string>

#include "base/async/semaphore.h"
#include "router/router_hooks.h"
#include "settings/endpoint_kind.h"
#include "settings/plans/plan_provider.h"
#include "settings/secret_string.h"

namespace corvane::settings {
class CatalogCache;
class PlanCatalogs;
template <class V>
class FreshCache;
using AliasCache = FreshCache<std::string>;
}  // namespace corvane::settings

namespace corvane::router {

inline constexpr std::string_view kWarmLogTarget = "corvane_router::router";

// The caches a warm-up fills and a lookup reads.
struct CatalogCaches {
  std::shared_ptr<settings::CatalogCache> endpoints;
  std::shared_ptr<settings::AliasCache> aliases;
  std::shared_ptr<settings::PlanCatalogs> plans;
};

// "this router has no <plan>-plan credential source, so a plan-bound call cannot be made".
std::string missing_plan_source_text(settings::PlanProviderId plan);

// Fetches the catalog that answers a binding of `kind` to `model` through the caches' listing
// operations. The failure is one line: the listing's error text, the token source's error text, or the
// missing-source text for a plan kind without a source. An empty endpoint list is a success.
asio::awaitable<std::expected<void, std::string>> warm_catalog(settings::EndpointKind kind, std::string model,
                                                               std::shared_ptr<const settings::SecretString> api_key,
                                                               std::shared_ptr<PlanTokenSource> source,
                                                               CatalogCaches caches);

// The detached task: warm_catalog, then on failure the warn record "catalog warm failed" (endpoint,
// model, error), then the warm lock `guard` goes back. The guard also goes back when the task is
// destroyed unfinished.
asio::awaitable<void> catalog_warm_task(async::SemaphorePermit guard, settings::EndpointKind kind, std::string model,
                                        std::shared_ptr<const settings::SecretString> api_key,
                                        std::shared_ptr<PlanTokenSource> source, CatalogCaches caches);

}  // namespace corvane::router
