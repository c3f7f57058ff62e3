#pragma once
// What a browser sign-in computes before the network: the loopback redirect addresses, the providers'
// authorization addresses, the preparation of one attempt (its PKCE pair, state, nonce and address), and
// how a failed redirect wait reads as a plan error. All of it is pure apart from the random source.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "net/pkce.h"
#include "settings/plans/endpoints.h"
#include "settings/plans/loopback.h"
#include "settings/plans/plan_auth_error.h"

namespace corvane::settings {

namespace openai {
// "http://localhost:<port>/auth/callback": ChatGPT accepts the host name, not the numeric address.
std::string redirect_uri(std::uint16_t port);
// ChatGPT's sign-in base + authorize path + "?" and the ten parameters response_type, client_id,
// redirect_uri, scope, code_challenge, code_challenge_method, id_token_add_organizations,
// codex_cli_simplified_flow, state, originator, form-encoded in that order.
std::string authorize_url(std::string_view redirect_uri, const net::PkcePair& pair, std::string_view state,
                          const Endpoints& endpoints = Endpoints::process());
// A redirect wait that brought no code, as the plan error the user reads.
PlanAuthError callback_error(const net::RedirectOutcome& outcome);
}  // namespace openai

namespace xai {
// "http://127.0.0.1:<port>/callback".
std::string redirect_uri(std::uint16_t port);
// xAI's sign-in base + authorize path + "?" and response_type, client_id, redirect_uri, scope,
// code_challenge, code_challenge_method, state, nonce, plan "generic", referrer "brisklode".
std::string authorize_url(std::string_view redirect_uri, const net::PkcePair& pair, std::string_view state,
                          std::string_view nonce, const Endpoints& endpoints = Endpoints::process());
PlanAuthError callback_error(const net::RedirectOutcome& outcome);
}  // namespace xai

namespace openrouter_oauth {
// The OpenRouter site (the API base without its trailing "/" characters and then without "/api/v1") +
// "/auth?" and callback_url, code_challenge, code_challenge_method "S256".
std::string authorize_url(std::string_view callback_url, std::string_view code_challenge,
                          const Endpoints& endpoints = Endpoints::process());
}  // namespace openrouter_oauth

namespace plan_sign_in {

// One browser sign-in attempt: everything it sends and must remember, made fresh for the attempt.
struct BrowserSignIn {
  std::string redirect_uri;
  net::PkcePair pkce;
  std::string state;
  std::optional<std::string> nonce;  // xAI only
  std::string authorize_url;
};

// Prepares a browser sign-in for the bound redirect port. Refused before anything is made: a provider
// without a browser flow (Rejected whose text is browser_connect_refusal's), and one whose sign-in base
// or client id is not configured (require_configured).
std::expected<BrowserSignIn, PlanAuthError> begin_browser(PlanProviderId plan, std::uint16_t port,
                                                          const Endpoints& endpoints = Endpoints::process(),
                                                          const net::RandomSource& random = net::system_random());

}  // namespace plan_sign_in
}  // namespace corvane::settings
