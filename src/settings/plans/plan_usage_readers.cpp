#include "settings/plans/plan_usage_readers.h"

#include <chrono>
#include <cmath>
#include <limits>
#include <string>

#include <nlohmann/json.hpp>

#include "base/json/codec.h"
#include "settings/plans/plan_usage_forms.h"
#include "settings/plans/xai_usage.h"
#include "settings/unicode_text.h"

namespace corvane::settings::plan_usage {

namespace forms = plan_usage_forms;

namespace {

constexpr std::int64_t kI64Max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kI64Min = std::numeric_limits<std::int64_t>::min();

PlanAuthError unreadable(std::string_view provider, std::string_view cause) {
  std::string text = "Brisklode could not read your ";
  text += provider;
  text += " plan usage: ";
  text += cause;
  return PlanAuthError::rejected(std::move(text), std::nullopt, 200);
}

// A NaN never gets this far (lenient numbers refuse it), but a clamp that let one through would hand
// it to the interface's JSON, so it falls to 0 here too.
double clamp_percent(double v) {
  if (!(v >= 0)) return 0;
  return v > 100 ? 100 : v;
}

std::uint64_t minutes_up(std::uint64_t seconds) { return seconds / 60 + (seconds % 60 != 0 ? 1 : 0); }

std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_add_overflow(a, b, &out)) return b > 0 ? kI64Max : kI64Min;
  return out;
}

std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_sub_overflow(a, b, &out)) return b < 0 ? kI64Max : kI64Min;
  return out;
}

// Days from 1970-01-01 to a proleptic Gregorian date.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

bool leap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

const nlohmann::json* ptr(const std::optional<nlohmann::json>& v) { return v ? &*v : nullptr; }

const nlohmann::json* member(const std::optional<nlohmann::json>& object, const char* key) {
  if (!object || !object->is_object()) return nullptr;
  auto it = object->find(key);
  return it == object->end() ? nullptr : &*it;
}

}  // namespace

std::optional<std::int64_t> rfc3339_seconds(std::string_view t) {
  std::size_t i = 0;
  auto digits = [&](std::size_t n) -> std::optional<unsigned> {
    if (i + n > t.size()) return std::nullopt;
    unsigned v = 0;
    for (std::size_t k = 0; k < n; ++k) {
      const char c = t[i + k];
      if (c < '0' || c > '9') return std::nullopt;
      v = v * 10 + static_cast<unsigned>(c - '0');
    }
    i += n;
    return v;
  };
  auto expect = [&](char c) {
    if (i < t.size() && t[i] == c) {
      ++i;
      return true;
    }
    return false;
  };
  const auto year = digits(4);
  if (!year || !expect('-')) return std::nullopt;
  const auto month = digits(2);
  if (!month || !expect('-')) return std::nullopt;
  const auto day = digits(2);
  if (!day || i >= t.size() || (t[i] != 'T' && t[i] != 't' && t[i] != ' ')) return std::nullopt;
  ++i;
  const auto hour = digits(2);
  if (!hour || !expect(':')) return std::nullopt;
  const auto minute = digits(2);
  if (!minute || !expect(':')) return std::nullopt;
  const auto second = digits(2);
  if (!second) return std::nullopt;
  if (expect('.')) {
    const std::size_t start = i;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
    if (i == start) return std::nullopt;
  }
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (*month < 1 || *month > 12 || *day < 1) return std::nullopt;
  const unsigned month_days = kDays[*month - 1] + (*month == 2 && leap(*year) ? 1 : 0);
  if (*day > month_days || *hour > 23 || *minute > 59 || *second > 60) return std::nullopt;
  std::int64_t offset = 0;
  if (i < t.size() && (t[i] == 'Z' || t[i] == 'z')) {
    ++i;
  } else if (i < t.size() && (t[i] == '+' || t[i] == '-')) {
    const bool negative = t[i] == '-';
    ++i;
    const auto oh = digits(2);
    if (!oh || !expect(':')) return std::nullopt;
    const auto om = digits(2);
    if (!om || *oh > 23 || *om > 59) return std::nullopt;
    offset = (static_cast<std::int64_t>(*oh) * 60 + *om) * 60;
    if (negative) offset = -offset;
  } else {
    return std::nullopt;
  }
  if (i != t.size()) return std::nullopt;
  return days_from_civil(*year, *month, *day) * 86400 + static_cast<std::int64_t>(*hour) * 3600 +
         static_cast<std::int64_t>(*minute) * 60 + *second - offset;
}

