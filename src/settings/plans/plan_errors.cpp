#include "settings/plans/plan_errors.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "base/json/codec.h"
#include "base/json/record.h"
#include "settings/keyring.h"
#include "settings/unicode_text.h"

namespace corvane::settings {
namespace {

constexpr json::FieldDesc RFC_ERROR_FIELDS[] = {
    json::field<&RfcError::error>("error"),
    json::field<&RfcError::error_description>("error_description"),
};
constexpr json::RecordDesc RFC_ERROR = json::record("struct RfcError", "struct RfcError with 2 elements", RFC_ERROR_FIELDS);

bool is_dead(std::string_view code, std::span<const std::string_view> dead) {
  return std::find(dead.begin(), dead.end(), code) != dead.end();
}

// The member `name` of the "error" object when it has one, else of the top level; null when neither.
const nlohmann::json* lookup(const nlohmann::json& body, std::string_view name) {
  if (!body.is_object()) return nullptr;
  auto error = body.find("error");
  if (error != body.end() && error->is_object()) {
    auto inner = error->find(name);
    if (inner != error->end()) return &*inner;
  }
  auto top = body.find(name);
  return top == body.end() ? nullptr : &*top;
}

// The trimmed text of a member that is text and not blank.
std::optional<std::string> non_blank_text(const nlohmann::json* value) {
  if (value == nullptr || !value->is_string()) return std::nullopt;
  std::string_view trimmed = unicode_text::trim(value->get_ref<const std::string&>());
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

}  // namespace

const json::RecordDesc& RfcError::json_record() { return RFC_ERROR; }

PlanAuthError PlanAuthError::from_keyring(const KeyringError& error) {
  if (error.kind == KeyringError::Kind::TooLarge) {
    PlanAuthError e = of(Kind::CredentialsTooLarge);
    e.length = error.length;
    e.limit = error.limit;
    return e;
  }
  return with_text(Kind::KeychainUnavailable, error.message());
}

namespace rfc8628 {

RfcError parse_rfc_error(std::string_view body) {
  auto reply = json::from_json<RfcError>(body);
  return reply ? std::move(*reply) : RfcError{};
}

PlanAuthError status_error(const RfcError& reply, std::uint16_t status,
                           std::span<const std::string_view> refresh_dead_codes) {
  if (reply.error && is_dead(*reply.error, refresh_dead_codes)) return PlanAuthError::of(PlanAuthError::Kind::Expired);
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

namespace plan_http {

PlanErrorBody parse_error_body(std::string_view body) {
  auto parsed = json::decode_text(body, [](json::Reader& r) { return json::de::json_value(r); });
  if (!parsed) return {};
  const nlohmann::json& root = *parsed;
  PlanErrorBody out;
  out.message = non_blank_text(lookup(root, "message"));
  if (!out.message) out.message = non_blank_text(lookup(root, "detail"));
  if (out.message) {
    if (auto param = non_blank_text(lookup(root, "param"))) *out.message += " (" + *param + ")";
  }
  out.code = non_blank_text(lookup(root, "code"));
  return out;
}

std::string device_url(const DeviceFlowConfig& config) {
  return config.sign_in_base + config.device_authorization_path;
}

std::string endpoint_url(const DeviceFlowConfig& config) { return config.sign_in_base + config.token_path; }

}  // namespace plan_http

namespace openai_oauth {

PlanAuthError status_error(const PlanErrorBody& body, std::uint16_t status,
                           std::span<const std::string_view> refresh_dead_codes) {
  if (body.code && is_dead(*body.code, refresh_dead_codes)) return PlanAuthError::of(PlanAuthError::Kind::Expired);
  std::string message =
      body.message ? *body.message : "the OpenAI sign-in service returned status " + std::to_string(status);
  return PlanAuthError::rejected(std::move(message), body.code, status);
}

}  // namespace openai_oauth

namespace loopback {

PlanAuthError to_plan_error(const ListenerOutcome& outcome) {
  switch (outcome.kind) {
    case ListenerOutcome::Kind::SignInFailed:
      return PlanAuthError::with_text(PlanAuthError::Kind::NotCompleted, outcome.text);
    case ListenerOutcome::Kind::Cancelled:
      return PlanAuthError::of(PlanAuthError::Kind::Cancelled);
    case ListenerOutcome::Kind::TimedOut:
      return PlanAuthError::of(PlanAuthError::Kind::TimedOut);
    case ListenerOutcome::Kind::AcceptFailed:
      break;
  }
  return PlanAuthError::with_text(PlanAuthError::Kind::ListenFailed, "loopback accept failed: " + outcome.text);
}

}  // namespace loopback
}  // namespace corvane::settings
