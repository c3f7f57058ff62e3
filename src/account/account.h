#pragma once
// The pieces every account call shares: the back end's key and address, the token part of a new
// session, and the reading of the back end's error replies into AccountError.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/decode_error.h"
#include "platform/secrets/secret_string.h"

namespace corvane {
class Clock;
}
namespace corvane::json {
struct RecordDesc;
}

namespace corvane::net {
struct HttpError;
}

namespace corvane::account {

struct AccountError {
  enum class Kind : std::uint8_t {
    Network,  // text
    InvalidCredentials,
    EmailTaken,
    EmailNotConfirmed,
    OtpInvalid,
    OtpExpired,
    WeakPassword,
    RateLimited,
    NotSignedIn,
    Server,  // text = message, status
  };

  Kind kind = Kind::Server;
  std::string text;
  std::uint16_t status = 0;

  static AccountError of(Kind kind);
  static AccountError server(std::string message, std::uint16_t status);
  // A transport failure (or an HTTP client that could not be built), given as its one-line text.
  static AccountError from_transport(std::string_view rendered_error);
  static AccountError from_transport(const net::HttpError& error);

  std::string message() const;
};

// Where the account calls go: by default the back end endpoints.json names (built in:
// DEFAULT_BASE_URL); a caller may name another.
struct AccountBackendSettings {
  static constexpr std::string_view DEFAULT_BASE_URL = "https://brisklode.supabase.co";
  // The back-end project's publishable (client-side) key; not a secret.
  static constexpr std::string_view DEFAULT_API_KEY = "sb_publishable_BriskLodeDesktopClientKey_00001";

  std::string base_url = configured_base_url();
  std::string api_key{DEFAULT_API_KEY};

  // The account_base of the process's endpoints.json.
  static std::string configured_base_url();
};

// The decoded reply that carries a new session.
struct UserObject {
  std::string id;
  std::optional<std::string> email;
  static const json::RecordDesc& json_record();
};

struct TokenResponse {
  std::string access_token;
  std::string refresh_token;
  std::optional<std::int64_t> expires_at;
  std::optional<std::int64_t> expires_in;
  UserObject user;

  TokenResponse() = default;
  TokenResponse(TokenResponse&&) = default;
  TokenResponse& operator=(TokenResponse&&) = default;
  ~TokenResponse() {
    platform::wipe_string(access_token);
    platform::wipe_string(refresh_token);
  }
  static const json::RecordDesc& json_record();
};

// The token part of the stored account session.
struct SessionTokens {
  std::string user_id;
  std::string email;  // empty when the reply had none
  platform::SecretString access_token;
  platform::SecretString refresh_token;
  std::int64_t expires_at = 0;  // Unix seconds

  // Expiry: "expires_at" when given; else now plus "expires_in", or plus 3,600 s without either.
  static SessionTokens from_token_response(TokenResponse reply, const Clock& clock);
};


// BRISKLODE_SUPABASE_KEY when it is set, valid UTF-8 and not blank (used exactly as set); else the
// settings' key.
std::string api_key(const AccountBackendSettings& settings = {});
// The same rule over a given environment value (none when the variable is unset).
std::string api_key_from(std::optional<std::string_view> environment_value, const AccountBackendSettings& settings);
// The back end's origin, no trailing slash; request URLs are it followed directly by a path.
std::string base_url(const AccountBackendSettings& settings = {});

std::expected<TokenResponse, json::DecodeError> read_token_response(std::string_view body);

// The error of a failed "/auth/v1" reply: its code picks the variant, else Server with the reply's
// message or the first 200 characters of the body.
AccountError parse_error_reply(std::uint16_t status, std::string_view body);
// The error of a failed function or procedure reply: only "code" == "not_signed_in" is recognised.
AccountError parse_function_error(std::uint16_t status, std::string_view body);

}  // namespace corvane::account