// ---- ChatGPT ---------------------------------------------------------------------------------------

UsageWindow chatgpt_window(const forms::RawWindow& raw) {
  UsageWindow w;
  w.used_percent = clamp_percent(raw.used_percent.value.value_or(0));
  if (const auto seconds = raw.window_seconds()) w.window_minutes = minutes_up(*seconds);
  w.resets_at = raw.reset_at_seconds();
  return w;
}

namespace {
void chatgpt_windows(const std::optional<forms::RawRateLimit>& limit, std::optional<UsageWindow>& primary,
                     std::optional<UsageWindow>& secondary) {
  if (!limit) return;
  if (limit->primary_window) primary = chatgpt_window(*limit->primary_window);
  if (limit->secondary_window) secondary = chatgpt_window(*limit->secondary_window);
}
}  // namespace

std::optional<UsageFamily> chatgpt_family(const forms::RawAdditionalLimit& raw) {
  UsageFamily family;
  if (raw.limit_name) {
    family.label = *raw.limit_name;
  } else if (raw.metered_feature) {
    family.label = *raw.metered_feature;
  } else {
    return std::nullopt;
  }
  family.limit_reached = raw.rate_limit && raw.rate_limit->limit_reached;
  chatgpt_windows(raw.rate_limit, family.primary, family.secondary);
  return family;
}

std::expected<PlanUsage, PlanAuthError> parse_chatgpt(std::string_view body) {
  auto raw = json::from_json<forms::RawUsage>(body);
  if (!raw) return std::unexpected(unreadable("ChatGPT", raw.error().message()));
  PlanUsage usage;
  chatgpt_windows(raw->rate_limit, usage.primary, usage.secondary);
  usage.allowed = !(raw->rate_limit && raw->rate_limit->allowed == false);
  usage.limit_reached = raw->rate_limit && raw->rate_limit->limit_reached;
  if (raw->rate_limit_reached_type) usage.limit_reached_type = raw->rate_limit_reached_type->type;
  usage.plan_type = std::move(raw->plan_type);
  if (raw->credits) {
    usage.credits.has_credits = raw->credits->has_credits;
    usage.credits.unlimited = raw->credits->unlimited;
    usage.credits.overage_limit_reached = raw->credits->overage_limit_reached;
    usage.credits.balance = raw->credits->balance.value;
  }
  if (raw->additional_rate_limits) {
    for (const auto& entry : *raw->additional_rate_limits) {
      if (auto family = chatgpt_family(entry)) usage.families.push_back(std::move(*family));
    }
  }
  return usage;
}

// ---- xAI -------------------------------------------------------------------------------------------

std::expected<PlanUsage, PlanAuthError> parse_xai_billing(std::string_view user_body, std::string_view billing_body) {
  auto user = xai_usage::parse_user_json(user_body);
  if (!user) return std::unexpected(unreadable("xAI", "user read: " + user.error().message()));
  auto billing = json::from_json<forms::RawXaiBilling>(billing_body);
  if (!billing) return std::unexpected(unreadable("xAI", "billing read: " + billing.error().message()));
  if (!billing->config) return std::unexpected(unreadable("xAI", "no config in the billing response"));
  const auto& config = *billing->config;

  PlanUsage usage;
  const double used = clamp_percent(config.credit_usage_percent ? config.credit_usage_percent->value : 0);
  UsageWindow window;
  window.used_percent = used;
  std::optional<std::int64_t> start, end;
  if (config.current_period) {
    if (config.current_period->start) start = rfc3339_seconds(*config.current_period->start);
    if (config.current_period->end) end = rfc3339_seconds(*config.current_period->end);
  }
  if (start && end && *end > *start) {
    window.window_minutes = minutes_up(static_cast<std::uint64_t>(*end) - static_cast<std::uint64_t>(*start));
  }
  window.resets_at = end;
  usage.primary = window;

  const std::int64_t prepaid = config.prepaid_balance.val;
  const std::int64_t cap = config.on_demand_cap.val;
  const std::int64_t spent = config.on_demand_used.val;
  if (prepaid > 0) {
    usage.credits.balance = static_cast<double>(prepaid) / 100.0;
    usage.credits.has_credits = true;
  } else {
    usage.credits.has_credits = cap > 0;
    usage.credits.overage_limit_reached = cap > 0 && spent >= cap && prepaid == 0;
  }
  usage.plan_type = std::move(user->subscription_tier);
  usage.allowed = used < 100;
  usage.limit_reached = used == 100;
  return usage;
}

