#include "settings/plans/plan_status.h"

#include <cmath>

#include <nlohmann/json.hpp>

#include "base/json/codec.h"
#include "base/json/writer.h"

namespace corvane::settings {

namespace {

void text_or_null(json::Writer& w, const std::optional<std::string>& text) {
  if (text) w.string(*text);
  else w.null();
}

void finite_or_null(json::Writer& w, std::optional<double> v) {
  if (v && std::isfinite(*v)) w.f64(*v);
  else w.null();
}

void write_window(json::Writer& w, const std::optional<UsageWindow>& window) {
  if (!window) return w.null();
  w.begin_object();
  w.key("usedPercent");
  finite_or_null(w, window->used_percent);
  w.comma();
  w.key("windowMinutes");
  if (window->window_minutes) w.u64(*window->window_minutes);
  else w.null();
  w.comma();
  w.key("resetsAt");
  if (window->resets_at) w.i64(*window->resets_at);
  else w.null();
  w.end_object();
}

}  // namespace

namespace plan_usage {

void write_json(json::Writer& w, const PlanUsage& usage) {
  w.begin_object();
  w.key("planType");
  text_or_null(w, usage.plan_type);
  w.comma();
  w.key("allowed");
  w.boolean(usage.allowed);
  w.comma();
  w.key("limitReached");
  w.boolean(usage.limit_reached);
  w.comma();
  w.key("limitReachedType");
  text_or_null(w, usage.limit_reached_type);
  w.comma();
  w.key("primary");
  write_window(w, usage.primary);
  w.comma();
  w.key("secondary");
  write_window(w, usage.secondary);
  w.comma();
  w.key("families");
  w.begin_array();
  for (std::size_t i = 0; i < usage.families.size(); ++i) {
    const UsageFamily& f = usage.families[i];
    if (i) w.comma();
    w.begin_object();
    w.key("label");
    w.string(f.label);
    w.comma();
    w.key("limitReached");
    w.boolean(f.limit_reached);
    w.comma();
    w.key("primary");
    write_window(w, f.primary);
    w.comma();
    w.key("secondary");
    write_window(w, f.secondary);
    w.end_object();
  }
  w.end_array();
  w.comma();
  w.key("credits");
  w.begin_object();
  w.key("hasCredits");
  w.boolean(usage.credits.has_credits);
  w.comma();
  w.key("unlimited");
  w.boolean(usage.credits.unlimited);
  w.comma();
  w.key("overageLimitReached");
  w.boolean(usage.credits.overage_limit_reached);
  w.comma();
  w.key("balance");
  finite_or_null(w, usage.credits.balance);
  w.end_object();
  w.end_object();
}

std::string to_json(const PlanUsage& usage) {
  std::string out;
  json::Writer w(out);
  write_json(w, usage);
  return out;
}

}  // namespace plan_usage

std::string_view plan_state_name(PlanState state) {
  switch (state) {
    case PlanState::Disconnected:
      return "disconnected";
    case PlanState::PendingBrowser:
      return "pendingBrowser";
    case PlanState::PendingDevice:
      return "pendingDevice";
    case PlanState::Connected:
      return "connected";
    case PlanState::NeedsReauth:
      return "needsReauth";
    case PlanState::KeychainUnavailable:
      return "keychainUnavailable";
  }
  return "disconnected";
}

std::expected<DeviceCodePrompt, PlanAuthError> DeviceCodePrompt::from_reply(
    std::string user_code, std::optional<std::string> verification_uri,
    std::optional<std::string> verification_uri_complete, std::int64_t expires_at) {
  if (!verification_uri) verification_uri = verification_uri_complete;
  if (!verification_uri) return std::unexpected(PlanAuthError::of(PlanAuthError::Kind::BadResponse));
  DeviceCodePrompt p;
  p.user_code = std::move(user_code);
  p.verification_url = std::move(*verification_uri);
  if (verification_uri_complete && *verification_uri_complete != p.verification_url)
    p.verification_url_complete = std::move(verification_uri_complete);
  p.expires_at = expires_at;
  return p;
}

void PlanStatus::write_json(json::Writer& w) const {
  w.begin_object();
  w.key("state");
  w.string(plan_state_name(state));
  w.comma();
  w.key("label");
  text_or_null(w, label);
  w.comma();
  w.key("usage");
  if (usage) plan_usage::write_json(w, *usage);
  else w.null();
  w.comma();
  w.key("device");
  if (device) {
    w.begin_object();
    w.key("userCode");
    w.string(device->user_code);
    w.comma();
    w.key("verificationUrl");
    w.string(device->verification_url);
    w.comma();
    w.key("verificationUrlComplete");
    text_or_null(w, device->verification_url_complete);
    w.comma();
    w.key("expiresAt");
    w.i64(device->expires_at);
    w.end_object();
  } else {
    w.null();
  }
  w.comma();
  w.key("detail");
  text_or_null(w, detail);
  w.comma();
  w.key("usable");
  w.boolean(usable);
  w.comma();
  w.key("browserFlow");
  w.boolean(browser_flow);
  w.end_object();
}

std::string PlanStatus::to_json() const {
  std::string out;
  json::Writer w(out);
  write_json(w);
  return out;
}

nlohmann::json PlanStatus::to_json_value() const {
  // Through our own reader, so numbers keep the classes the text gave them.
  auto value = json::from_json<nlohmann::json>(to_json());
  return value ? std::move(*value) : nlohmann::json();
}

}  // namespace corvane::settings
