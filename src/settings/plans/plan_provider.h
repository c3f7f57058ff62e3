#pragma once
// The records of the four provider plans (ChatGPT, xAI, Kimi, MiniMax): how each is signed in to, where
// its sign-in service and API live, its public client id, scopes, token-store account and flags. Every
// sign-in, refresh, token store, model list and chat call takes these from here.
//
// The addresses, client ids and paths can be set in the data folder's endpoints.json (endpoints.h), read
// once at start; the records handed out here are those of Endpoints::process() and never change after.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace corvane::settings {

// The one-byte key of a provider plan; its EndpointKind is the index + 1.
enum class PlanProviderId : std::uint8_t { ChatGpt = 0, Xai = 1, Kimi = 2, MiniMax = 3 };

// How the user signs in to a plan.
struct SignInFlow {
  enum class Kind : std::uint8_t {
    Browser,     // a browser redirect to a loopback address with PKCE
    DeviceCode,  // the OAuth device authorization grant (RFC 8628)
    MiniMax,     // MiniMax's own device flow
  };
  Kind kind = Kind::Browser;
  // DeviceCode only, relative to the sign-in base: the device-authorization and token endpoints.
  std::string device_path;
  std::string token_path;
};

struct PlanProvider {
  SignInFlow flow;
  std::string_view display_name;      // "ChatGPT"
  std::string_view id;                // "chatgpt"
  std::string_view keychain_account;  // "openai-plan.v1", under the service "brisklode-providers"
  std::string chat_path;              // appended directly to the API base
  std::string models_path;
  // The public OAuth client id presented to the sign-in service; empty until configured.
  std::string client_id;
  // Error codes that mean the refresh token is gone for good and the user must sign in again.
  std::span<const std::string_view> refresh_dead_codes;
  std::optional<std::string_view> scopes;  // space-separated
  bool browser_flow = false;
  bool no_catalog_lookup = false;
  PlanProviderId key = PlanProviderId::ChatGpt;

  // Paths of the sign-in service beyond the flow's own, each starting with "/"; empty where the
  // provider has none. authorize: the browser's authorization page; code_exchange: where a browser
  // sign-in's code is exchanged (ChatGPT's also takes refreshes); revoke: ChatGPT's token revocation;
  // device_start / device_poll: the device sign-in of ChatGPT and MiniMax (MiniMax's poll endpoint also
  // takes refreshes).
  std::string authorize_path;
  std::string code_exchange_path;
  std::string revoke_path;
  std::string device_start_path;
  std::string device_poll_path;

  // The record of a plan index (0 to 3), from the process's endpoints.
  static const PlanProvider& get(std::uint8_t index);
  std::uint8_t index() const { return static_cast<std::uint8_t>(key); }

  // The sign-in service's base address (no trailing "/"); empty until configured.
  std::string auth_base() const { return auth_base_; }
  // The plan's API base: the record's own when it has one (`recorded` is then ignored); else
  // `recorded` (the address MiniMax's sign-in stored with the tokens) without its trailing "/"
  // characters; else none.
  std::optional<std::string> api_base(std::optional<std::string_view> recorded = std::nullopt) const;
  // Whether a browser sign-in is offered: Browser flows, and device-code providers with browser_flow.
  bool allows_browser_sign_in() const;

 private:
  friend struct PlanProviderAccess;  // endpoints.cpp sets the two from endpoints.json
  std::string auth_base_;
  std::optional<std::string> api_base_;
};

const PlanProvider& plan_provider(PlanProviderId id);

// The built-in records, before endpoints.json is applied.
PlanProvider built_in_plan_provider(PlanProviderId id);

namespace openai_plan {
// The ChatGPT sign-in base (ChatGPT's auth_base) and the back end of ChatGPT's plan usage reads.
std::string auth_base();
std::string backend_base();
}  // namespace openai_plan

namespace xai_plan {
// The base of the xAI plan's chat calls, usage and cost reads.
std::string chat_base();
}  // namespace xai_plan

namespace minimax_plan {
// MiniMax's API origin: the plan's usage reads and the sign-in's default API base start from it.
std::string api_base();
}  // namespace minimax_plan

}  // namespace corvane::settings
