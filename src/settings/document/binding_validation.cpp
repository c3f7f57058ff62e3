#include "settings/document/binding_validation.h"

#include <fmt/format.h>

#include "base/try.h"
#include "settings/endpoint_kind.h"

namespace corvane::settings {

namespace {
bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += sep;
    out += items[i];
  }
  return out;
}
}  // namespace

std::string_view json_name(BindingCode code) {
  switch (code) {
    case BindingCode::CatalogUnauthorized: return "catalog_unauthorized";
    case BindingCode::CatalogFetchFailed: return "catalog_fetch_failed";
    case BindingCode::UpstreamNotFound: return "upstream_not_found";
    case BindingCode::BindingRule: return "binding_rule";
    case BindingCode::PlanNotConnected: return "plan_not_connected";
    case BindingCode::PlanModelNotFound: return "plan_model_not_found";
  }
  return "binding_rule";
}

BindingError BindingError::internal(std::string message) {
  BindingError e;
  e.kind = Kind::Internal;
  e.message = std::move(message);
  return e;
}

std::string BindingError::fmt() const {
  const std::string_view plan_name = plan_text(plan);
  switch (kind) {
    case Kind::ToolsUnsupported:
      return fmt::format("upstream {} does not support tools for model {}", upstream, model);
    case Kind::ReasoningUnsupported:
      return fmt::format(
          "upstream {} does not support reasoning for model {} (the corvane runs reasoning on every agent turn "
          "\u2014 pick a reasoning-capable provider)",
          upstream, model);
    case Kind::UpstreamNotFound:
      return fmt::format("upstream {} not found for model {}", upstream, model);
    case Kind::EffortUnsupported: {
      std::string out = "model " + model + " does not support reasoning effort \"" + effort + "\"";
      if (!supported.empty()) {
        out += " (supported: " + join(supported, ", ") + ")";
      } else {
        out += " (this model has no selectable reasoning efforts \u2014 use the model default)";
      }
      return out;
    }
    case Kind::PlanModelNotServed:
      return fmt::format(
          "model {} is not served by the connected {} plan (providers retire models from it \u2014 pick another in "
          "Settings)",
          model, plan_name);
    case Kind::NoContextWindow:
      return fmt::format(
          "model {} cannot be bound: {}'s catalog reports no context window for it, and an agent needs one to know "
          "when to compact",
          model, plan_name);
    case Kind::PlanNotConnected:
      return fmt::format("connect a {} account in Settings before binding {} to a role", plan_name, model);
    case Kind::CatalogFailure:
    case Kind::Internal:
      return message;
  }
  return message;
}

