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
#include "net/secret_address.h"
#include "base/log/log.h"
#include "account/account_target.h"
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

// The stored session as read: plain texts, wiped when the reading is done.
struct SessionBlob {
  std::string access_token;
  std::string refresh_token;
  std::int64_t expires_at = 0;
  std::string user_id;
  std::string email;

  SessionBlob() = default;
  SessionBlob(SessionBlob&&) = default;
  SessionBlob& operator=(SessionBlob&&) = default;
  ~SessionBlob() {
    platform::wipe_string(access_token);
    platform::wipe_string(refresh_token);
  }
  static const json::RecordDesc& json_record();
};

constexpr json::FieldDesc SESSION_FIELDS[] = {
    json::field<&SessionBlob::access_token>("access_token"),
    json::field<&SessionBlob::refresh_token>("refresh_token"),
    json::field<&SessionBlob::expires_at>("expires_at"),
    json::field<&SessionBlob::user_id>("user_id"),
    json::field<&SessionBlob::email>("email"),
};
constexpr json::RecordDesc SESSION = json::record("struct StoredSession", SESSION_FIELDS);

constexpr std::int64_t DEFAULT_SESSION_SECS = 3600;

#ifndef CORVANE_ACCOUNT_BASE_URL
#define CORVANE_ACCOUNT_BASE_URL ""
#endif
#ifndef CORVANE_ACCOUNT_API_KEY
#define CORVANE_ACCOUNT_API_KEY ""
#endif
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

std::int64_t unix_seconds(const Clock& clock) {
  auto since = std::chrono::duration_cast<std::chrono::seconds>(clock.now_system().time_since_epoch()).count();
  return since < 0 ? 0 : static_cast<std::int64_t>(since);
}

}  // namespace

const json::RecordDesc& SessionBlob::json_record() { return SESSION; }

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

StoredSession StoredSession::from_token_response(TokenResponse reply, const Clock& clock) {
  StoredSession out;
  out.user_id = std::move(reply.user.id);
  out.email = reply.user.email.value_or(std::string());
  out.access_token = platform::SecretString(reply.access_token);
  out.refresh_token = platform::SecretString(reply.refresh_token);
  if (reply.expires_at) {
    out.expires_at = *reply.expires_at;
  } else {
    out.expires_at = saturating_add(unix_seconds(clock), reply.expires_in.value_or(DEFAULT_SESSION_SECS));
  }
  return out;  // `reply` wipes its own token copies as it goes
}

platform::SecretString StoredSession::to_json() const {
  std::string out;
  // Room for every text escaped at its widest, so the buffer never moves and leaves no stale copy.
  out.reserve(96 + 6 * (access_token.size() + refresh_token.size() + user_id.size() + email.size()));
  json::Writer w(out);
  w.begin_object();
  w.key("access_token");
  w.string(access_token.expose());
  w.comma();
  w.key("refresh_token");
  w.string(refresh_token.expose());
  w.comma();
  w.key("expires_at");
  w.i64(expires_at);
  w.comma();
  w.key("user_id");
  w.string(user_id);
  w.comma();
  w.key("email");
  w.string(email);
  w.end_object();
  return platform::SecretString::adopt(std::move(out));
}

std::expected<StoredSession, json::DecodeError> StoredSession::from_json(std::string_view text) {
  auto blob = json::from_json<SessionBlob>(text);
  if (!blob) return std::unexpected(std::move(blob.error()));
  StoredSession out;
  out.access_token = platform::SecretString(blob->access_token);
  out.refresh_token = platform::SecretString(blob->refresh_token);
  out.expires_at = blob->expires_at;
  out.user_id = std::move(blob->user_id);
  out.email = std::move(blob->email);
  return out;
}

StoredSession StoredSession::clone() const {
  StoredSession out;
  out.access_token = access_token.clone();
  out.refresh_token = refresh_token.clone();
  out.expires_at = expires_at;
  out.user_id = user_id;
  out.email = email;
  return out;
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

std::string_view AccountBackendSettings::built_in_base_url() { return CORVANE_ACCOUNT_BASE_URL; }
std::string_view AccountBackendSettings::built_in_api_key() { return CORVANE_ACCOUNT_API_KEY; }
std::shared_ptr<Clock> AccountBackendSettings::system_clock() { return Clock::system(); }

std::string AccountBackendSettings::configured_base_url() {
  // endpoints.json's reader fills in an address of its own when the file has none; only a value that
  // differs from it was set by the file.
  const std::string& from_file = settings::Endpoints::process().account_base;
  if (!from_file.empty() && from_file != settings::Endpoints::built_in().account_base) return from_file;
  std::string built(built_in_base_url());
  while (!built.empty() && built.back() == '/') built.pop_back();
  return built;
}

std::optional<std::string> backend_refusal(const AccountBackendSettings& settings) {
  if (settings.base_url.empty()) return std::string("the account back end is not configured (account_base)");
  if (!net::may_carry_secret(settings.base_url)) {
    return std::string(
        "the account back end address may not carry credentials: it must use https (plain http only to "
        "this machine) and hold no user name or password");
  }
  return std::nullopt;
}

void warn_if_unusable(const AccountBackendSettings& settings) {
  if (auto refusal = backend_refusal(settings)) {
    log::warn(ACCOUNT_TARGET, "account back end unusable; every account request will fail", {{"error", *refusal}});
  }
}

std::expected<TokenResponse, json::DecodeError> read_token_response(std::string_view body) {
  return json::from_json<TokenResponse>(body);
}

std::string withheld_decode_text(const json::DecodeError& error) {
  // "invalid type: string \"...\", expected i64": the quoted part is the reply's own text.
  static constexpr std::string_view QUOTED = "string \"";
  std::string_view detail = error.detail;
  std::size_t open = detail.find(QUOTED);
  std::size_t close = detail.rfind("\", expected ");
  if (open == std::string_view::npos || close == std::string_view::npos || close < open + QUOTED.size() - 1) {
    return error.message();
  }
  json::DecodeError shown = error;
  shown.detail = std::string(detail.substr(0, open)) + "string (value withheld)" + std::string(detail.substr(close + 1));
  return shown.message();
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