// ---- Kimi ------------------------------------------------------------------------------------------

namespace {
bool truthy_ptr(const nlohmann::json* value) {
  if (!value) return false;
  const nlohmann::json& v = *value;
  switch (v.type()) {
    case nlohmann::json::value_t::null: return false;
    case nlohmann::json::value_t::boolean: return v.get<bool>();
    case nlohmann::json::value_t::number_integer: return v.get<std::int64_t>() != 0;
    case nlohmann::json::value_t::number_unsigned: return v.get<std::uint64_t>() != 0;
    case nlohmann::json::value_t::number_float: return v.get<double>() != 0;
    case nlohmann::json::value_t::string: return !v.get_ref<const std::string&>().empty();
    case nlohmann::json::value_t::array:
    case nlohmann::json::value_t::object: return !v.empty();
    default: return true;
  }
}
}  // namespace

bool truthy(const std::optional<nlohmann::json>& value) { return truthy_ptr(value ? &*value : nullptr); }

const nlohmann::json* first_truthy(const nlohmann::json* a, const nlohmann::json* b, const nlohmann::json* c) {
  for (const nlohmann::json* v : {a, b, c}) {
    if (truthy_ptr(v)) return v;
  }
  return nullptr;
}

std::optional<std::int64_t> lenient_integer(const nlohmann::json* value) {
  if (!value) return std::nullopt;
  if (value->is_number_integer() && !value->is_number_unsigned()) return value->get<std::int64_t>();
  if (value->is_number_unsigned()) {
    const auto u = value->get<std::uint64_t>();
    return u > static_cast<std::uint64_t>(kI64Max) ? kI64Max : static_cast<std::int64_t>(u);
  }
  if (value->is_number_float()) {
    const double d = value->get<double>();
    if (std::isnan(d)) return 0;
    if (d >= 9223372036854775808.0) return kI64Max;
    if (d < -9223372036854775808.0) return kI64Min;
    return static_cast<std::int64_t>(d);
  }
  if (!value->is_string()) return std::nullopt;
  std::string_view text = unicode_text::trim(value->get_ref<const std::string&>());
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  // Accumulated negatively so that the smallest 64-bit value still reads.
  std::int64_t acc = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    if (__builtin_mul_overflow(acc, 10, &acc) || __builtin_sub_overflow(acc, c - '0', &acc)) return std::nullopt;
  }
  if (negative) return acc;
  if (acc == kI64Min) return std::nullopt;
  return -acc;
}

std::optional<KimiNumbers> kimi_numbers(const forms::RawKimiDetail& d, const nlohmann::json* window, std::int64_t now) {
  std::optional<std::int64_t> limit = lenient_integer(ptr(d.limit));
  std::optional<std::int64_t> used = lenient_integer(ptr(d.used));
  KimiNumbers n;
  if (!used) {
    if (!limit) return std::nullopt;
    const auto remaining = lenient_integer(ptr(d.remaining));
    n.limit = *limit;
    n.used = remaining ? saturating_sub(*limit, *remaining) : 0;
  } else {
    n.used = *used;
    n.limit = limit.value_or(0);
  }
  const std::optional<nlohmann::json>* stamps[] = {&d.reset_at_snake, &d.reset_at_camel, &d.reset_time_snake,
                                                   &d.reset_time_camel};
  for (const auto* stamp : stamps) {
    if (!truthy(*stamp)) continue;
    if ((*stamp)->is_string()) n.resets_at = rfc3339_seconds((*stamp)->get_ref<const std::string&>());
    return n;
  }
  for (const nlohmann::json* relative : {ptr(d.reset_in_snake), ptr(d.reset_in_camel), ptr(d.ttl), window}) {
    const auto seconds = lenient_integer(relative);
    if (seconds && *seconds != 0) {
      n.resets_at = saturating_add(now, *seconds);
      break;
    }
  }
  return n;
}

