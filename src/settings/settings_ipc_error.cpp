#include "settings/settings_ipc_error.h"

#include <nlohmann/json.hpp>

#include "base/json/enums.h"
#include "settings/document/settings_error.h"
#include "settings/keyring.h"
#include "settings/models.h"
#include "settings/plans/plan_auth_error.h"

namespace corvane::settings {

namespace {

constexpr std::string_view kCodeNames[] = {"validation", "keychain",    "normalize", "catalog",
                                           "persistence", "internal", "cancelled"};
constexpr json::EnumDesc kCode{"SettingsIpcCode", kCodeNames};
constexpr std::string_view kBindingCodeNames[] = {"catalog_unauthorized", "catalog_fetch_failed", "upstream_not_found",
                                                  "binding_rule",         "plan_not_connected",   "plan_model_not_found"};
constexpr json::EnumDesc kBindingCode{"BindingCode", kBindingCodeNames};

}  // namespace

const json::EnumDesc& json_enum(SettingsIpcCode) { return kCode; }
const json::EnumDesc& json_enum(BindingCode) { return kBindingCode; }

SettingsIpcError SettingsIpcError::from_store_error(const SettingsError& e) {
  return SettingsIpcError{SettingsIpcCode::Persistence, e.message(), std::nullopt, std::nullopt, std::nullopt};
}

SettingsIpcError SettingsIpcError::from_binding_normalize(std::string_view role, const models::ModelSlugError& e) {
  return SettingsIpcError{SettingsIpcCode::Normalize, e.message(), std::string(role), std::nullopt, std::nullopt};
}

SettingsIpcError SettingsIpcError::from_keyring(const KeyringError& e) {
  return SettingsIpcError{SettingsIpcCode::Keychain, e.message(), std::nullopt, std::nullopt, std::nullopt};
}

SettingsIpcError SettingsIpcError::from_plan_error(const PlanAuthError& e, PlanProviderKind provider) {
  SettingsIpcCode code = SettingsIpcCode::Validation;
  switch (e.kind) {
    case PlanAuthError::Kind::Network:
    case PlanAuthError::Kind::Rejected:
    case PlanAuthError::Kind::ListenFailed:
      code = SettingsIpcCode::Catalog;
      break;
    case PlanAuthError::Kind::KeychainUnavailable:
    case PlanAuthError::Kind::CredentialsTooLarge:
      code = SettingsIpcCode::Keychain;
      break;
    default:
      break;
  }
  return SettingsIpcError{code, e.message(), std::nullopt, std::nullopt, provider};
}

SettingsIpcError SettingsIpcError::validation(std::string message) {
  return SettingsIpcError{SettingsIpcCode::Validation, std::move(message), std::nullopt, std::nullopt, std::nullopt};
}

void SettingsIpcError::to_value(nlohmann::json& out) const {
  out = nlohmann::json::object();
  out["code"] = std::string(kCodeNames[static_cast<std::size_t>(code)]);
  out["message"] = message;
  if (role) out["role"] = *role;
  if (binding_code) out["bindingCode"] = std::string(kBindingCodeNames[static_cast<std::size_t>(*binding_code)]);
  if (provider) out["provider"] = std::string(json_name(*provider));
}

}  // namespace corvane::settings
