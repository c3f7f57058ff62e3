#pragma once
// Device-flow sign-ins (RFC 8628): reading the services' OAuth error replies into PlanAuthError.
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

namespace rfc8628 {
// Both members absent when the body does not read.
RfcError parse_rfc_error(std::string_view body);
// Expired for one of `refresh_dead_codes` (exact), else Rejected with error_description, else the
// code, else "the sign-in service returned status <status>".
PlanAuthError status_error(const RfcError& reply, std::uint16_t status,
                           std::span<const std::string_view> refresh_dead_codes);
}  // namespace rfc8628

}  // namespace corvane::settings
