#include "settings/plans/sign_in_replies.h"

#include "base/json/codec.h"
#include "base/json/record.h"

namespace corvane::settings {
namespace {

using json::field;
using json::Presence;

// The optional tail of a record may be cut off in the array form.
constexpr Presence TAIL = Presence::Defaulted;

template <class T>
std::expected<T, PlanAuthError> read_or_unreadable(std::string_view body) {
  auto read = json::from_json<T>(body);
  if (!read) return std::unexpected(PlanAuthError::of(PlanAuthError::Kind::BadResponse));
  return std::move(*read);
}

void wipe(std::optional<std::string>& text) {
  if (text) wipe_string(*text);
}

}  // namespace

namespace openai {
namespace {
constexpr json::FieldDesc USER_CODE_FIELDS[] = {
    field<&UserCodeResponse::device_auth_id>("device_auth_id"),
    field<&UserCodeResponse::user_code>("user_code"),
    field<&UserCodeResponse::interval>("interval", TAIL),
    field<&UserCodeResponse::expires_at>("expires_at", TAIL),
};
constexpr json::RecordDesc USER_CODE = json::record("struct UserCodeResponse", USER_CODE_FIELDS);

constexpr json::FieldDesc DEVICE_TOKEN_FIELDS[] = {
    field<&DeviceTokenResponse::authorization_code>("authorization_code"),
    field<&DeviceTokenResponse::code_challenge>("code_challenge"),
    field<&DeviceTokenResponse::code_verifier>("code_verifier"),
};
constexpr json::RecordDesc DEVICE_TOKEN = json::record("struct DeviceTokenResponse", DEVICE_TOKEN_FIELDS);

constexpr json::FieldDesc TOKEN_GRANT_FIELDS[] = {
    field<&TokenGrantResponse::id_token>("id_token", TAIL),
    field<&TokenGrantResponse::access_token>("access_token", TAIL),
    field<&TokenGrantResponse::refresh_token>("refresh_token", TAIL),
};
constexpr json::RecordDesc TOKEN_GRANT = json::record("struct TokenGrantResponse", TOKEN_GRANT_FIELDS);
}  // namespace

const json::RecordDesc& UserCodeResponse::json_record() { return USER_CODE; }
const json::RecordDesc& DeviceTokenResponse::json_record() { return DEVICE_TOKEN; }
const json::RecordDesc& TokenGrantResponse::json_record() { return TOKEN_GRANT; }

DeviceTokenResponse::~DeviceTokenResponse() {
  wipe_string(authorization_code);
  wipe_string(code_verifier);
}

TokenGrantResponse::~TokenGrantResponse() {
  wipe(id_token);
  wipe(access_token);
  wipe(refresh_token);
}

std::expected<UserCodeResponse, PlanAuthError> read_user_code(std::string_view body) {
  return read_or_unreadable<UserCodeResponse>(body);
}
std::expected<DeviceTokenResponse, PlanAuthError> read_device_token(std::string_view body) {
  return read_or_unreadable<DeviceTokenResponse>(body);
}
std::expected<TokenGrantResponse, PlanAuthError> read_token_grant(std::string_view body) {
  return read_or_unreadable<TokenGrantResponse>(body);
}

}  // namespace openai

namespace rfc8628 {
namespace {
constexpr json::FieldDesc DEVICE_AUTH_FIELDS[] = {
    field<&DeviceAuthResponse::device_code>("device_code"),
    field<&DeviceAuthResponse::user_code>("user_code"),
    field<&DeviceAuthResponse::verification_uri>("verification_uri", TAIL),
    field<&DeviceAuthResponse::verification_uri_complete>("verification_uri_complete", TAIL),
    field<&DeviceAuthResponse::expires_in>("expires_in", TAIL),
    field<&DeviceAuthResponse::interval>("interval", TAIL),
};
constexpr json::RecordDesc DEVICE_AUTH = json::record("struct DeviceAuthResponse", DEVICE_AUTH_FIELDS);
}  // namespace

const json::RecordDesc& DeviceAuthResponse::json_record() { return DEVICE_AUTH; }

std::expected<DeviceAuthResponse, PlanAuthError> read_device_auth(std::string_view body) {
  return read_or_unreadable<DeviceAuthResponse>(body);
}

}  // namespace rfc8628

namespace minimax {
namespace {
constexpr json::FieldDesc DEVICE_AUTH_FIELDS[] = {
    field<&DeviceAuthResponse::user_code>("user_code"),
    field<&DeviceAuthResponse::verification_uri>("verification_uri", TAIL),
    field<&DeviceAuthResponse::verification_uri_complete>("verification_uri_complete", TAIL),
    field<&DeviceAuthResponse::expired_in>("expired_in", TAIL),
    field<&DeviceAuthResponse::interval>("interval", TAIL),
    field<&DeviceAuthResponse::state>("state", TAIL),
};
constexpr json::RecordDesc DEVICE_AUTH = json::record("struct DeviceAuthResponse", DEVICE_AUTH_FIELDS);

constexpr json::FieldDesc TOKEN_PAYLOAD_FIELDS[] = {
    field<&TokenPayload::status>("status", TAIL),
    field<&TokenPayload::error>("error", TAIL),
    field<&TokenPayload::error_description>("error_description", TAIL),
    field<&TokenPayload::access_token>("access_token", TAIL),
    field<&TokenPayload::refresh_token>("refresh_token", TAIL),
    field<&TokenPayload::expired_in>("expired_in", TAIL),
    field<&TokenPayload::resource_url>("resource_url", TAIL),
};
constexpr json::RecordDesc TOKEN_PAYLOAD = json::record("struct TokenPayload", TOKEN_PAYLOAD_FIELDS);
}  // namespace

const json::RecordDesc& DeviceAuthResponse::json_record() { return DEVICE_AUTH; }
const json::RecordDesc& TokenPayload::json_record() { return TOKEN_PAYLOAD; }

TokenPayload::~TokenPayload() {
  wipe(access_token);
  wipe(refresh_token);
}

std::expected<DeviceAuthResponse, PlanAuthError> read_device_auth(std::string_view body) {
  return read_or_unreadable<DeviceAuthResponse>(body);
}

TokenPayload read_token_payload(std::string_view body) {
  auto read = json::from_json<TokenPayload>(body);
  return read ? std::move(*read) : TokenPayload{};
}

}  // namespace minimax
}  // namespace corvane::settings
