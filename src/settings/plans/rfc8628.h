#pragma once
// Device-flow sign-ins (RFC 8628): reading the services' OAuth error replies into PlanAuthError.
#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "settings/plans/plan_auth_error.h"
#include "settings/plans/plan_http.h"
#include "settings/plans/plan_tokens.h"
#include "settings/plans/sign_in_client.h"

namespace corvane {
class Clock;
}
namespace corvane::json {
struct RecordDesc;
}

namespace corvane::settings {

// An OAuth error reply of a device flow.
struct RfcError {
  std::optional<std::string> error;
  std::optional<std::string> error_description;
  static const json::RecordDesc& json_record();
};

namespace rfc8628 {
// Both members absent when the body does not read.
RfcError parse_rfc_error(std::string_view body);
// Expired for one of `refresh_dead_codes` (exact), else Rejected with error_description, else the
// code, else "the sign-in service returned status <status>".
PlanAuthError status_error(const RfcError& reply, std::uint16_t status,
                           std::span<const std::string_view> refresh_dead_codes);

// A browser sign-in's code exchange: POST to code_exchange_url(config) with the config's extra headers
// and the user agent, form fields grant_type "authorization_code", code, redirect_uri (the text the
// authorization request sent), client_id, code_verifier, in that order. A 2xx reply is read by
// plan_tokens::from_token_response; any other through parse_rfc_error and status_error without codes.
// One request, no retry.
asio::awaitable<std::expected<PlanTokens, PlanAuthError>> exchange_authorization_code(
    SignInSend send, plan_http::DeviceFlowConfig config, std::shared_ptr<Clock> clock, std::string code,
    std::string redirect_uri, std::string verifier);
}  // namespace rfc8628

}  // namespace corvane::settings