namespace binding_validation {

std::expected<std::pair<std::string, std::uint64_t>, BindingError> check_openrouter_upstream(
    const ModelBinding& binding, const EndpointList& endpoints) {
  for (const auto& e : endpoints) {
    if (!ascii_iequal(e.tag, binding.upstream)) continue;
    BindingError err;
    err.model = binding.model;
    err.upstream = e.tag;
    if (!e.supports_tools) {
      err.kind = BindingError::Kind::ToolsUnsupported;
      return std::unexpected(std::move(err));
    }
    if (!e.supports_reasoning) {
      err.kind = BindingError::Kind::ReasoningUnsupported;
      return std::unexpected(std::move(err));
    }
    return std::pair{e.tag, e.context_length};
  }
  BindingError err;
  err.kind = BindingError::Kind::UpstreamNotFound;
  err.model = binding.model;
  err.upstream = binding.upstream;
  return std::unexpected(std::move(err));
}

std::expected<std::string, BindingError> check_effort(std::string_view model, std::string_view effort,
                                                      const std::vector<std::string>& efforts) {
  std::vector<std::string> selectable;
  for (const auto& e : efforts) {
    if (ascii_iequal(e, "none")) continue;
    if (ascii_iequal(e, effort)) return e;
    selectable.push_back(e);
  }
  BindingError err;
  err.kind = BindingError::Kind::EffortUnsupported;
  err.model = std::string(model);
  err.effort = std::string(effort);
  err.supported = std::move(selectable);
  return std::unexpected(std::move(err));
}

std::expected<std::pair<std::uint64_t, std::optional<std::string>>, BindingError> check_plan_binding(
    const ModelBinding& binding, PlanProviderId plan, const PlanCatalog& catalog) {
  for (const auto& m : catalog.models) {
    if (m.id != binding.model) continue;
    if (!m.context_length) {
      BindingError err;
      err.kind = BindingError::Kind::NoContextWindow;
      err.model = binding.model;
      err.plan = plan;
      return std::unexpected(std::move(err));
    }
    std::optional<std::string> effort;
    if (binding.effort) {
      effort = TRY(check_effort(binding.model, *binding.effort, m.reasoning_efforts));
    }
    return std::pair{*m.context_length, std::move(effort)};
  }
  BindingError err;
  err.kind = BindingError::Kind::PlanModelNotServed;
  err.model = binding.model;
  err.plan = plan;
  return std::unexpected(std::move(err));
}

std::expected<const CatalogModel*, BindingError> effort_for_model(std::string_view model, const ModelList& catalog) {
  for (const auto& m : catalog) {
    if (m.id == model) return &m;
  }
  return std::unexpected(BindingError::internal(
      fmt::format("model {} was not found in the OpenRouter models catalog while validating its reasoning effort "
                  "\u2014 retry in a moment",
                  model)));
}

BindingFailure wrap_binding_error(std::string_view role, const BindingError& error) {
  BindingFailure f{std::string(role), error.fmt(), BindingCode::BindingRule, std::nullopt};
  switch (error.kind) {
    case BindingError::Kind::UpstreamNotFound: f.code = BindingCode::UpstreamNotFound; break;
    case BindingError::Kind::PlanModelNotServed:
      f.code = BindingCode::PlanModelNotFound;
      f.plan = error.plan;
      break;
    case BindingError::Kind::PlanNotConnected:
      f.code = BindingCode::PlanNotConnected;
      f.plan = error.plan;
      break;
    case BindingError::Kind::NoContextWindow: f.plan = error.plan; break;
    case BindingError::Kind::CatalogFailure: f.code = error.code; break;
    default: break;
  }
  return f;
}

BindingFailure catalog_failure(std::string_view role, const EndpointsError& error) {
  const bool unauthorized = error.kind == EndpointsError::Kind::Http && (error.status == 401 || error.status == 403);
  return {std::string(role), operator_error::catalog_message(error),
          unauthorized ? BindingCode::CatalogUnauthorized : BindingCode::CatalogFetchFailed, std::nullopt};
}

BindingFailure plan_catalog_failure(std::string_view role, PlanProviderId plan, const PlanAuthError& error) {
  const bool unauthorized = error.kind == PlanAuthError::Kind::Expired ||
                            (error.kind == PlanAuthError::Kind::Rejected && (error.status == 401 || error.status == 403));
  return {std::string(role), error.message(),
          unauthorized ? BindingCode::CatalogUnauthorized : BindingCode::CatalogFetchFailed, plan};
}

namespace {

std::expected<ValidatedBinding, BindingError> check_one(const RoleBinding& pair, const EndpointListMap& endpoint_lists,
                                                        const std::optional<ModelList>& models_catalog,
                                                        const PlanCatalogMap& plan_catalogs) {
  const auto& [role, binding] = pair;
  if (auto plan = plan_of(binding.kind)) {
    auto catalog = plan_catalogs.find(*plan);
    if (catalog == plan_catalogs.end()) {
      return std::unexpected(BindingError::internal(
          fmt::format("internal: no {} plan catalog fetched while validating {}", plan_text(*plan), binding.model)));
    }
    auto checked = TRY(check_plan_binding(binding, *plan, catalog->second));
    return ValidatedBinding{role, std::string(plan_upstream(*plan)), checked.first, std::move(checked.second)};
  }
  auto endpoints = endpoint_lists.find(binding.model);
  if (endpoints == endpoint_lists.end()) {
    return std::unexpected(BindingError::internal(fmt::format("internal: no catalog fetched for model {}", binding.model)));
  }
  auto upstream = TRY(check_openrouter_upstream(binding, endpoints->second));
  ValidatedBinding out{role, std::move(upstream.first), upstream.second, std::nullopt};
  if (!binding.effort) return out;
  if (!models_catalog) {
    return std::unexpected(BindingError::internal(
        fmt::format("internal: no models catalog fetched while validating the effort for {}", binding.model)));
  }
  auto model = TRY(effort_for_model(binding.model, *models_catalog));
  out.effort = TRY(check_effort(binding.model, *binding.effort, model->reasoning_efforts));
  return out;
}

}  // namespace

std::expected<std::vector<ValidatedBinding>, BindingFailure> validate_bindings(
    const std::vector<RoleBinding>& bindings, const EndpointListMap& endpoint_lists,
    const std::optional<ModelList>& models_catalog, const PlanCatalogMap& plan_catalogs) {
  std::vector<ValidatedBinding> out;
  out.reserve(bindings.size());
  for (const auto& pair : bindings) {
    auto checked = check_one(pair, endpoint_lists, models_catalog, plan_catalogs);
    if (!checked) return std::unexpected(wrap_binding_error(role_name(pair.first), checked.error()));
    out.push_back(std::move(*checked));
  }
  return out;
}

}  // namespace binding_validation
}  // namespace corvane::settings
