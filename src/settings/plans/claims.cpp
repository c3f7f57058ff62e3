#include "settings/plans/claims.h"

#include <array>

#include "base/json/record.h"
#include "base/try.h"

namespace corvane::settings {
namespace {

constexpr json::FieldDesc AUTH_CLAIMS_FIELDS[] = {
    json::field<&AuthClaims::chatgpt_account_id>("chatgpt_account_id"),
};
constexpr json::RecordDesc AUTH_CLAIMS =
    json::record("struct AuthClaims", "struct AuthClaims with 1 element", AUTH_CLAIMS_FIELDS);

constexpr json::FieldDesc ID_CLAIMS_FIELDS[] = {
    json::field<&IdClaims::email>("email"),
    json::field<&IdClaims::sub>("sub"),
    json::field<&IdClaims::auth>(claims::CHATGPT_AUTH_CLAIM),
};
constexpr json::RecordDesc ID_CLAIMS = json::record("struct IdClaims", "struct IdClaims with 3 elements", ID_CLAIMS_FIELDS);

constexpr json::FieldDesc EXP_CLAIM_FIELDS[] = {
    json::field<&ExpClaim::exp>("exp"),
};
constexpr json::RecordDesc EXP_CLAIM = json::record("struct ExpClaim", "struct ExpClaim with 1 element", EXP_CLAIM_FIELDS);

constexpr std::array<signed char, 256> BASE64URL_VALUES = [] {
  std::array<signed char, 256> t{};
  t.fill(-1);
  const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<signed char>(i);
  return t;
}();

// The decoded payload (second part) of a token with three non-empty leading parts.
std::optional<std::string> payload_of(std::string_view token) {
  std::string_view parts[3];
  std::size_t start = 0;
  for (int i = 0; i < 3; ++i) {
    std::size_t dot = token.find('.', start);
    if (dot == std::string_view::npos) {
      if (i < 2) return std::nullopt;
      parts[i] = token.substr(start);
    } else {
      parts[i] = token.substr(start, dot - start);
      start = dot + 1;
    }
    if (parts[i].empty()) return std::nullopt;
  }
  return claims::base64url_decode(parts[1]);
}

PlanAuthError bad_response() { return PlanAuthError::of(PlanAuthError::Kind::BadResponse); }

}  // namespace

const json::RecordDesc& AuthClaims::json_record() { return AUTH_CLAIMS; }
const json::RecordDesc& IdClaims::json_record() { return ID_CLAIMS; }
const json::RecordDesc& ExpClaim::json_record() { return EXP_CLAIM; }

namespace claims {

std::optional<std::string> base64url_decode(std::string_view text) {
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(text.size() * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char ch : text) {
    int v = BASE64URL_VALUES[static_cast<unsigned char>(ch)];
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  // The bits left over in a short final group must be zero, or two texts would decode alike.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

std::expected<std::int64_t, PlanAuthError> decode_jwt_payload(std::string_view token) {
  auto payload = payload_of(token);
  if (!payload) return std::unexpected(bad_response());
  auto claim = json::from_json<ExpClaim>(*payload);
  if (!claim || !claim->exp) return std::unexpected(bad_response());
  return *claim->exp;
}

std::expected<IdClaims, PlanAuthError> decode_id_token(std::string_view token) {
  auto payload = payload_of(token);
  if (!payload) return std::unexpected(bad_response());
  auto claims = json::from_json<IdClaims>(*payload);
  if (!claims) return std::unexpected(bad_response());
  return std::move(*claims);
}

std::expected<IdTokenAccount, PlanAuthError> read_id_token_claims(std::string_view token) {
  auto claims = TRY(decode_id_token(token));
  IdTokenAccount out;
  if (claims.auth) out.chatgpt_account_id = std::move(claims.auth->chatgpt_account_id);
  out.email = std::move(claims.email);
  return out;
}

}  // namespace claims
}  // namespace corvane::settings
