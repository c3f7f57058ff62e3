#include "settings/plans/plan_http.h"

#include <nlohmann/json.hpp>

#include "base/json/codec.h"
#include "settings/unicode_text.h"

namespace corvane::settings {
namespace {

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

PlanAuthError status_error(std::uint16_t status, std::string_view body) {
  PlanErrorBody parsed = parse_error_body(body);
  std::string message =
      parsed.message ? std::move(*parsed.message) : "the plan endpoint returned status " + std::to_string(status);
  return PlanAuthError::rejected(std::move(message), std::move(parsed.code), status);
}

std::string device_url(const DeviceFlowConfig& config) {
  return config.sign_in_base + config.device_authorization_path;
}

std::string endpoint_url(const DeviceFlowConfig& config) { return config.sign_in_base + config.token_path; }

std::string code_exchange_url(const DeviceFlowConfig& config) { return config.sign_in_base + config.code_exchange_path; }

}  // namespace plan_http

}  // namespace corvane::settings
