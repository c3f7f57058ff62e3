#include "router/upstream_http.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>

#include "base/ascii.h"
#include "base/json/roads.h"
#include "router/http_date.h"
#include "router/rate_limits.h"
#include "router/text.h"
#include "settings/endpoint_kind.h"
#include "settings/plans/plan_http.h"
#include "settings/secret_redact.h"
#include "settings/text_filter.h"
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

std::string_view auth_detail(settings::EndpointKind kind) {
  switch (kind) {
    case settings::EndpointKind::OpenRouter: return "openrouter rejected api key";
    case settings::EndpointKind::OpenAiPlan: return "chatgpt session expired \xE2\x80\x94 reconnect your account in Settings";
    case settings::EndpointKind::XaiPlan: return "xAI session expired \xE2\x80\x94 reconnect your account in Settings";
    case settings::EndpointKind::KimiPlan: return "Kimi session expired \xE2\x80\x94 reconnect your account in Settings";
    case settings::EndpointKind::MinimaxPlan:
      return "MiniMax session expired \xE2\x80\x94 reconnect your account in Settings";
  }
  return "openrouter rejected api key";
}

namespace {

constexpr std::chrono::seconds kMinRetry{1};
constexpr std::chrono::seconds kMaxRetry{300};

bool is_header_text(std::string_view value) {
  for (unsigned char c : value)
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  return true;
}

std::optional<std::uint64_t> whole_seconds(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (n > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    n = n * 10 + digit;
  }
  return n;
}

// ASCII letters lowered, "-" and "_" dropped: how a limit's name is matched against a model id.
std::string limit_key(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text)
    if (c != '-' && c != '_') out += ascii::to_lower(c);
  return out;
}

bool reaches(const std::optional<RateLimitWindow>& w, double threshold) {
  return w && w->used_percent >= threshold && w->reset_at && *w->reset_at > 0;
}

std::optional<std::int64_t> candidate_reset(const MeteredLimit& limit, double threshold) {
  if (reaches(limit.primary, threshold)) {
    const std::int64_t primary = *limit.primary->reset_at;
    if (reaches(limit.secondary, threshold) && *limit.secondary->reset_at >= primary)
      return *limit.secondary->reset_at;
    return primary;
  }
  if (reaches(limit.secondary, threshold)) return *limit.secondary->reset_at;
  return std::nullopt;
}

}  // namespace

std::optional<std::chrono::nanoseconds> parse_retry_after(std::optional<std::string_view> value,
                                                          Clock::system_time now) {
  if (!value || !is_header_text(*value)) return std::nullopt;
  const std::string_view trimmed = ascii::trim(*value);
  std::string_view number = trimmed;
  if (number.starts_with('+')) number.remove_prefix(1);
  if (auto n = whole_seconds(number)) {
    if (*n == 0) return kMinRetry;
    return *n >= static_cast<std::uint64_t>(kMaxRetry.count()) ? std::chrono::nanoseconds(kMaxRetry)
                                                                : std::chrono::seconds(*n);
  }
  const auto date = http_date::parse(trimmed, now);
  if (!date) return std::nullopt;
  // Far dates stay in seconds: a year-9999 date does not fit the clock's nanoseconds.
  const auto now_secs = std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count();
  if (*date > now_secs + kMaxRetry.count() + 1) return kMaxRetry;
  if (*date < now_secs) return kMinRetry;
  const auto delay = std::chrono::duration_cast<std::chrono::nanoseconds>(
      Clock::system_time(std::chrono::seconds(*date)) - now);
  if (delay < kMinRetry) return kMinRetry;
  if (delay > kMaxRetry) return kMaxRetry;
  return delay;
}

std::optional<std::int64_t> plan_limit_exhaustion(settings::EndpointKind kind, std::string_view model,
                                                  const net::Headers& headers) {
  if (kind != settings::EndpointKind::OpenAiPlan) return std::nullopt;
  const auto snapshot = rate_limits::from_headers(headers);
  if (!snapshot) return std::nullopt;

  double threshold = 100;
  if (std::holds_alternative<ReachedTypeUpdate::Set>(snapshot->reached_type.v)) {
    // The plan said a limit was reached without saying which window: the fullest ones are it.
    threshold = 0;
    for (const MeteredLimit& limit : snapshot->limits) {
      for (const auto* w : {&limit.primary, &limit.secondary})
        if (*w && !std::isnan((*w)->used_percent)) threshold = std::max(threshold, (*w)->used_percent);
    }
    threshold = std::min(threshold, 100.0);
    if (threshold <= 0) return std::nullopt;
  }

  const std::string wanted = limit_key(model);
  std::optional<std::int64_t> codex;
  std::optional<std::int64_t> earliest;
  for (const MeteredLimit& limit : snapshot->limits) {
    const auto reset = candidate_reset(limit, threshold);
    if (!reset) continue;
    if (limit.name && limit_key(*limit.name) == wanted) return reset;
    if (!codex && limit.id == "codex") codex = reset;
    if (!earliest || *reset < *earliest) earliest = reset;
  }
  return codex ? codex : earliest;
}

}  // namespace corvane::router::upstream_http
