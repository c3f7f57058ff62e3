#pragma once
// The JSON forms of the provider plans' usage replies: ChatGPT's usage, xAI's user and billing records,
// Kimi's usage and MiniMax's remains. All are only read, on the reply road (json::from_json<T>):
// unknown keys skipped, a named key given twice refused, every record also taken as an array of its
// values in key order. Interpreting them is the usage readers' business.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json/codec.h"

namespace corvane::json {
struct RecordDesc;
}

namespace corvane::settings::plan_usage_forms {

// Any JSON number, held as a double; anything else is refused ("expected f64").
struct Number {
  double value = 0;
  bool operator==(const Number&) const = default;
};

// Never refused: a finite number as it is, a text spelling a finite decimal number (trimmed), else none:
// "nan", "inf", hex and numbers too large for a double are none.
struct Lenient {
  std::optional<double> value;
  bool operator==(const Lenient&) const = default;
};

struct RawWindow {
  Lenient used_percent;
  Lenient limit_window_seconds;
  Lenient reset_at;
  // None below zero or for nan; the fraction cut off; saturated at the largest 64-bit value.
  std::optional<std::uint64_t> window_seconds() const;
  // The fraction cut off, saturated at the 64-bit limits, nan as 0.
  std::optional<std::int64_t> reset_at_seconds() const;
  static const json::RecordDesc& json_record();
};

struct RawRateLimit {
  std::optional<bool> allowed;
  bool limit_reached = false;
  std::optional<RawWindow> primary_window;
  std::optional<RawWindow> secondary_window;
  static const json::RecordDesc& json_record();
};

struct RawReachedType {
  std::optional<std::string> type;
  static const json::RecordDesc& json_record();
};

struct RawAdditionalLimit {
  std::optional<std::string> limit_name;
  std::optional<std::string> metered_feature;
  std::optional<RawRateLimit> rate_limit;
  static const json::RecordDesc& json_record();
};

struct RawCredits {
  bool has_credits = false;
  bool unlimited = false;
  bool overage_limit_reached = false;
  Lenient balance;
  static const json::RecordDesc& json_record();
};

struct RawUsage {
  std::optional<std::string> plan_type;
  std::optional<RawRateLimit> rate_limit;
  std::optional<RawReachedType> rate_limit_reached_type;
  std::optional<std::vector<RawAdditionalLimit>> additional_rate_limits;
  std::optional<RawCredits> credits;
  static const json::RecordDesc& json_record();
};

struct RawXaiUser {
  std::optional<std::string> user_id;            // "userId"
  std::optional<std::string> subscription_tier;  // "subscriptionTier"
  static const json::RecordDesc& json_record();
};

struct RawXaiCents {
  std::int64_t val = 0;
  bool operator==(const RawXaiCents&) const = default;
  static const json::RecordDesc& json_record();
};

struct RawXaiPeriod {
  std::optional<std::string> start;
  std::optional<std::string> end;
  static const json::RecordDesc& json_record();
};

struct RawXaiBillingConfig {
  std::optional<Number> credit_usage_percent;  // "creditUsagePercent"
  std::optional<RawXaiPeriod> current_period;  // "currentPeriod"
  RawXaiCents on_demand_cap;                   // "onDemandCap"
  RawXaiCents on_demand_used;                  // "onDemandUsed"
  RawXaiCents prepaid_balance;                 // "prepaidBalance"
  static const json::RecordDesc& json_record();
};

struct RawXaiBilling {
  std::optional<RawXaiBillingConfig> config;
  static const json::RecordDesc& json_record();
};

// Sixteen keys, each kept as the JSON value that arrived (null as none).
struct RawKimiDetail {
  std::optional<nlohmann::json> limit, used, remaining, name, title, scope, duration, time_unit, reset_at_snake,
      reset_at_camel, reset_time_snake, reset_time_camel, reset_in_snake, reset_in_camel, ttl, window;
  static const json::RecordDesc& json_record();
};

// A limit row: its window, its nested detail, and the detail made of the row's other keys.
struct RawKimiLimit {
  std::optional<nlohmann::json> window;
  std::optional<RawKimiDetail> detail;
  RawKimiDetail inline_detail;  // its window is always none
};

struct RawKimiUsage {
  std::optional<RawKimiDetail> usage;
  std::optional<std::vector<RawKimiLimit>> limits;
  static const json::RecordDesc& json_record();
};

struct RawMinimaxModel {
  std::optional<std::string> model_name;
  std::optional<std::int64_t> start_time;
  std::optional<std::int64_t> end_time;
  std::optional<std::int64_t> current_interval_status;
  std::optional<Number> current_interval_remaining_percent;
  std::optional<std::int64_t> weekly_start_time;
  std::optional<std::int64_t> weekly_end_time;
  std::optional<std::int64_t> current_weekly_status;
  std::optional<Number> current_weekly_remaining_percent;
  static const json::RecordDesc& json_record();
};

struct RawMinimaxBaseResp {
  std::int64_t status_code = 0;
  std::optional<std::string> status_msg;
  static const json::RecordDesc& json_record();
};

struct RawMinimaxRemains {
  std::optional<std::vector<RawMinimaxModel>> model_remains;
  std::optional<RawMinimaxBaseResp> base_resp;
  static const json::RecordDesc& json_record();
};

}  // namespace corvane::settings::plan_usage_forms

namespace corvane::json {
template <>
struct Codec<settings::plan_usage_forms::Number> {
  static Status read(Reader& r, settings::plan_usage_forms::Number& v);
  static void write(Writer& w, const settings::plan_usage_forms::Number& v);
};
template <>
struct Codec<settings::plan_usage_forms::Lenient> {
  static Status read(Reader& r, settings::plan_usage_forms::Lenient& v);
  static void write(Writer& w, const settings::plan_usage_forms::Lenient& v);
};
template <>
struct Codec<settings::plan_usage_forms::RawKimiLimit> {
  static Status read(Reader& r, settings::plan_usage_forms::RawKimiLimit& v);
  static void write(Writer& w, const settings::plan_usage_forms::RawKimiLimit& v);
};
}  // namespace corvane::json
