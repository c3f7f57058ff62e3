#pragma once
// Reading the sign-in services' error replies into PlanAuthError, and the joins of their addresses.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "settings/plans/plan_auth_error.h"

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

// What is read out of a ChatGPT sign-in error reply.
struct PlanErrorBody {
  std::optional<std::string> code;
  std::optional<std::string> message;
};

namespace rfc8628 {
// Both members absent when the body does not read.
RfcError parse_rfc_error(std::string_view body);
// Expired for one of `refresh_dead_codes` (exact), else Rejected with error_description, else the
// code, else "the sign-in service returned status <status>".
PlanAuthError status_error(const RfcError& reply, std::uint16_t status,
                           std::span<const std::string_view> refresh_dead_codes);
}  // namespace rfc8628

namespace plan_http {
// Looks each member up in an "error" object first, then at the top level; never fails.
PlanErrorBody parse_error_body(std::string_view body);

// A provider's device-flow addresses.
struct DeviceFlowConfig {
  std::string sign_in_base;
  std::string device_authorization_path;
  std::string token_path;
};
// The sign-in base followed directly by the path, nothing inserted between.
std::string device_url(const DeviceFlowConfig& config);
std::string endpoint_url(const DeviceFlowConfig& config);
}  // namespace plan_http

namespace openai_oauth {
// Expired for a refresh-dead code, else Rejected with the message or "the OpenAI sign-in service
// returned status <status>".
PlanAuthError status_error(const PlanErrorBody& body, std::uint16_t status,
                           std::span<const std::string_view> refresh_dead_codes);
}  // namespace openai_oauth

namespace loopback {
// How a wait for the browser sign-in's redirect ended, when it did not bring a code.
struct ListenerOutcome {
  enum class Kind : std::uint8_t { AcceptFailed, SignInFailed, Cancelled, TimedOut };
  Kind kind;
  std::string text;  // AcceptFailed and SignInFailed
};
PlanAuthError to_plan_error(const ListenerOutcome& outcome);
}  // namespace loopback

}  // namespace corvane::settings