double kimi_percent(const KimiNumbers& n) {
  if (n.limit < 1) return 100;
  const std::int64_t used = n.used < 0 ? 0 : (n.used > n.limit ? n.limit : n.used);
  return clamp_percent(static_cast<double>(used) / static_cast<double>(n.limit) * 100.0);
}

std::optional<UsageFamily> kimi_family(std::size_t index, const forms::RawKimiLimit& entry, std::int64_t now) {
  const forms::RawKimiDetail& d = entry.detail ? *entry.detail : entry.inline_detail;
  const forms::RawKimiDetail& inl = entry.inline_detail;
  const nlohmann::json* w = entry.detail ? ptr(entry.detail->window) : ptr(entry.window);
  const auto numbers = kimi_numbers(d, w, now);
  if (!numbers) return std::nullopt;

  const auto duration =
      lenient_integer(first_truthy(member(entry.window, "duration"), ptr(inl.duration), ptr(d.duration)));
  const nlohmann::json* unit_value =
      first_truthy(member(entry.window, "timeUnit"), ptr(inl.time_unit), ptr(d.time_unit));
  const std::string unit = unit_value && unit_value->is_string() ? unit_value->get<std::string>() : std::string();

  UsageWindow window;
  window.used_percent = kimi_percent(*numbers);
  window.resets_at = numbers->resets_at;
  std::string label;
  if (duration && *duration != 0) {
    const std::int64_t v = *duration;
    auto scaled = [&](std::int64_t factor) -> std::optional<std::uint64_t> {
      std::int64_t product = 0;
      if (__builtin_mul_overflow(v, factor, &product)) {
        if (v < 0) return std::nullopt;
        return static_cast<std::uint64_t>(kI64Max);
      }
      if (product <= 0) return std::nullopt;
      return static_cast<std::uint64_t>(product);
    };
    if (unit.find("MINUTE") != std::string::npos) {
      label = v >= 60 && v % 60 == 0 ? std::to_string(v / 60) + "h limit" : std::to_string(v) + "m limit";
      if (v > 0) window.window_minutes = static_cast<std::uint64_t>(v);
    } else if (unit.find("HOUR") != std::string::npos) {
      label = std::to_string(v) + "h limit";
      window.window_minutes = scaled(60);
    } else if (unit.find("DAY") != std::string::npos) {
      label = std::to_string(v) + "d limit";
      window.window_minutes = scaled(1440);
    } else {
      label = std::to_string(v) + "s limit";
    }
  } else {
    label = "Limit #" + std::to_string(index + 1);
  }
  for (const nlohmann::json* name : {ptr(d.name), ptr(d.title), ptr(inl.name), ptr(inl.title), ptr(inl.scope),
                                     ptr(d.scope)}) {
    if (name && name->is_string() && !name->get_ref<const std::string&>().empty()) {
      label = name->get<std::string>();
      break;
    }
  }
  UsageFamily family;
  family.label = std::move(label);
  family.limit_reached = window.used_percent == 100;
  family.primary = window;
  return family;
}

std::expected<PlanUsage, PlanAuthError> parse_kimi(std::string_view body) {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const std::int64_t now = std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count());
  return parse_kimi(body, now);
}

