#pragma once
// Where the plan sign-ins, plan APIs, OpenRouter and the account back end live: one immutable value,
// read once at start from "endpoints.json" in the data folder. The program never writes that file and
// nothing of it is kept in settings.json, so no settings save (a companion's included) can send a token
// somewhere else.
//
//   {
//     "chatgpt": {"auth_base": "https://auth.example", "client_id": "app_...", "redirect_ports": [1455, 1457]},
//     "xai": {"auth_base": "...", "client_id": "...", "cors_origins": ["https://accounts.example"]},
//     "openrouter_api_base": "https://openrouter.ai/api/v1"
//   }
//
// Provider objects ("chatgpt", "xai", "kimi", "minimax") take "auth_base", "client_id", "api_base",
// "chat_path", "models_path" and the sign-in paths their flow has (see provider_keys); "chatgpt" also
// "backend_base" and "redirect_ports", "xai" "chat_base", "redirect_ports" and "cors_origins",
// "minimax" "api_origin" and no "api_base" (its API base comes with its tokens). At the top level:
// "openrouter_api_base" and "account_base".
//
// An address must parse, use https (plain http only on 127.0.0.0/8, "localhost" or [::1]) and carry no
// user information, query or fragment; a trailing "/" is dropped. A path starts with "/" and holds no
// white space or control character. A bad value or an unknown key logs one warning naming the key
// ("chatgpt.auth_base") and keeps the built-in value; a file that is not a JSON object logs one warning
// and every value stays built in. Built-in addresses and client ids that have no public default are
// empty: such a sign-in is refused before any request (plan_sign_in::require_configured).
#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "settings/plans/plan_auth_error.h"
#include "settings/plans/plan_provider.h"

namespace corvane::settings {

struct Endpoints {
  std::array<PlanProvider, 4> providers;
  std::string openai_backend_base;  // chatgpt.backend_base
  std::string xai_chat_base;        // xai.chat_base
  std::string minimax_api_origin;   // minimax.api_origin
  std::string openrouter_api_base;
  std::string account_base;
  std::vector<std::uint16_t> chatgpt_redirect_ports;  // tried in order
  std::vector<std::uint16_t> xai_redirect_ports;
  // Origins whose pages may call the xAI redirect listener across origins; when none are set, the
  // origin of xAI's sign-in base.
  std::vector<std::string> xai_cors_origins;

  // The built-in values.
  static Endpoints built_in();
  // The built-in values with the file's on top; a missing file gives the built-in values silently.
  static Endpoints load(const std::filesystem::path& file);
  // The same over the text of a file.
  static Endpoints from_text(std::string_view text);
  // "endpoints.json" in the data folder, loaded on first use and kept for the life of the process
  // (built in when there is no data folder).
  static const Endpoints& process();

  const PlanProvider& provider(PlanProviderId id) const { return providers[static_cast<std::size_t>(id)]; }
  std::vector<std::string> xai_allowed_origins() const;
};

inline constexpr std::string_view ENDPOINTS_FILE = "endpoints.json";

namespace plan_sign_in {

// Refuses a sign-in to a provider whose sign-in base or client id is not set, before any request:
// NotCompleted "<display name> sign-in is not configured: set <id>.auth_base in endpoints.json" (or
// <id>.client_id).
std::expected<void, PlanAuthError> require_configured(const PlanProvider& provider);

// The refusal of a browser connect to a provider that signs in only by device code: "<display name>
// sign-in uses the device code — there is no browser flow"; none when the browser flow is offered.
std::optional<std::string> browser_connect_refusal(const PlanProvider& provider);

}  // namespace plan_sign_in

}  // namespace corvane::settings
