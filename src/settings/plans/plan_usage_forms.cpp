#include "settings/plans/plan_usage_forms.h"

#include <cmath>
#include <limits>

#include "base/json/reader.h"
#include "base/json/record.h"
#include "base/try.h"
#include "settings/openrouter/openrouter_forms.h"

namespace corvane::settings::plan_usage_forms {

using json::field;
using json::Presence;

namespace {

constexpr json::FieldDesc kRawWindowFields[] = {
    field<&RawWindow::used_percent>("used_percent", Presence::Defaulted),
    field<&RawWindow::limit_window_seconds>("limit_window_seconds", Presence::Defaulted),
    field<&RawWindow::reset_at>("reset_at", Presence::Defaulted),
};
constexpr json::RecordDesc kRawWindow = json::record("struct RawWindow", kRawWindowFields);

constexpr json::FieldDesc kRawRateLimitFields[] = {
    field<&RawRateLimit::allowed>("allowed", Presence::Defaulted),
    field<&RawRateLimit::limit_reached>("limit_reached", Presence::Defaulted),
    field<&RawRateLimit::primary_window>("primary_window", Presence::Defaulted),
    field<&RawRateLimit::secondary_window>("secondary_window", Presence::Defaulted),
};
constexpr json::RecordDesc kRawRateLimit = json::record("struct RawRateLimit", kRawRateLimitFields);

constexpr json::FieldDesc kRawReachedTypeFields[] = {field<&RawReachedType::type>("type", Presence::Defaulted)};
constexpr json::RecordDesc kRawReachedType = json::record("struct RawReachedType", kRawReachedTypeFields);

constexpr json::FieldDesc kRawAdditionalLimitFields[] = {
    field<&RawAdditionalLimit::limit_name>("limit_name", Presence::Defaulted),
    field<&RawAdditionalLimit::metered_feature>("metered_feature", Presence::Defaulted),
    field<&RawAdditionalLimit::rate_limit>("rate_limit", Presence::Defaulted),
};
constexpr json::RecordDesc kRawAdditionalLimit = json::record("struct RawAdditionalLimit", kRawAdditionalLimitFields);

constexpr json::FieldDesc kRawCreditsFields[] = {
    field<&RawCredits::has_credits>("has_credits", Presence::Defaulted),
    field<&RawCredits::unlimited>("unlimited", Presence::Defaulted),
    field<&RawCredits::overage_limit_reached>("overage_limit_reached", Presence::Defaulted),
    field<&RawCredits::balance>("balance", Presence::Defaulted),
};
constexpr json::RecordDesc kRawCredits = json::record("struct RawCredits", kRawCreditsFields);

constexpr json::FieldDesc kRawUsageFields[] = {
    field<&RawUsage::plan_type>("plan_type", Presence::Defaulted),
    field<&RawUsage::rate_limit>("rate_limit", Presence::Defaulted),
    field<&RawUsage::rate_limit_reached_type>("rate_limit_reached_type", Presence::Defaulted),
    field<&RawUsage::additional_rate_limits>("additional_rate_limits", Presence::Defaulted),
    field<&RawUsage::credits>("credits", Presence::Defaulted),
};
constexpr json::RecordDesc kRawUsage = json::record("struct RawUsage", kRawUsageFields);

constexpr json::FieldDesc kRawXaiUserFields[] = {
    field<&RawXaiUser::user_id>("userId", Presence::Defaulted),
    field<&RawXaiUser::subscription_tier>("subscriptionTier", Presence::Defaulted),
};
constexpr json::RecordDesc kRawXaiUser = json::record("struct RawXaiUser", kRawXaiUserFields);

constexpr json::FieldDesc kRawXaiCentsFields[] = {field<&RawXaiCents::val>("val", Presence::Defaulted)};
constexpr json::RecordDesc kRawXaiCents = json::record("struct RawXaiCents", kRawXaiCentsFields);

constexpr json::FieldDesc kRawXaiPeriodFields[] = {
    field<&RawXaiPeriod::start>("start", Presence::Defaulted),
    field<&RawXaiPeriod::end>("end", Presence::Defaulted),
};
constexpr json::RecordDesc kRawXaiPeriod = json::record("struct RawXaiPeriod", kRawXaiPeriodFields);

constexpr json::FieldDesc kRawXaiBillingConfigFields[] = {
    field<&RawXaiBillingConfig::credit_usage_percent>("creditUsagePercent", Presence::Defaulted),
    field<&RawXaiBillingConfig::current_period>("currentPeriod", Presence::Defaulted),
    field<&RawXaiBillingConfig::on_demand_cap>("onDemandCap", Presence::Defaulted),
    field<&RawXaiBillingConfig::on_demand_used>("onDemandUsed", Presence::Defaulted),
    field<&RawXaiBillingConfig::prepaid_balance>("prepaidBalance", Presence::Defaulted),
};
constexpr json::RecordDesc kRawXaiBillingConfig = json::record("struct RawXaiBillingConfig", kRawXaiBillingConfigFields);

constexpr json::FieldDesc kRawXaiBillingFields[] = {field<&RawXaiBilling::config>("config", Presence::Defaulted)};
constexpr json::RecordDesc kRawXaiBilling = json::record("struct RawXaiBilling", kRawXaiBillingFields);

constexpr json::FieldDesc kRawKimiDetailFields[] = {
    field<&RawKimiDetail::limit>("limit", Presence::Defaulted),
    field<&RawKimiDetail::used>("used", Presence::Defaulted),
    field<&RawKimiDetail::remaining>("remaining", Presence::Defaulted),
    field<&RawKimiDetail::name>("name", Presence::Defaulted),
    field<&RawKimiDetail::title>("title", Presence::Defaulted),
    field<&RawKimiDetail::scope>("scope", Presence::Defaulted),
    field<&RawKimiDetail::duration>("duration", Presence::Defaulted),
    field<&RawKimiDetail::time_unit>("timeUnit", Presence::Defaulted),
    field<&RawKimiDetail::reset_at_snake>("reset_at", Presence::Defaulted),
    field<&RawKimiDetail::reset_at_camel>("resetAt", Presence::Defaulted),
    field<&RawKimiDetail::reset_time_snake>("reset_time", Presence::Defaulted),
    field<&RawKimiDetail::reset_time_camel>("resetTime", Presence::Defaulted),
    field<&RawKimiDetail::reset_in_snake>("reset_in", Presence::Defaulted),
    field<&RawKimiDetail::reset_in_camel>("resetIn", Presence::Defaulted),
    field<&RawKimiDetail::ttl>("ttl", Presence::Defaulted),
    field<&RawKimiDetail::window>("window", Presence::Defaulted),
};
constexpr json::RecordDesc kRawKimiDetail = json::record("struct RawKimiDetail", kRawKimiDetailFields);

constexpr json::FieldDesc kRawKimiUsageFields[] = {
    field<&RawKimiUsage::usage>("usage", Presence::Defaulted),
    field<&RawKimiUsage::limits>("limits", Presence::Defaulted),
};
constexpr json::RecordDesc kRawKimiUsage = json::record("struct RawKimiUsage", kRawKimiUsageFields);

constexpr json::FieldDesc kRawMinimaxModelFields[] = {
    field<&RawMinimaxModel::model_name>("model_name", Presence::Defaulted),
    field<&RawMinimaxModel::start_time>("start_time", Presence::Defaulted),
    field<&RawMinimaxModel::end_time>("end_time", Presence::Defaulted),
    field<&RawMinimaxModel::current_interval_status>("current_interval_status", Presence::Defaulted),
    field<&RawMinimaxModel::current_interval_remaining_percent>("current_interval_remaining_percent", Presence::Defaulted),
    field<&RawMinimaxModel::weekly_start_time>("weekly_start_time", Presence::Defaulted),
    field<&RawMinimaxModel::weekly_end_time>("weekly_end_time", Presence::Defaulted),
    field<&RawMinimaxModel::current_weekly_status>("current_weekly_status", Presence::Defaulted),
    field<&RawMinimaxModel::current_weekly_remaining_percent>("current_weekly_remaining_percent", Presence::Defaulted),
};
constexpr json::RecordDesc kRawMinimaxModel = json::record("struct RawMinimaxModel", kRawMinimaxModelFields);

constexpr json::FieldDesc kRawMinimaxBaseRespFields[] = {
    field<&RawMinimaxBaseResp::status_code>("status_code", Presence::Defaulted),
    field<&RawMinimaxBaseResp::status_msg>("status_msg", Presence::Defaulted),
};
constexpr json::RecordDesc kRawMinimaxBaseResp = json::record("struct RawMinimaxBaseResp", kRawMinimaxBaseRespFields);

constexpr json::FieldDesc kRawMinimaxRemainsFields[] = {
    field<&RawMinimaxRemains::model_remains>("model_remains", Presence::Defaulted),
    field<&RawMinimaxRemains::base_resp>("base_resp", Presence::Defaulted),
};
constexpr json::RecordDesc kRawMinimaxRemains = json::record("struct RawMinimaxRemains", kRawMinimaxRemainsFields);

// The detail keys of a Kimi limit row held as a value: members by name, or the array form by position.
RawKimiDetail detail_from_value(const nlohmann::json& value, bool skip_window) {
  static constexpr std::optional<nlohmann::json> RawKimiDetail::*kMembers[] = {
      &RawKimiDetail::limit,          &RawKimiDetail::used,            &RawKimiDetail::remaining,
      &RawKimiDetail::name,           &RawKimiDetail::title,           &RawKimiDetail::scope,
      &RawKimiDetail::duration,       &RawKimiDetail::time_unit,       &RawKimiDetail::reset_at_snake,
      &RawKimiDetail::reset_at_camel, &RawKimiDetail::reset_time_snake, &RawKimiDetail::reset_time_camel,
      &RawKimiDetail::reset_in_snake, &RawKimiDetail::reset_in_camel,  &RawKimiDetail::ttl,
      &RawKimiDetail::window,
  };
  RawKimiDetail d;
  for (std::size_t i = 0; i < std::size(kMembers); ++i) {
    const std::string_view key = kRawKimiDetailFields[i].key;
    if (skip_window && key == "window") continue;
    const nlohmann::json* v = nullptr;
    if (value.is_object()) {
      auto it = value.find(std::string(key));
      if (it != value.end()) v = &*it;
    } else if (value.is_array() && i < value.size()) {
      v = &value[i];
    }
    if (v && !v->is_null()) d.*kMembers[i] = *v;
  }
  return d;
}

}  // namespace

const json::RecordDesc& RawWindow::json_record() { return kRawWindow; }
const json::RecordDesc& RawRateLimit::json_record() { return kRawRateLimit; }
const json::RecordDesc& RawReachedType::json_record() { return kRawReachedType; }
const json::RecordDesc& RawAdditionalLimit::json_record() { return kRawAdditionalLimit; }
const json::RecordDesc& RawCredits::json_record() { return kRawCredits; }
const json::RecordDesc& RawUsage::json_record() { return kRawUsage; }
const json::RecordDesc& RawXaiUser::json_record() { return kRawXaiUser; }
const json::RecordDesc& RawXaiCents::json_record() { return kRawXaiCents; }
const json::RecordDesc& RawXaiPeriod::json_record() { return kRawXaiPeriod; }
const json::RecordDesc& RawXaiBillingConfig::json_record() { return kRawXaiBillingConfig; }
const json::RecordDesc& RawXaiBilling::json_record() { return kRawXaiBilling; }
const json::RecordDesc& RawKimiDetail::json_record() { return kRawKimiDetail; }
const json::RecordDesc& RawKimiUsage::json_record() { return kRawKimiUsage; }
const json::RecordDesc& RawMinimaxModel::json_record() { return kRawMinimaxModel; }
const json::RecordDesc& RawMinimaxBaseResp::json_record() { return kRawMinimaxBaseResp; }
const json::RecordDesc& RawMinimaxRemains::json_record() { return kRawMinimaxRemains; }

std::optional<std::uint64_t> RawWindow::window_seconds() const {
  if (!limit_window_seconds.value) return std::nullopt;
  const double v = *limit_window_seconds.value;
  if (std::isnan(v) || v < 0) return std::nullopt;
  if (v >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(v);
}

std::optional<std::int64_t> RawWindow::reset_at_seconds() const {
  if (!reset_at.value) return std::nullopt;
  const double v = *reset_at.value;
  if (std::isnan(v)) return 0;
  if (v >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
  if (v < -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(v);
}

}  // namespace corvane::settings::plan_usage_forms

namespace corvane::json {

namespace forms = settings::plan_usage_forms;

Status Codec<forms::Number>::read(Reader& r, forms::Number& v) {
  const int c = r.peek();
  if (c == '-' || (c >= '0' && c <= '9')) {
    auto n = TRY(r.number());
    switch (n.cls) {
      case Number::Class::Unsigned: v.value = static_cast<double>(n.u); break;
      case Number::Class::Negative: v.value = static_cast<double>(n.i); break;
      case Number::Class::Float: v.value = n.f; break;
    }
    return {};
  }
  return std::unexpected(r.invalid_type("f64"));
}

void Codec<forms::Number>::write(Writer& w, const forms::Number& v) { w.f64(v.value); }

Status Codec<forms::Lenient>::read(Reader& r, forms::Lenient& v) {
  const int c = r.peek();
  if (c == '-' || (c >= '0' && c <= '9')) {
    forms::Number n;
    TRY(Codec<forms::Number>::read(r, n));
    v.value = n.value;
    if (!std::isfinite(n.value)) v.value.reset();
    return {};
  }
  if (c == '"') {
    r.bump();
    auto text = TRY(r.string_body());
    // Only decimal spellings count: "nan" and "inf" would poison clamping and the interface's JSON.
    v.value = settings::openrouter_forms::parse_price_text(text);
    if (v.value && !std::isfinite(*v.value)) v.value.reset();
    return {};
  }
  v.value.reset();
  return r.skip_value();
}

void Codec<forms::Lenient>::write(Writer& w, const forms::Lenient& v) {
  if (v.value) {
    w.f64(*v.value);
  } else {
    w.null();
  }
}

Status Codec<forms::RawKimiLimit>::read(Reader& r, forms::RawKimiLimit& v) {
  if (r.peek() != '{') return std::unexpected(r.invalid_type("struct RawKimiLimit"));
  auto row = TRY(de::json_value(r));
  if (auto it = row.find("window"); it != row.end() && !it->is_null()) v.window = *it;
  if (auto it = row.find("detail"); it != row.end() && !it->is_null()) {
    if (!it->is_object() && !it->is_array()) {
      return std::unexpected(r.error(DecodeError::Kind::InvalidType,
                                     "invalid type: " + de::describe_value(*it) + ", expected struct RawKimiDetail"));
    }
    v.detail = forms::detail_from_value(*it, false);
  }
  v.inline_detail = forms::detail_from_value(row, true);
  return {};
}

void Codec<forms::RawKimiLimit>::write(Writer& w, const forms::RawKimiLimit&) { w.null(); }

}  // namespace corvane::json
