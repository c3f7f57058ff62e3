#pragma once
// The pieces every account call shares: the back end's key and address, the token part of a new
// session, and the reading of the back end's error replies into AccountError.
#include <cstdint>
#include <expected>
#include <memory>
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

// Where the account calls go and which key they carry. Both come from the build (the CMake cache values
// CORVANE_ACCOUNT_BASE_URL and CORVANE_ACCOUNT_API_KEY, empty unless a deployment sets them): a built-in
// address would send every user's credentials to a back end this build does not know. "account_base"
// in endpoints.json replaces the build's address; BRISKLODE_SUPABASE_KEY replaces the key (api_key()).
struct AccountBackendSettings {
  std::string base_url = configured_base_url();
  std::string api_key = std::string(built_in_api_key());
  // Reads the session expiry of token replies.
  std::shared_ptr<Clock> clock = system_clock();

  // The endpoints.json address when that file sets one, else the build's.
  static std::string configured_base_url();
  static std::string_view built_in_base_url();
  static std::string_view built_in_api_key();

 private:
  static std::shared_ptr<Clock> system_clock();
};

// Why no request may go to the settings' base address, or none when requests may go: an empty address
// is "the account back end is not configured (account_base)"; an address that may not carry the key
// and the bearer token (net::may_carry_secret: https, plain http only to this machine, no user
// information) is refused too. The text never repeats the address.
std::optional<std::string> backend_refusal(const AccountBackendSettings& settings);
// Logs one warning when backend_refusal refuses the settings (called once, at start).
void warn_if_unusable(const AccountBackendSettings& settings);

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

// The account session: made whole from a token reply, kept in memory while the user is signed in and
// as its JSON text in the credential store. It is replaced whole, never edited in place.
struct StoredSession {
  platform::SecretString access_token;
  platform::SecretString refresh_token;
  std::int64_t expires_at = 0;  // Unix seconds
  std::string user_id;
  std::string email;  // empty when the reply had none

  // Expiry: "expires_at" when given; else now (0 before 1970) plus "expires_in", or plus 3,600 s
  // without either.
  static StoredSession from_token_response(TokenResponse reply, const Clock& clock);

  // The compact object {"access_token","refresh_token","expires_at","user_id","email"}, in that order.
  // Cannot fail; the text is held as a secret.
  platform::SecretString to_json() const;
  // One JSON object (or the five-element array form) holding all five members: the four texts as strings,
  // "expires_at" as a 64-bit integer; other members are skipped, a repeated one refused, and only white
  // space may follow. Nothing partial is made from a refused text.
  static std::expected<StoredSession, json::DecodeError> from_json(std::string_view text);

  StoredSession clone() const;
};

// BRISKLODE_SUPABASE_KEY when it is set, valid UTF-8 and not blank (used exactly as set); else the
// settings' key.
std::string api_key(const AccountBackendSettings& settings = {});
// The same rule over a given environment value (none when the variable is unset).
std::string api_key_from(std::optional<std::string_view> environment_value, const AccountBackendSettings& settings);
// The back end's origin, no trailing slash; request URLs are it followed directly by a path.
std::string base_url(const AccountBackendSettings& settings = {});

std::expected<TokenResponse, json::DecodeError> read_token_response(std::string_view body);
// The reader's failure as a text that may be logged or shown: a string value the reader quotes (which
// could be a token) is withheld; positions and the expected kind stay.
std::string withheld_decode_text(const json::DecodeError& error);

// The error of a failed "/auth/v1" reply: its code picks the variant, else Server with the reply's
// message or the first 200 characters of the body.
AccountError parse_error_reply(std::uint16_t status, std::string_view body);
// The error of a failed function or procedure reply: only "code" == "not_signed_in" is recognised.
AccountError parse_function_error(std::uint16_t status, std::string_view body);

}  // namespace corvane::account
