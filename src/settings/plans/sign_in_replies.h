#pragma once
// The success replies of the plan sign-in services, read member by member from the reply body on the
// JSON kit's text road (json::from_json): an object (members in any order, unknown ones skipped, a known
// one given twice refused even when the first was null) or an array of the members in the order below,
// whose optional tail may be left off. Nothing but white space may follow.
//
// A body that does not read fails the sign-in step as BadResponse (the reader's own words dropped),
// except MiniMax's TokenPayload, which is then read as an empty payload.
//
// Kept apart from the flows because the members that hold any JSON value need nlohmann's full header.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "settings/plans/plan_auth_error.h"
#include "settings/secret_string.h"

namespace corvane::json {
struct RecordDesc;
}

namespace corvane::settings {

namespace openai {

// The reply to the start of a ChatGPT device sign-in.
struct UserCodeResponse {
  std::string device_auth_id;
  std::string user_code;
  std::optional<std::string> interval;  // a text, not a number
  std::optional<std::string> expires_at;
  static const json::RecordDesc& json_record();
};

// The reply to a ChatGPT device poll once the user approved: the code and the PKCE pair to exchange.
struct DeviceTokenResponse {
  std::string authorization_code;
  std::string code_challenge;
  std::string code_verifier;

  DeviceTokenResponse() = default;
  DeviceTokenResponse(const DeviceTokenResponse&) = default;
  DeviceTokenResponse(DeviceTokenResponse&&) = default;
  DeviceTokenResponse& operator=(const DeviceTokenResponse&) = default;
  DeviceTokenResponse& operator=(DeviceTokenResponse&&) = default;
  ~DeviceTokenResponse();
  static const json::RecordDesc& json_record();
};

// ChatGPT's token endpoint reply to a code exchange or refresh; every other member is skipped.
struct TokenGrantResponse {
  std::optional<std::string> id_token;
  std::optional<std::string> access_token;
  std::optional<std::string> refresh_token;

  TokenGrantResponse() = default;
  TokenGrantResponse(const TokenGrantResponse&) = default;
  TokenGrantResponse(TokenGrantResponse&&) = default;
  TokenGrantResponse& operator=(const TokenGrantResponse&) = default;
  TokenGrantResponse& operator=(TokenGrantResponse&&) = default;
  ~TokenGrantResponse();
  static const json::RecordDesc& json_record();
};

std::expected<UserCodeResponse, PlanAuthError> read_user_code(std::string_view body);
std::expected<DeviceTokenResponse, PlanAuthError> read_device_token(std::string_view body);
std::expected<TokenGrantResponse, PlanAuthError> read_token_grant(std::string_view body);

}  // namespace openai

namespace rfc8628 {

// The device authorization reply of xAI and Kimi. Unlike RFC 8628 section 3.2, verification_uri and
// expires_in may be missing; no other spelling of a member is accepted.
struct DeviceAuthResponse {
  std::string device_code;
  std::string user_code;
  std::optional<std::string> verification_uri;
  std::optional<std::string> verification_uri_complete;
  std::optional<nlohmann::json> expires_in;  // as it arrived
  std::optional<nlohmann::json> interval;
  static const json::RecordDesc& json_record();
};

std::expected<DeviceAuthResponse, PlanAuthError> read_device_auth(std::string_view body);

}  // namespace rfc8628

namespace minimax {

// MiniMax's device code reply: its expiry is spelt "expired_in", and it polls by user code.
struct DeviceAuthResponse {
  std::string user_code;
  std::optional<std::string> verification_uri;
  std::optional<std::string> verification_uri_complete;
  std::optional<nlohmann::json> expired_in;
  std::optional<nlohmann::json> interval;
  std::optional<std::string> state;  // echoed by the service
  static const json::RecordDesc& json_record();
};

// Every answer of MiniMax's token endpoint: progress ("status"), an OAuth error, or the grant.
struct TokenPayload {
  std::optional<std::string> status;
  std::optional<std::string> error;
  std::optional<std::string> error_description;
  std::optional<std::string> access_token;
  std::optional<std::string> refresh_token;
  std::optional<nlohmann::json> expired_in;
  std::optional<std::string> resource_url;

  TokenPayload() = default;
  TokenPayload(const TokenPayload&) = default;
  TokenPayload(TokenPayload&&) = default;
  TokenPayload& operator=(const TokenPayload&) = default;
  TokenPayload& operator=(TokenPayload&&) = default;
  ~TokenPayload();
  static const json::RecordDesc& json_record();
};

std::expected<DeviceAuthResponse, PlanAuthError> read_device_auth(std::string_view body);
// A body that does not read is an empty payload, never a failure.
TokenPayload read_token_payload(std::string_view body);

}  // namespace minimax

}  // namespace corvane::settings
