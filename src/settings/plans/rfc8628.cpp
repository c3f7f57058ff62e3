#include "settings/plans/rfc8628.h"

#include <algorithm>

#include "base/json/codec.h"
#include "base/json/record.h"

namespace corvane::settings {
namespace {

constexpr json::FieldDesc RFC_ERROR_FIELDS[] = {
    json::field<&RfcError::error>("error"),
    json::field<&RfcError::error_description>("error_description"),
};
constexpr json::RecordDesc RFC_ERROR = json::record("struct RfcError", "struct RfcError with 2 elements", RFC_ERROR_FIELDS);

}  // namespace

const json::RecordDesc& RfcError::json_record() { return RFC_ERROR; }

namespace rfc8628 {

RfcError parse_rfc_error(std::string_view body) {
  auto reply = json::from_json<RfcError>(body);
  return reply ? std::move(*reply) : RfcError{};
}

PlanAuthError status_error(const RfcError& reply, std::uint16_t status,
                           std::span<const std::string_view> refresh_dead_codes) {
  const bool dead = reply.error && std::find(refresh_dead_codes.begin(), refresh_dead_codes.end(), *reply.error) !=
                                       refresh_dead_codes.end();
  if (dead) return PlanAuthError::of(PlanAuthError::Kind::Expired);
  std::string message;
  if (reply.error_description) {
    message = *reply.error_description;
  } else if (reply.error) {
    message = *reply.error;
  } else {
    message = "the sign-in service returned status " + std::to_string(status);
  }
  return PlanAuthError::rejected(std::move(message), reply.error, status);
}

}  // namespace rfc8628

}  // namespace corvane::settings
