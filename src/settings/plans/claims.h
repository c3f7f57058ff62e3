#pragma once
// Claims read out of JSON web tokens. Signatures are not checked: the tokens come straight from the
// provider's token endpoint over TLS, and only their expiry and account details are read.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "settings/plans/plan_auth_error.h"

namespace corvane::json {
struct RecordDesc;
}

namespace corvane::settings {

// The account claims ChatGPT nests in its id tokens.
struct AuthClaims {
  std::optional<std::string> chatgpt_account_id;
  static const json::RecordDesc& json_record();
};

struct IdClaims {
  std::optional<std::string> email;
  std::optional<std::string> sub;
  std::optional<AuthClaims> auth;  // under CHATGPT_AUTH_CLAIM
  static const json::RecordDesc& json_record();
};

struct ExpClaim {
  std::optional<std::int64_t> exp;
  static const json::RecordDesc& json_record();
};

namespace claims {

// The member name of ChatGPT's namespaced account claim: its API address followed by "/auth".
inline constexpr std::string_view CHATGPT_AUTH_CLAIM = "https://api.openai.com/auth";

// Decodes URL-safe base64 without padding; none for padding, a foreign character, an impossible length
// or stray bits in the last character.
std::optional<std::string> base64url_decode(std::string_view text);

// The token's "exp"; BadResponse when the token is unusable (fewer than three non-empty leading
// parts, a payload that does not decode or read) or has no "exp".
std::expected<std::int64_t, PlanAuthError> decode_jwt_payload(std::string_view token);
// The id token's claims, or BadResponse.
std::expected<IdClaims, PlanAuthError> decode_id_token(std::string_view token);

struct IdTokenAccount {
  std::optional<std::string> chatgpt_account_id;
  std::optional<std::string> email;
};
// ChatGPT's account id (from the namespaced claim) and the e-mail, or BadResponse.
std::expected<IdTokenAccount, PlanAuthError> read_id_token_claims(std::string_view token);

}  // namespace claims
}  // namespace corvane::settings
