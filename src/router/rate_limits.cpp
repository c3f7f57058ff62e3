#include "router/rate_limits.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include <nlohmann/json.hpp>

#include "base/ascii.h"
#include "base/utf8.h"
#include "router/generation.h"
#include "router/json_access.h"

namespace corvane::router::rate_limits {

namespace {

using json_access::as_signed;
using json_access::member;
using json_access::string_member;

constexpr std::string_view kPrimarySuffix = "-primary-used-percent";

std::optional<double> parse_float(std::string_view text) {
  if (text.starts_with('+')) {
    text.remove_prefix(1);
    if (text.starts_with('+') || text.starts_with('-')) return std::nullopt;
  }
  double value = 0;
  const auto* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (ec != std::errc() || ptr != end || !std::isfinite(value)) return std::nullopt;
  return value;
}

std::optional<std::int64_t> parse_integer(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  for (char c : text)
    if (c < '0' || c > '9') return std::nullopt;
  // Read as unsigned magnitude so that the most negative value fits.
  std::uint64_t magnitude = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
  if (ec != std::errc()) return std::nullopt;
  if (negative) {
    if (magnitude > static_cast<std::uint64_t>(INT64_MAX) + 1) return std::nullopt;
    return static_cast<std::int64_t>(0 - magnitude);
  }
  if (magnitude > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
  return static_cast<std::int64_t>(magnitude);
}

class HeaderReader {
 public:
  explicit HeaderReader(const net::Headers& headers) : headers_(headers) {}

  // The first value of the header, when every byte is a tab or printable ASCII and something is left
  // after trimming.
  std::optional<std::string_view> text(std::string_view name) const {
    for (const auto& h : headers_) {
      if (!ascii::iequals(h.name, name)) continue;
      for (unsigned char c : h.value)
        if (c != '\t' && (c < 0x20 || c > 0x7E)) return std::nullopt;
      auto trimmed = ascii::trim(h.value, " \t");
      if (trimmed.empty()) return std::nullopt;
      return trimmed;
    }
    return std::nullopt;
  }
  std::optional<bool> boolean(std::string_view name) const {
    auto t = text(name);
    if (!t) return std::nullopt;
    if (*t == "1" || ascii::iequals(*t, "true")) return true;
    if (*t == "0" || ascii::iequals(*t, "false")) return false;
    return std::nullopt;
  }
  std::optional<std::int64_t> integer(std::string_view name) const {
    auto t = text(name);
    return t ? parse_integer(*t) : std::nullopt;
  }
  std::optional<double> number(std::string_view name) const {
    auto t = text(name);
    return t ? parse_float(*t) : std::nullopt;
  }

 private:
  const net::Headers& headers_;
};

std::optional<RateLimitWindow> header_window(const HeaderReader& h, const std::string& id, std::string_view which) {
  const std::string p = "x-" + id + "-" + std::string(which);
  auto used = h.number(p + "-used-percent");
  if (!used) return std::nullopt;
  RateLimitWindow w;
  w.used_percent = *used;
  w.window_minutes = h.integer(p + "-window-minutes");
  w.reset_at = h.integer(p + "-reset-at");
  const bool says_more = (w.window_minutes && *w.window_minutes != 0) || (w.reset_at && *w.reset_at != 0);
  if (*used == 0 && !says_more) return std::nullopt;  // an idle limit reports nothing worth keeping
  return w;
}

std::optional<RateLimitWindow> json_window(const nlohmann::json* v) {
  if (v == nullptr || !v->is_object()) return std::nullopt;
  const auto* used = member(v, "used_percent");
  if (used == nullptr || !used->is_number()) return std::nullopt;
  RateLimitWindow w;
  w.used_percent = used->get<double>();
  w.window_minutes = as_signed(member(v, "window_minutes"));
  w.reset_at = as_signed(member(v, "reset_at"));
  return w;
}

}  // namespace

std::optional<std::uint64_t> balance_micros(std::string_view text) {
  auto value = parse_float(ascii::trim(text, " \t\r\n"));
  if (!value) return std::nullopt;
  auto micros = generation::cost_usd_micros(*value);
  if (!micros) return std::nullopt;
  return *micros;
}

std::optional<RateLimitSnapshot> from_headers(const net::Headers& headers) {
  const HeaderReader h(headers);
  RateLimitSnapshot snap;
  if (auto t = h.text("x-codex-plan-type")) snap.plan_type = std::string(*t);
  if (auto t = h.text("x-codex-active-limit")) snap.active_limit = std::string(*t);

  std::vector<std::string> ids;
  for (const auto& header : headers) {
    const std::string name = ascii::to_lower(header.name);
    if (name.size() >= 23 && name.starts_with("x-") && name.ends_with(kPrimarySuffix))
      ids.push_back(name.substr(2, name.size() - 2 - kPrimarySuffix.size()));
  }
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  if (auto codex = std::find(ids.begin(), ids.end(), "codex"); codex != ids.end())
    std::rotate(ids.begin(), codex, codex + 1);
  for (const auto& id : ids) {
    MeteredLimit limit;
    limit.id = id;
    limit.primary = header_window(h, id, "primary");
    limit.secondary = header_window(h, id, "secondary");
    if (!limit.primary && !limit.secondary) continue;
    if (auto t = h.text("x-" + id + "-limit-name")) limit.name = std::string(*t);
    snap.limits.push_back(std::move(limit));
  }

  if (auto has = h.boolean("x-codex-credits-has-credits")) {
    if (auto unlimited = h.boolean("x-codex-credits-unlimited")) {
      CreditsSnapshot credits{*has, *unlimited, std::nullopt};
      if (auto t = h.text("x-codex-credits-balance")) credits.balance_micros = balance_micros(*t);
      snap.credits = credits;
    }
  }
  const auto reached = h.text("x-codex-rate-limit-reached-type");
  if (reached) {
    snap.reached_type.v = ReachedTypeUpdate::Set{std::string(*reached)};
  } else {
    snap.reached_type.v = ReachedTypeUpdate::Clear{};
  }
  if (!snap.plan_type && !snap.active_limit && !snap.credits && snap.limits.empty() && !reached) return std::nullopt;
  return snap;
}

std::optional<RateLimitSnapshot> from_stream_event(const nlohmann::json& event) {
  if (string_member(event, "type") != std::optional<std::string_view>("codex.rate_limits")) return std::nullopt;
  std::optional<std::string_view> label;
  if (const auto* metered = member(event, "metered_limit_name")) {
    label = json_access::as_string(metered);
  } else {
    label = string_member(event, "limit_name");
  }
  MeteredLimit limit;
  if (label) label = utf8::trim_white_space(*label);
  if (label && !label->empty()) {
    limit.id = ascii::to_lower(*label);
    std::replace(limit.id.begin(), limit.id.end(), '-', '_');
    limit.name = std::string(*label);
  } else {
    limit.id = "codex";
  }
  RateLimitSnapshot snap;
  if (const auto* windows = member(event, "rate_limits")) {
    limit.primary = json_window(member(windows, "primary"));
    limit.secondary = json_window(member(windows, "secondary"));
  }
  if (limit.primary || limit.secondary) snap.limits.push_back(std::move(limit));
  if (auto plan = string_member(event, "plan_type")) snap.plan_type = std::string(*plan);
  if (const auto* credits = member(event, "credits"); credits != nullptr && credits->is_object()) {
    const auto* has = member(credits, "has_credits");
    if (has != nullptr && has->is_boolean()) {
      CreditsSnapshot c;
      c.has_credits = has->get<bool>();
      const auto* unlimited = member(credits, "unlimited");
      c.unlimited = unlimited != nullptr && unlimited->is_boolean() && unlimited->get<bool>();
      if (auto balance = string_member(credits, "balance")) c.balance_micros = balance_micros(*balance);
      snap.credits = c;
    }
  }
  snap.reached_type.v = ReachedTypeUpdate::Keep{};
  if (!snap.plan_type && !snap.credits && snap.limits.empty()) return std::nullopt;
  return snap;
}

}  // namespace corvane::router::rate_limits
