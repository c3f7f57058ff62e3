#include "settings/plans/openai_oauth.h"

#include <algorithm>

#include "base/json/writer.h"
#include "net/http_body.h"
#include "settings/plans/claims.h"
#include "settings/plans/sign_in_replies.h"

namespace corvane::settings::openai_oauth {

namespace {

PlanAuthError bad_response() { return PlanAuthError::of(PlanAuthError::Kind::BadResponse); }

net::Request json_post(std::string url, std::string body) {
  net::Request request;
  request.method = "POST";
  request.url = std::move(url);
  request.headers.push_back({"Content-Type", "application/json"});
  request.body = std::move(body);
  return request;
}

// Writes the members in the given order; the values may be secrets, so the caller wipes the text.
std::string json_object(std::initializer_list<std::pair<std::string_view, std::string_view>> members) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  bool first = true;
  for (const auto& [key, value] : members) {
    if (!first) w.comma();
    first = false;
    w.key(key);
    w.string(value);
  }
  w.end_object();
  return out;
}

std::expected<PlanTokens, PlanAuthError> tokens_from_grant(std::string_view body) {
  auto grant = openai::read_token_grant(body);
  if (!grant || !grant->access_token || !grant->refresh_token) return std::unexpected(bad_response());
  PlanTokens tokens;
  if (grant->id_token) {
    auto account = claims::read_id_token_claims(*grant->id_token);
    if (!account) return std::unexpected(bad_response());
    tokens.account_id = std::move(account->chatgpt_account_id);
    tokens.label = std::move(account->email);
  }
  auto exp = claims::decode_jwt_payload(*grant->access_token);
  if (!exp) return std::unexpected(bad_response());
  tokens.expires_at = *exp;
  tokens.access_token = SecretString::adopt(std::move(*grant->access_token));
  tokens.refresh_token = SecretString::adopt(std::move(*grant->refresh_token));
  return tokens;
}

}  // namespace

asio::awaitable<std::expected<std::string, PlanAuthError>> read_token_response(net::Response reply) {
  auto body = co_await net::http_body::read_capped(std::move(reply), sign_in_client::kReplyCap);
  if (!body) co_return std::unexpected(PlanAuthError::with_text(PlanAuthError::Kind::Network, body.error().message()));
  co_return std::move(*body);
}

PlanAuthError status_error(const PlanErrorBody& body, std::uint16_t status,
                           std::span<const std::string_view> refresh_dead_codes) {
  const bool dead =
      body.code && std::find(refresh_dead_codes.begin(), refresh_dead_codes.end(), *body.code) != refresh_dead_codes.end();
  if (dead) return PlanAuthError::of(PlanAuthError::Kind::Expired);
  std::string message =
      body.message ? *body.message : "the OpenAI sign-in service returned status " + std::to_string(status);
  return PlanAuthError::rejected(std::move(message), body.code, status);
}

asio::awaitable<std::expected<PlanTokens, PlanAuthError>> exchange_code(SignInSend send, PlanProvider provider,
                                                                       std::string code, std::string redirect_uri,
                                                                       net::PkcePair pkce) {
  std::string body = json_object({{"client_id", provider.client_id},
                                  {"code", code},
                                  {"code_verifier", pkce.verifier},
                                  {"grant_type", "authorization_code"},
                                  {"redirect_uri", redirect_uri}});
  wipe_string(code);
  wipe_string(pkce.verifier);
  auto sending = send(json_post(provider.auth_base() + provider.code_exchange_path, std::move(body)), true);
  auto reply = co_await std::move(sending);
  if (!reply) co_return std::unexpected(std::move(reply).error());
  if (!reply->success()) {
    co_return std::unexpected(status_error(plan_http::parse_error_body(reply->body),
                                           static_cast<std::uint16_t>(reply->status), provider.refresh_dead_codes));
  }
  auto tokens = tokens_from_grant(reply->body);
  wipe_string(reply->body);
  co_return tokens;
}

asio::awaitable<std::expected<void, PlanAuthError>> revoke_refresh_token(SignInSend send, PlanProvider provider,
                                                                        SecretString refresh_token) {
  std::string body = json_object(
      {{"client_id", provider.client_id}, {"token", refresh_token.expose()}, {"token_type_hint", "refresh_token"}});
  refresh_token.wipe();
  auto sending = send(json_post(provider.auth_base() + provider.revoke_path, std::move(body)), false);
  auto reply = co_await std::move(sending);
  if (!reply) co_return std::unexpected(std::move(reply).error());
  if (reply->success()) co_return std::expected<void, PlanAuthError>{};
  co_return std::unexpected(status_error(plan_http::parse_error_body(reply->body),
                                         static_cast<std::uint16_t>(reply->status), provider.refresh_dead_codes));
}

}  // namespace corvane::settings::openai_oauth
