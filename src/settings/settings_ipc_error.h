#pragma once
// The one refusal of the settings, plan and MCP commands: a code the interface branches on, a sentence for
// the user, and, where the failure concerns one, the role, the way a binding failed its catalogue check
// and the provider plan.
//
// Its only JSON form is an in-memory value {"code", "message", "role"?, "bindingCode"?, "provider"?}; unset
// members are left out, never null.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "settings/endpoint_kind.h"

namespace corvane::settings {

struct KeyringError;
struct PlanAuthError;
struct SettingsError;
namespace models {
struct ModelSlugError;
}

// "validation", "keychain", "normalize", "catalog", "persistence", "internal", "cancelled".
enum class SettingsIpcCode : std::uint8_t { Validation, Keychain, Normalize, Catalog, Persistence, Internal, Cancelled };
// "catalog_unauthorized", "catalog_fetch_failed", "upstream_not_found", "binding_rule", "plan_not_connected",
// "plan_model_not_found".
enum class BindingCode : std::uint8_t {
  CatalogUnauthorized,
  CatalogFetchFailed,
  UpstreamNotFound,
  BindingRule,
  PlanNotConnected,
  PlanModelNotFound,
};

const json::EnumDesc& json_enum(SettingsIpcCode);
const json::EnumDesc& json_enum(BindingCode);

struct SettingsIpcError {
  SettingsIpcCode code = SettingsIpcCode::Internal;
  std::string message;
  std::optional<std::string> role;
  std::optional<BindingCode> binding_code;
  std::optional<PlanProviderKind> provider;

  bool operator==(const SettingsIpcError&) const = default;

  // A failed write of the settings document: "persistence" with the failure's text.
  static SettingsIpcError from_store_error(const SettingsError& e);
  // A role's binding whose slug or upstream is malformed: "normalize", the role, the rule's text.
  static SettingsIpcError from_binding_normalize(std::string_view role, const models::ModelSlugError& e);
  // A credential-store failure: "keychain" with its text.
  static SettingsIpcError from_keyring(const KeyringError& e);
  // A plan failure of `provider`: its text; "catalog" for Network, Rejected (the provider's own refusal)
  // and ListenFailed, "keychain" for KeychainUnavailable and CredentialsTooLarge, "validation" otherwise.
  static SettingsIpcError from_plan_error(const PlanAuthError& e, PlanProviderKind provider);
  // A request that cannot be honoured as asked (a refused saved setup, ...): "validation" and the sentence.
  static SettingsIpcError validation(std::string message);

  void to_value(nlohmann::json& out) const;
};

}  // namespace corvane::settings
