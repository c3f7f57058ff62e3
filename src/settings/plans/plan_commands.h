#pragma once
// The plan command bodies that the settings screen and the binding checks share: every usable plan's
// models side by side with the failures of the others, and a fresh access for the plan a binding names.
// The command wrappers around them are the application's.
#include <asio/awaitable.hpp>

#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "settings/endpoint_kind.h"
#include "settings/openrouter/openrouter_models.h"
#include "settings/plans/plan_auth_error.h"
#include "settings/plans/plan_catalog.h"
#include "settings/plans/plan_engine.h"
#include "settings/plans/plan_status.h"
#include "settings/plans/plan_tokens.h"
#include "settings/settings_ipc_error.h"

namespace corvane::settings {
struct ModelBinding;
}

namespace corvane::settings::plan_commands {

// One engine's share of the listing: skipped (the plan is not usable), its models, or its failure.
struct EngineModels {
  bool skipped = false;
  ModelList models;
  std::optional<PlanAuthError> error;
};

struct PlanModelFailure {
  PlanProviderKind provider = PlanProviderKind::OpenAi;
  std::string message;
};

struct PlanModelListing {
  ModelList models;
  std::vector<PlanModelFailure> failures;
  // {"models":[...],"failures":[{"provider":"openai","message":"..."}]}, compact, in that order.
  std::string to_json() const;
};

// A usable engine's catalog through a fresh access (not forced); an unusable one is skipped without a
// request.
asio::awaitable<EngineModels> engine_models(std::shared_ptr<PlanEngine> engine,
                                            std::shared_ptr<PlanCatalogs> catalogs = PlanCatalogs::process());

// Every engine's listing at once, joined; outcomes are taken in provider order (ChatGPT, xAI, Kimi,
// MiniMax) whatever order they finish in. Never fails.
asio::awaitable<PlanModelListing> list_plan_models(const PlanRegistry& registry,
                                                   std::shared_ptr<PlanCatalogs> catalogs = PlanCatalogs::process());

using PlanAccessMap = std::map<PlanProviderId, PlanCallAuth>;

// The access of the plan `binding` names (an OpenRouter binding names none: the empty map, no engine
// touched). A plan that is simply not usable (never connected, expired, refused) is left out; a
// transient failure (network, 429 or 5xx, a transient refresh failure, the keychain) fails the whole
// call as SettingsIpcError::from_plan_error of that provider.
asio::awaitable<std::expected<PlanAccessMap, SettingsIpcError>> access_for_bindings(const PlanRegistry& registry,
                                                                                   ModelBinding binding);

// `plan_connect_device_start`: begins a device-code sign-in of `provider` and returns the code to show.
// Refused while a sign-in of the provider (browser or device) is pending. The start request runs
// uncancelled; the code is published ("pendingDevice") only if the attempt is still pending when the
// reply is in, else the command fails with Cancelled and publishes nothing. Then the attempt's sign-in
// task is spawned on the caller's executor. A failed start leaves the status as it was and no pending
// sign-in of its own behind. Errors: SettingsIpcError::from_plan_error.
asio::awaitable<std::expected<DeviceCodePrompt, SettingsIpcError>> connect_device_start(PlanRegistry registry,
                                                                                        PlanProviderKind provider);

// `plan_disconnect`: stops a pending sign-in, forgets the tokens (after a refresh in progress), the
// credit mark and the cached catalog, gives the refresh token back (ChatGPT, at most 10 s, failures only
// warn), deletes the stored tokens and publishes "disconnected". A refused delete publishes
// "keychainUnavailable" with "the OS keychain is unavailable, so the connection cannot be saved: delete
// <display name> plan tokens: <store error>" and fails with code "keychain".
asio::awaitable<std::expected<void, SettingsIpcError>> disconnect(PlanRegistry registry, PlanProviderKind provider);

}  // namespace corvane::settings::plan_commands
