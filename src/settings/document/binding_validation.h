#pragma once
// Checking role bindings against what their upstreams offer before they are stored: an OpenRouter
// binding must name an endpoint of its model that takes tools and reasoning, a plan binding a model the
// connected plan serves with a known context window, and a requested effort one the model accepts.
// The check yields, per role, what the router needs at run time.
#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "settings/document/model_binding.h"
#include "settings/openrouter/catalog_endpoint.h"
#include "settings/openrouter/endpoints_error.h"
#include "settings/openrouter/openrouter_models.h"
#include "settings/plans/plan_auth_error.h"
#include "settings/plans/plan_catalog.h"
#include "settings/plans/plan_provider.h"

namespace corvane::settings {

// The machine-readable class of a refused binding; names as json_name gives them.
enum class BindingCode : std::uint8_t {
  CatalogUnauthorized,
  CatalogFetchFailed,
  UpstreamNotFound,
  BindingRule,
  PlanNotConnected,
  PlanModelNotFound,
};
std::string_view json_name(BindingCode code);  // "catalog_unauthorized", ...

// Why one binding is refused. Members carried per kind: model and upstream (the first three), model,
// effort and supported (EffortUnsupported), model and plan (the three plan kinds), message and code
// (CatalogFailure), message (Internal).
struct BindingError {
  enum class Kind : std::uint8_t {
    ToolsUnsupported,
    ReasoningUnsupported,
    UpstreamNotFound,
    EffortUnsupported,
    PlanModelNotServed,
    NoContextWindow,
    PlanNotConnected,
    CatalogFailure,
    Internal,
  };
  Kind kind = Kind::Internal;
  std::string model;
  std::string upstream;
  std::string effort;
  std::vector<std::string> supported;
  PlanProviderId plan = PlanProviderId::ChatGpt;
  std::string message;
  BindingCode code = BindingCode::BindingRule;

  static BindingError internal(std::string message);
  // The text shown to the user (the plan by its display name).
  std::string fmt() const;
};

// What a validation hands back for the first binding that fails.
struct BindingFailure {
  std::string role;  // the role's on-disk name
  std::string message;
  BindingCode code = BindingCode::BindingRule;
  std::optional<PlanProviderId> plan;
  bool operator==(const BindingFailure&) const = default;
};

// What the router needs for one role. JSON {"upstream", "context_length", "effort"}.
struct ValidatedBinding {
  ModelRole role = ModelRole::Oru;
  std::string upstream;  // the endpoint's tag as the catalog writes it, or the plan's id
  std::uint64_t context_length = 0;
  std::optional<std::string> effort;  // as the catalog writes it
  bool operator==(const ValidatedBinding&) const = default;
};

using RoleBinding = std::pair<ModelRole, ModelBinding>;
using EndpointListMap = std::map<std::string, EndpointList>;  // by model slug
using PlanCatalogMap = std::map<PlanProviderId, PlanCatalog>;

namespace binding_validation {

inline constexpr std::size_t kMaxConcurrentFetches = 8;

// The single rules, shared with the one-binding check.
// The first endpoint whose tag equals `upstream` ignoring ASCII case; its tag and window.
std::expected<std::pair<std::string, std::uint64_t>, BindingError> check_openrouter_upstream(
    const ModelBinding& binding, const EndpointList& endpoints);
// The model's window and effort, from the first catalog entry whose id equals the model exactly.
std::expected<std::pair<std::uint64_t, std::optional<std::string>>, BindingError> check_plan_binding(
    const ModelBinding& binding, PlanProviderId plan, const PlanCatalog& catalog);
// The model's effort entry equal to `effort` ignoring ASCII case, "none" entries never matching.
std::expected<std::string, BindingError> check_effort(std::string_view model, std::string_view effort,
                                                      const std::vector<std::string>& efforts);
// The OpenRouter catalog entry of `model` (exact id).
std::expected<const CatalogModel*, BindingError> effort_for_model(std::string_view model, const ModelList& catalog);

BindingFailure wrap_binding_error(std::string_view role, const BindingError& error);
// With the catalog's operator sentence; unauthorized for an Http status 401 or 403.
BindingFailure catalog_failure(std::string_view role, const EndpointsError& error);
// With the plan error's text; unauthorized for a Rejected 401 or 403 or an expired sign-in.
BindingFailure plan_catalog_failure(std::string_view role, PlanProviderId plan, const PlanAuthError& error);

// The per-binding checks over fetched catalogs, in input order: every binding's result, or the failure
// of the first that fails.
std::expected<std::vector<ValidatedBinding>, BindingFailure> validate_bindings(
    const std::vector<RoleBinding>& bindings, const EndpointListMap& endpoint_lists,
    const std::optional<ModelList>& models_catalog, const PlanCatalogMap& plan_catalogs);

// Where the fetch phases get their catalogs. default_sources() uses the OpenRouter and plan catalogs
// of the process.
struct Sources {
  std::function<asio::awaitable<std::expected<EndpointList, EndpointsError>>(std::string slug)> endpoints;
  std::function<asio::awaitable<std::expected<ModelList, EndpointsError>>()> models;
  std::function<bool(PlanProviderId)> plan_connected;
  std::function<asio::awaitable<std::expected<PlanCatalog, PlanAuthError>>(PlanProviderId)> plan_catalog;
};
// `api_base` and `key` are OpenRouter's; `plan_context` gives a connected plan's request context.
Sources default_sources(std::string api_base, std::string key,
                        std::function<std::optional<PlanRequestContext>(PlanProviderId)> plan_context);

// The distinct OpenRouter model slugs, in byte order, at most 8 fetched at once and taken in slug order;
// the first failure (logged, then converted for the slug's first role) ends the phase.
asio::awaitable<std::expected<EndpointListMap, BindingFailure>> fetch_endpoint_lists(
    std::vector<RoleBinding> bindings, Sources sources);
// Every plan named must be connected (the first that is not, in plan order, fails with PlanNotConnected
// before anything is fetched); then their catalogs, at most 8 at once, the first failure in plan order
// ending the phase.
asio::awaitable<std::expected<PlanCatalogMap, BindingFailure>> fetch_plan_catalogs(std::vector<RoleBinding> bindings,
                                                                                  Sources sources);
// The whole check: endpoint lists, the models catalog when an OpenRouter binding sets an effort, plan
// connections and catalogs, then validate_bindings.
asio::awaitable<std::expected<std::vector<ValidatedBinding>, BindingFailure>> validate_all(
    std::vector<RoleBinding> bindings, Sources sources);

}  // namespace binding_validation
}  // namespace corvane::settings
