#pragma once
// What plan sign-ins share over HTTP: reading a sign-in service's error body, and the joins of a device
// flow's addresses.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "net/engine.h"

#include "settings/plans/plan_auth_error.h"

namespace corvane::settings {

// What is read out of a ChatGPT sign-in error reply.
struct PlanErrorBody {
  std::optional<std::string> code;
  std::optional<std::string> message;
};

namespace plan_http {
// Looks each member up in an "error" object first, then at the top level; never fails.
PlanErrorBody parse_error_body(std::string_view body);
// The provider's failure for a non-2xx reply: the error body's message, else "the plan endpoint
// returned status <n>", with the body's error code and the status.
PlanAuthError status_error(std::uint16_t status, std::string_view body);

// What an RFC 8628 provider's sign-in requests are made of (plan::device_flow_config builds it).
struct DeviceFlowConfig {
  std::string sign_in_base;
  std::string device_authorization_path;
  std::string token_path;
  std::string code_exchange_path;  // a browser sign-in's code exchange
  std::string client_id;
  std::optional<std::string> scopes;
  net::Headers extra_headers;  // sent first, before the user agent (Kimi's device headers)
  std::span<const std::string_view> refresh_dead_codes;
};
// The sign-in base followed directly by the path, nothing inserted between.
std::string device_url(const DeviceFlowConfig& config);
std::string endpoint_url(const DeviceFlowConfig& config);
std::string code_exchange_url(const DeviceFlowConfig& config);
}  // namespace plan_http

}  // namespace corvane::settings