std::expected<PlanUsage, PlanAuthError> parse_kimi(std::string_view body, std::int64_t now) {
  auto raw = json::from_json<forms::RawKimiUsage>(body);
  if (!raw) return std::unexpected(unreadable("Kimi", raw.error().message()));
  PlanUsage usage;
  if (raw->usage) {
    if (const auto numbers = kimi_numbers(*raw->usage, ptr(raw->usage->window), now)) {
      UsageWindow w;
      w.used_percent = kimi_percent(*numbers);
      w.resets_at = numbers->resets_at;
      usage.primary = w;
    }
  }
  usage.limit_reached = usage.primary && usage.primary->used_percent == 100;
  usage.allowed = !usage.limit_reached;
  if (raw->limits) {
    for (std::size_t i = 0; i < raw->limits->size(); ++i) {
      if (auto family = kimi_family(i, (*raw->limits)[i], now)) usage.families.push_back(std::move(*family));
    }
  }
  return usage;
}

// ---- MiniMax ---------------------------------------------------------------------------------------

std::expected<std::optional<UsageWindow>, PlanAuthError> minimax_window(std::string_view name,
                                                                        std::optional<std::int64_t> status,
                                                                        std::optional<double> remaining_percent,
                                                                        std::optional<std::int64_t> start_ms,
                                                                        std::optional<std::int64_t> end_ms) {
  auto missing = [&](std::string_view what) {
    return std::unexpected(
        unreadable("MiniMax", "the general entry states no " + std::string(name) + " " + std::string(what)));
  };
  if (!status) return missing("status");
  if (*status == 3) return std::optional<UsageWindow>();
  if (!remaining_percent) return missing("remaining percent");
  if (!start_ms) return missing("start time");
  if (!end_ms) return missing("end time");
  UsageWindow w;
  w.used_percent = clamp_percent(100 - *remaining_percent);
  if (*end_ms > *start_ms) {
    const std::uint64_t span = static_cast<std::uint64_t>(*end_ms) - static_cast<std::uint64_t>(*start_ms);
    w.window_minutes = span / 60'000 + (span % 60'000 != 0 ? 1 : 0);
  }
  w.resets_at = *end_ms / 1000;
  return std::optional<UsageWindow>(w);
}

std::expected<PlanUsage, PlanAuthError> parse_minimax(std::string_view body) {
  auto raw = json::from_json<forms::RawMinimaxRemains>(body);
  if (!raw) return std::unexpected(unreadable("MiniMax", raw.error().message()));
  if (!raw->base_resp) return std::unexpected(unreadable("MiniMax", "no base_resp in the response"));
  if (raw->base_resp->status_code != 0) {
    return std::unexpected(PlanAuthError::rejected(
        "MiniMax refused the quota read: " + raw->base_resp->status_msg.value_or("no reason given"),
        std::to_string(raw->base_resp->status_code), 200));
  }
  if (!raw->model_remains) return std::unexpected(unreadable("MiniMax", "no model_remains in the response"));
  const forms::RawMinimaxModel* general = nullptr;
  for (const auto& row : *raw->model_remains) {
    if (row.model_name && *row.model_name == "general") {
      general = &row;
      break;
    }
  }
  if (!general) return std::unexpected(unreadable("MiniMax", "no general entry in model_remains"));
  auto percent = [](const std::optional<forms::Number>& n) {
    return n ? std::optional<double>(n->value) : std::nullopt;
  };
  auto primary = minimax_window("interval", general->current_interval_status,
                                percent(general->current_interval_remaining_percent), general->start_time,
                                general->end_time);
  if (!primary) return std::unexpected(std::move(primary).error());
  auto secondary = minimax_window("weekly", general->current_weekly_status,
                                  percent(general->current_weekly_remaining_percent), general->weekly_start_time,
                                  general->weekly_end_time);
  if (!secondary) return std::unexpected(std::move(secondary).error());
  PlanUsage usage;
  usage.primary = *primary;
  usage.secondary = *secondary;
  usage.limit_reached = (usage.primary && usage.primary->used_percent == 100) ||
                        (usage.secondary && usage.secondary->used_percent == 100);
  usage.allowed = !usage.limit_reached;
  return usage;
}

}  // namespace corvane::settings::plan_usage
