#pragma once
// The ChatGPT sign-in service: reading its token and error replies, the authorization-code exchange that
// ends both ChatGPT sign-ins (browser and device code), and giving a refresh token back.
#include <asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "net/client.h"
#include "net/pkce.h"
#include "settings/plans/plan_auth_error.h"
#include "settings/plans/plan_http.h"
#include "settings/plans/plan_provider.h"
#include "settings/plans/plan_tokens.h"
#include "settings/plans/sign_in_client.h"

namespace corvane::settings::openai_oauth {

// The reply's body, at most 65,536 bytes of it, as text; a body that breaks off gives Network carrying
// the read error's text. Decoding the text is the caller's.
asio::awaitable<std::expected<std::string, PlanAuthError>> read_token_response(net::Response reply);

// Expired for a refresh-dead code, else Rejected with the message or "the OpenAI sign-in service
// returned status <status>".
PlanAuthError status_error(const PlanErrorBody& body, std::uint16_t status,
                           std::span<const std::string_view> refresh_dead_codes);

// POSTs the code to <sign-in base><code exchange path> as {"client_id","code","code_verifier",
// "grant_type":"authorization_code","redirect_uri"} (compact, in that order); `redirect_uri` must be
// the text the authorization request sent, byte for byte. One request, no retry. The tokens: expiry
// from the access token's "exp", account id and label from the id token when there is one. Failures:
// Network; a non-2xx reply through status_error with ChatGPT's refresh-dead codes; BadResponse for a
// success without an access or refresh token, an unreadable id token or an access token without "exp".
asio::awaitable<std::expected<PlanTokens, PlanAuthError>> exchange_code(SignInSend send, PlanProvider provider,
                                                                       std::string code, std::string redirect_uri,
                                                                       net::PkcePair pkce);

// POSTs {"client_id","token","token_type_hint":"refresh_token"} to <sign-in base><revoke path>. A 2xx
// is success without its body being read; any other status is read as the exchange's errors are.
asio::awaitable<std::expected<void, PlanAuthError>> revoke_refresh_token(SignInSend send, PlanProvider provider,
                                                                        SecretString refresh_token);

}  // namespace corvane::settings::openai_oauth
