#include "settings/plans/sign_in_addresses.h"

#include "net/form_encoding.h"
#include "settings/openrouter/openrouter.h"

namespace corvane::settings {

namespace openai {

std::string redirect_uri(std::uint16_t port) { return "http://localhost:" + std::to_string(port) + "/auth/callback"; }

std::string authorize_url(std::string_view redirect_uri, const net::PkcePair& pair, std::string_view state,
                          const Endpoints& endpoints) {
  const PlanProvider& p = endpoints.provider(PlanProviderId::ChatGpt);
  const net::FormPair query[] = {
      {"response_type", "code"},
      {"client_id", p.client_id},
      {"redirect_uri", redirect_uri},
      {"scope", p.scopes.value_or("")},
      {"code_challenge", pair.challenge},
      {"code_challenge_method", "S256"},
      {"id_token_add_organizations", "true"},
      {"codex_cli_simplified_flow", "true"},
      {"state", state},
      {"originator", "brisklode"},
  };
  return p.auth_base() + p.authorize_path + "?" + net::form_urlencoded(query);
}

PlanAuthError callback_error(const net::RedirectOutcome& outcome) { return loopback::to_plan_error(outcome); }

}  // namespace openai

namespace xai {

std::string redirect_uri(std::uint16_t port) { return "http://127.0.0.1:" + std::to_string(port) + "/callback"; }

std::string authorize_url(std::string_view redirect_uri, const net::PkcePair& pair, std::string_view state,
                          std::string_view nonce, const Endpoints& endpoints) {
  const PlanProvider& p = endpoints.provider(PlanProviderId::Xai);
  const net::FormPair query[] = {
      {"response_type", "code"},
      {"client_id", p.client_id},
      {"redirect_uri", redirect_uri},
      {"scope", p.scopes.value_or("")},
      {"code_challenge", pair.challenge},
      {"code_challenge_method", "S256"},
      {"state", state},
      {"nonce", nonce},
      {"plan", "generic"},
      {"referrer", "brisklode"},
  };
  return p.auth_base() + p.authorize_path + "?" + net::form_urlencoded(query);
}

// The same mapping as ChatGPT's: both flows wait on one listener.
PlanAuthError callback_error(const net::RedirectOutcome& outcome) { return loopback::to_plan_error(outcome); }

}  // namespace xai

namespace openrouter_oauth {

std::string authorize_url(std::string_view callback_url, std::string_view code_challenge, const Endpoints& endpoints) {
  std::string_view base = endpoints.openrouter_api_base;
  // "…/api/v1/" names the same API as "…/api/v1"; without the trim the site would keep "/api/v1/".
  while (base.ends_with('/')) base.remove_suffix(1);
  const net::FormPair query[] = {
      {"callback_url", callback_url},
      {"code_challenge", code_challenge},
      {"code_challenge_method", "S256"},
  };
  return openrouter::site_base(base) + "/auth?" + net::form_urlencoded(query);
}

}  // namespace openrouter_oauth

namespace plan_sign_in {

std::expected<BrowserSignIn, PlanAuthError> begin_browser(PlanProviderId plan, std::uint16_t port,
                                                          const Endpoints& endpoints, const net::RandomSource& random) {
  const PlanProvider& provider = endpoints.provider(plan);
  if (auto refusal = browser_connect_refusal(provider)) {
    return std::unexpected(PlanAuthError::rejected(std::move(*refusal), std::nullopt, 0));
  }
  auto configured = require_configured(provider);
  if (!configured) return std::unexpected(std::move(configured.error()));
  BrowserSignIn out;
  out.pkce = net::pkce::new_pair(random);
  out.state = net::oauth::random_state(random);
  if (provider.key == PlanProviderId::Xai) {
    out.redirect_uri = xai::redirect_uri(port);
    out.nonce = net::oauth::random_state(random);
    out.authorize_url = xai::authorize_url(out.redirect_uri, out.pkce, out.state, *out.nonce, endpoints);
  } else {
    out.redirect_uri = openai::redirect_uri(port);
    out.authorize_url = openai::authorize_url(out.redirect_uri, out.pkce, out.state, endpoints);
  }
  return out;
}

}  // namespace plan_sign_in
}  // namespace corvane::settings
