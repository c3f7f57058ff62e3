#include "router/upstream_http.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json/roads.h"
#include "router/text.h"
#include "settings/endpoint_kind.h"
#include "settings/plans/plan_errors.h"
#include "settings/secret_redact.h"
#include "settings/text_filters.h"
#include "settings/unicode_text.h"

namespace corvane::router::upstream_http {

namespace {

constexpr std::size_t kDetailChars = 300;
constexpr std::size_t kFailedCallTextBudget = 512;

std::string_view status_text(std::uint16_t status) {
  if (status == 400) return "bad request";
  if (status == 401 || status == 403) return "authentication failed";
  if (status == 429) return "rate limited";
  if (status >= 500 && status <= 599) return "upstream server error";
  return "request rejected";
}

// The value at a pointer of object keys, or null when any step leads nowhere.
const nlohmann::json* at_path(const nlohmann::json& root, std::initializer_list<std::string_view> keys) {
  const nlohmann::json* v = &root;
  for (std::string_view key : keys) {
    if (!v->is_object()) return nullptr;
    auto it = v->find(key);
    if (it == v->end()) return nullptr;
    v = &*it;
  }
  return v;
}

// "/error/message" where that leads somewhere, else the top-level "message"; only a string counts.
const std::string* error_message(const nlohmann::json& root) {
  const nlohmann::json* v = at_path(root, {"error", "message"});
  if (v == nullptr) v = at_path(root, {"message"});
  return v != nullptr && v->is_string() ? v->get_ptr<const std::string*>() : nullptr;
}

bool is_blank(std::string_view s) { return settings::unicode_text::trim(s).empty(); }

}  // namespace

std::optional<std::string> sanitize_detail(std::string_view text) {
  std::string cleaned = settings::text_filter::strip_controls(text);
  cleaned = settings::secret_redact::redact(cleaned);
  cleaned = settings::unicode_text::take_chars_lossy(cleaned, kDetailChars);
  if (cleaned.empty()) return std::nullopt;
  return cleaned;
}

std::optional<std::string> openrouter_error_detail(std::string_view body) {
  auto root = json::parse_document(body);
  if (!root) return std::nullopt;
  const std::string* message = error_message(*root);
  if (message == nullptr) return std::nullopt;

  std::string raw_text;
  const nlohmann::json* raw = at_path(*root, {"error", "metadata", "raw"});
  if (raw != nullptr && raw->is_string()) {
    const auto& raw_string = raw->get_ref<const std::string&>();
    raw_text = raw_string;
    // Providers often pass their own JSON error body through; their message is the useful part.
    if (auto inner = json::parse_document(raw_string)) {
      if (const std::string* inner_message = error_message(*inner)) raw_text = *inner_message;
    }
  }

  std::string detail = *message;
  if (!is_blank(raw_text)) {
    const nlohmann::json* provider = at_path(*root, {"error", "metadata", "provider_name"});
    if (provider != nullptr && provider->is_string() && !is_blank(provider->get_ref<const std::string&>())) {
      raw_text = provider->get_ref<const std::string&>() + ": " + raw_text;
    }
    detail += " \xE2\x80\x94 ";
    detail += raw_text;
  }
  return sanitize_detail(detail);
}

std::string classify_status(settings::EndpointKind kind, std::uint16_t status, std::string_view body) {
  std::optional<std::string> detail;
  if (kind == settings::EndpointKind::OpenRouter) {
    detail = openrouter_error_detail(body);
  } else if (auto message = settings::plan_http::parse_error_body(body).message) {
    detail = sanitize_detail(*message);
  }
  std::string out = fmt::format("{} HTTP {}: {}", settings::json_name(kind), status, status_text(status));
  if (detail) {
    out += " (";
    out += *detail;
    out += ')';
  }
  return text::truncate_ellipsis(out, kFailedCallTextBudget);
}

}  // namespace corvane::router::upstream_http
