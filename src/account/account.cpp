#include "account/account.h"

#include <chrono>
#include <cstdlib>
#include <limits>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/utf8.h"
#include "base/error_chain.h"
#include "base/json/codec.h"
#include "base/json/record.h"
#include "settings/plans/endpoints.h"
#include "platform/secrets/secret_store.h"
#include "net/http_error.h"
#include "settings/unicode_text.h"

namespace corvane::account {
namespace {

constexpr json::FieldDesc USER_FIELDS[] = {
    json::field<&UserObject::id>("id"),
    json::field<&UserObject::email>("email"),
};
constexpr json::RecordDesc USER = json::record("struct UserObject", "struct UserObject with 2 elements", USER_FIELDS);

constexpr json::FieldDesc TOKEN_RESPONSE_FIELDS[] = {
    json::field<&TokenResponse::access_token>("access_token"),
    json::field<&TokenResponse::refresh_token>("refresh_token"),
    json::field<&TokenResponse::expires_at>("expires_at"),
    json::field<&TokenResponse::expires_in>("expires_in"),
    json::field<&TokenResponse::user>("user"),
};
constexpr json::RecordDesc TOKEN_RESPONSE =
    json::record("struct TokenResponse", "struct TokenResponse with 5 elements", TOKEN_RESPONSE_FIELDS);

constexpr std::int64_t DEFAULT_SESSION_SECS = 3600;
constexpr std::size_t BODY_MESSAGE_CHARS = 200;

std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  std::int64_t out;
  if (__builtin_add_overflow(a, b, &out)) {
    return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  }
  return out;
}

// The members of an error body that are JSON strings; anything else, or a body that is not JSON,
// counts as absent.
class ErrorBody {
 public:
  explicit ErrorBody(std::string_view body) : body_(body) {
    auto parsed = json::decode_text(body, [](json::Reader& r) { return json::de::json_value(r); });
    if (parsed) value_ = std::move(*parsed);
  }

  std::optional<std::string> text(std::string_view name) const {
    if (!value_.is_object()) return std::nullopt;
    auto it = value_.find(name);
    if (it == value_.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  }
  template <std::size_t N>
  std::optional<std::string> first_text(const std::string_view (&names)[N]) const {
    for (std::string_view name : names) {
      if (auto found = text(name)) return found;
    }
    return std::nullopt;
  }
  std::string message() const {
    static constexpr std::string_view MESSAGE_MEMBERS[] = {"msg", "error_description", "message"};
    if (auto found = first_text(MESSAGE_MEMBERS)) return *found;
    return settings::unicode_text::take_chars_lossy(body_, BODY_MESSAGE_CHARS);
  }

 private:
  std::string_view body_;
  nlohmann::json value_;
};

struct CodeMapping {
  std::string_view code;
  AccountError::Kind kind;
};

constexpr CodeMapping AUTH_CODES[] = {
    {"invalid_credentials", AccountError::Kind::InvalidCredentials},
    {"invalid_grant", AccountError::Kind::InvalidCredentials},
    {"user_already_exists", AccountError::Kind::EmailTaken},
    {"email_exists", AccountError::Kind::EmailTaken},
    {"email_not_confirmed", AccountError::Kind::EmailNotConfirmed},
    {"otp_disabled", AccountError::Kind::OtpInvalid},
    {"bad_code_verifier", AccountError::Kind::OtpInvalid},
    {"validation_failed", AccountError::Kind::OtpInvalid},
    {"otp_expired", AccountError::Kind::OtpExpired},
    {"weak_password", AccountError::Kind::WeakPassword},
    {"over_request_rate_limit", AccountError::Kind::RateLimited},
    {"over_email_send_rate_limit", AccountError::Kind::RateLimited},
    {"over_sms_send_rate_limit", AccountError::Kind::RateLimited},
    {"session_expired", AccountError::Kind::NotSignedIn},
    {"session_not_found", AccountError::Kind::NotSignedIn},
    {"refresh_token_not_found", AccountError::Kind::NotSignedIn},
    {"refresh_token_already_used", AccountError::Kind::NotSignedIn},
    {"user_banned", AccountError::Kind::NotSignedIn},
};

}  // namespace

AccountError AccountError::of(Kind kind) {
  AccountError e;
  e.kind = kind;
  return e;
}

AccountError AccountError::server(std::string message, std::uint16_t status) {
  AccountError e;
  e.kind = Kind::Server;
  e.text = std::move(message);
  e.status = status;
  return e;
}

AccountError AccountError::from_transport(std::string_view rendered_error) {
  AccountError e;
  e.kind = Kind::Network;
  e.text = std::string(rendered_error);
  return e;
}

AccountError AccountError::from_transport(const net::HttpError& error) {
  return from_transport(error_chain::render(error));
}

std::string AccountError::message() const {
  switch (kind) {
    case Kind::Network:
      return "network error: " + text;
    case Kind::InvalidCredentials:
      return "invalid email or password";
    case Kind::EmailTaken:
      return "that email is already registered";
    case Kind::EmailNotConfirmed:
      return "this email address has not been confirmed yet";
    case Kind::OtpInvalid:
      return "that code is not valid";
    case Kind::OtpExpired:
      return "that code has expired — request a new one";
    case Kind::WeakPassword:
      return "password is too weak";
    case Kind::RateLimited:
      return "too many attempts — wait a little and try again";
    case Kind::NotSignedIn:
      return "your session has expired — sign in again";
    case Kind::Server:
      return "server error " + std::to_string(status) + ": " + text;
  }
  return text;
}

const json::RecordDesc& UserObject::json_record() { return USER; }
const json::RecordDesc& TokenResponse::json_record() { return TOKEN_RESPONSE; }

SessionTokens SessionTokens::from_token_response(TokenResponse reply, const Clock& clock) {
  SessionTokens out;
  out.user_id = std::move(reply.user.id);
  out.email = reply.user.email.value_or(std::string());
  out.access_token = platform::SecretString(reply.access_token);
  out.refresh_token = platform::SecretString(reply.refresh_token);
  if (reply.expires_at) {
    out.expires_at = *reply.expires_at;
  } else {
    auto since = std::chrono::duration_cast<std::chrono::seconds>(clock.now_system().time_since_epoch()).count();
    std::int64_t now = since < 0 ? 0 : static_cast<std::int64_t>(since);
    out.expires_at = saturating_add(now, reply.expires_in.value_or(DEFAULT_SESSION_SECS));
  }
  return out;  // `reply` wipes its own token copies as it goes
}


std::string api_key_from(std::optional<std::string_view> environment_value, const AccountBackendSettings& settings) {
  if (environment_value && utf8::is_valid(*environment_value) &&
      !settings::unicode_text::trim(*environment_value).empty()) {
    return std::string(*environment_value);
  }
  return settings.api_key;
}

std::string api_key(const AccountBackendSettings& settings) {
  const char* value = std::getenv("BRISKLODE_SUPABASE_KEY");
  return api_key_from(value ? std::optional<std::string_view>(value) : std::nullopt, settings);
}

std::string base_url(const AccountBackendSettings& settings) { return settings.base_url; }

std::string AccountBackendSettings::configured_base_url() { return settings::Endpoints::process().account_base; }

std::expected<TokenResponse, json::DecodeError> read_token_response(std::string_view body) {
  return json::from_json<TokenResponse>(body);
}

AccountError parse_error_reply(std::uint16_t status, std::string_view body) {
  ErrorBody reply(body);
  static constexpr std::string_view CODE_MEMBERS[] = {"error_code", "error", "code"};
  if (auto code = reply.first_text(CODE_MEMBERS)) {
    for (const auto& m : AUTH_CODES) {
      if (m.code == *code) return AccountError::of(m.kind);
    }
  }
  return AccountError::server(reply.message(), status);
}

AccountError parse_function_error(std::uint16_t status, std::string_view body) {
  ErrorBody reply(body);
  if (reply.text("code") == "not_signed_in") return AccountError::of(AccountError::Kind::NotSignedIn);
  return AccountError::server(reply.message(), status);
}

}  // namespace corvane::account
