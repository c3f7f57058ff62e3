// The four providers' usage readers: shared rules (one JSON value, clamping, minutes rounded up), then
// each provider's table of edge cases, checked on the PlanUsage each body gives.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "settings/plans/plan_usage_forms.h"
#include "settings/plans/plan_usage_readers.h"
#include "settings/plans/xai_usage.h"

namespace corvane::settings::plan_usage_readers_test {

using Got = std::expected<PlanUsage, PlanAuthError>;
using Check = std::function<void(const PlanUsage&)>;

constexpr std::int64_t kNow = 1'700'000'000;

const UsageWindow& primary(const PlanUsage& u) {
  static const UsageWindow none{-1, std::nullopt, std::nullopt};
  return u.primary ? *u.primary : none;
}

void expect_rejected(const Got& got, std::string_view starts, std::string_view where) {
  ASSERT_FALSE(got.has_value()) << where;
  EXPECT_EQ(got.error().kind, PlanAuthError::Kind::Rejected) << where;
  EXPECT_EQ(got.error().status, 200) << where;
  EXPECT_EQ(got.error().code, std::nullopt) << where;
  EXPECT_TRUE(got.error().message().starts_with(starts)) << where << ": " << got.error().message();
}

struct Case {
  const char* name;
  std::string body;
  Check check;  // none: the read must fail
  std::string error = {};
};

void run(const std::vector<Case>& cases, const std::function<Got(std::string_view)>& read, std::string_view prefix) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Got got = read(c.body);
    if (!c.check) {
      expect_rejected(got, std::string(prefix) + c.error, c.name);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().message();
    c.check(*got);
  }
}

// ---- shared rules ----------------------------------------------------------------------------------

TEST(UsageReaders, OneJsonValueClampedPercentagesAndMinutesRoundedUp) {
  const std::string chatgpt = "Brisklode could not read your ChatGPT plan usage: ";
  const Got null_body = plan_usage::parse_chatgpt("null");
  expect_rejected(null_body, chatgpt + "invalid type: null, expected struct RawUsage", "null body");
  EXPECT_TRUE(null_body.error().message().find(" at line 1 column ") != std::string::npos);

  const std::string body = R"({"rate_limit":{"primary_window":{"used_percent":140,"limit_window_seconds":18000},
                              "secondary_window":{"used_percent":-5,"limit_window_seconds":18001}},"extra":[1,{"x":2}]})";
  expect_rejected(plan_usage::parse_chatgpt(body + "x"), chatgpt + "trailing characters", "trailing x");
  const Got spaced = plan_usage::parse_chatgpt(body + "   \n");
  ASSERT_TRUE(spaced.has_value()) << spaced.error().message();
  EXPECT_EQ(spaced->primary, (UsageWindow{100, 300, std::nullopt}));
  EXPECT_EQ(spaced->secondary, (UsageWindow{0, 301, std::nullopt}));
  EXPECT_EQ(*spaced, *plan_usage::parse_chatgpt(body)) << "an unknown member changes nothing";

  const Got twice = plan_usage::parse_chatgpt(R"({"plan_type":"a","plan_type":"b"})");
  expect_rejected(twice, chatgpt + "duplicate field `plan_type`", "duplicate");
}

TEST(UsageReaders, Rfc3339Timestamps) {
  struct Stamp {
    std::string_view text;
    std::optional<std::int64_t> seconds;
  };
  const Stamp stamps[] = {
      {"2025-01-01T00:00:00Z", 1'735'689'600},
      {"2025-01-01t00:00:00.999z", 1'735'689'600},
      {"2025-01-01T02:00:00+02:00", 1'735'689'600},
      {"2024-12-31T23:00:00-01:00", 1'735'689'600},
      {"1969-12-31T23:59:59Z", -1},
      {"2024-02-29T00:00:00Z", 1'709'164'800},
      {"2023-02-29T00:00:00Z", std::nullopt},
      {"2025-01-01T00:00:00", std::nullopt},
      {"2025-01-01", std::nullopt},
      {"2025-13-01T00:00:00Z", std::nullopt},
      {"2025-01-01T24:00:00Z", std::nullopt},
      {"2025-01-01T00:00:00Zjunk", std::nullopt},
      {"soon", std::nullopt},
  };
  for (const auto& s : stamps) EXPECT_EQ(plan_usage::rfc3339_seconds(s.text), s.seconds) << s.text;
}

TEST(UsageReaders, LenientNumbersTakeFiniteDecimalsOnly) {
  const char* texts[] = {"nan", "NaN", "inf", "-Infinity", "0x10", "1e999", "12abc"};
  for (const char* text : texts) {
    const std::string body = std::string(R"({"rate_limit":{"primary_window":{"used_percent":")") + text +
                             R"(","limit_window_seconds":")" + text + R"(","reset_at":")" + text +
                             R"("}},"credits":{"balance":")" + text + R"("}})";
    const Got got = plan_usage::parse_chatgpt(body);
    ASSERT_TRUE(got.has_value()) << text;
    EXPECT_EQ(got->primary, (UsageWindow{0, std::nullopt, std::nullopt})) << text;
    EXPECT_EQ(got->credits.balance, std::nullopt) << text;
  }
  const Got huge = plan_usage::parse_chatgpt(R"({"credits":{"balance":1e999}})");
  expect_rejected(huge, "Brisklode could not read your ChatGPT plan usage: number out of range",
                  "a JSON number beyond a double is the reader's own refusal");
}

// ---- ChatGPT ---------------------------------------------------------------------------------------

TEST(UsageReaders, ChatGpt) {
  const std::vector<Case> cases = {
      {"used percent as text", R"({"rate_limit":{"primary_window":{"used_percent":"42.5"}}})",
       [](const PlanUsage& u) { EXPECT_EQ(primary(u).used_percent, 42.5); }},
      {"used percent true or missing",
       R"({"rate_limit":{"primary_window":{"used_percent":true},"secondary_window":{}}})",
       [](const PlanUsage& u) {
         EXPECT_EQ(primary(u).used_percent, 0);
         EXPECT_EQ(u.secondary, (UsageWindow{0, std::nullopt, std::nullopt}));
       }},
      {"negative and week-long windows",
       R"({"rate_limit":{"primary_window":{"limit_window_seconds":-60,"reset_at":1700000000.9},
                         "secondary_window":{"limit_window_seconds":604800}}})",
       [](const PlanUsage& u) {
         EXPECT_EQ(primary(u).window_minutes, std::nullopt);
         EXPECT_EQ(primary(u).resets_at, 1'700'000'000);
         EXPECT_EQ(u.secondary->window_minutes, 10'080u);
       }},
      {"no rate_limit", R"({"plan_type":"plus"})",
       [](const PlanUsage& u) {
         EXPECT_TRUE(u.allowed);
         EXPECT_FALSE(u.limit_reached);
         EXPECT_EQ(u.primary, std::nullopt);
         EXPECT_EQ(u.secondary, std::nullopt);
         EXPECT_EQ(u.plan_type, "plus");
         EXPECT_EQ(u.credits, PlanCredits{});
         EXPECT_TRUE(u.families.empty());
       }},
      {"allowed false whatever the percentages",
       R"({"rate_limit":{"allowed":false,"limit_reached":false,"primary_window":{"used_percent":1}},
          "rate_limit_reached_type":{"type":"rate_limit_exceeded"}})",
       [](const PlanUsage& u) {
         EXPECT_FALSE(u.allowed);
         EXPECT_FALSE(u.limit_reached);
         EXPECT_EQ(u.limit_reached_type, "rate_limit_exceeded");
       }},
      {"limit reached taken, not derived", R"({"rate_limit":{"limit_reached":true,"primary_window":{"used_percent":3}}})",
       [](const PlanUsage& u) {
         EXPECT_TRUE(u.allowed);
         EXPECT_TRUE(u.limit_reached);
       }},
      {"null limit_reached", R"({"rate_limit":{"limit_reached":null}})", nullptr, "invalid type: null"},
      {"families: empty name kept, nameless skipped, order kept",
       R"({"additional_rate_limits":[
            {"limit_name":"","rate_limit":{"limit_reached":true,"primary_window":{"used_percent":100}}},
            {"rate_limit":{"limit_reached":true}},
            {"metered_feature":"codex_other","limit_name":null},
            {"limit_name":"GPT-5","metered_feature":"ignored","rate_limit":{"allowed":false}}]})",
       [](const PlanUsage& u) {
         ASSERT_EQ(u.families.size(), 3u);
         EXPECT_EQ(u.families[0].label, "");
         EXPECT_TRUE(u.families[0].limit_reached);
         EXPECT_EQ(u.families[0].primary, (UsageWindow{100, std::nullopt, std::nullopt}));
         EXPECT_EQ(u.families[1].label, "codex_other");
         EXPECT_FALSE(u.families[1].limit_reached);
         EXPECT_EQ(u.families[2].label, "GPT-5");
         EXPECT_FALSE(u.families[2].limit_reached) << "the entry's allowed is not used";
         EXPECT_TRUE(u.allowed);
       }},
      {"credits with the balance as text",
       R"({"credits":{"has_credits":true,"unlimited":true,"overage_limit_reached":true,"balance":" 12.34 "}})",
       [](const PlanUsage& u) { EXPECT_EQ(u.credits, (PlanCredits{true, true, true, 12.34})); }},
      {"balance not a number", R"({"credits":{"has_credits":true,"balance":"lots"}})",
       [](const PlanUsage& u) { EXPECT_EQ(u.credits, (PlanCredits{true, false, false, std::nullopt})); }},
  };
  run(cases, [](std::string_view b) { return plan_usage::parse_chatgpt(b); },
      "Brisklode could not read your ChatGPT plan usage: ");
}

// ---- xAI -------------------------------------------------------------------------------------------

TEST(UsageReaders, XaiBilling) {
  const std::string user = R"({"userId":"u-1","subscriptionTier":"SuperGrok"})";
  const std::vector<Case> cases = {
      {"prepaid balance", R"({"config":{"prepaidBalance":{"val":2550},"onDemandCap":{"val":1000},"onDemandUsed":{"val":5000}}})",
       [](const PlanUsage& u) {
         EXPECT_EQ(u.credits, (PlanCredits{true, false, false, 25.5}));
         EXPECT_EQ(u.plan_type, "SuperGrok");
       }},
      {"cap spent with prepaid 0", R"({"config":{"prepaidBalance":{"val":0},"onDemandCap":{"val":1000},"onDemandUsed":{"val":1000}}})",
       [](const PlanUsage& u) { EXPECT_EQ(u.credits, (PlanCredits{true, false, true, std::nullopt})); }},
      {"cap spent with prepaid -5", R"({"config":{"prepaidBalance":{"val":-5},"onDemandCap":{"val":1000},"onDemandUsed":{"val":1000}}})",
       [](const PlanUsage& u) { EXPECT_EQ(u.credits, (PlanCredits{true, false, false, std::nullopt})); }},
      {"nothing metered", R"({"config":{}})",
       [](const PlanUsage& u) {
         EXPECT_EQ(u.credits, PlanCredits{});
         EXPECT_EQ(u.primary, (UsageWindow{0, std::nullopt, std::nullopt}));
         EXPECT_TRUE(u.allowed);
         EXPECT_FALSE(u.limit_reached);
       }},
      {"a thirty-day period",
       R"({"config":{"creditUsagePercent":12.5,"currentPeriod":{"start":"2025-01-01T00:00:00Z","end":"2025-01-31T00:00:01Z"}}})",
       [](const PlanUsage& u) { EXPECT_EQ(u.primary, (UsageWindow{12.5, 43'201, 1'738'281'601})); }},
      {"end before start", R"({"config":{"currentPeriod":{"start":"2025-02-01T00:00:00Z","end":"2025-01-01T00:00:00Z"}}})",
       [](const PlanUsage& u) { EXPECT_EQ(u.primary, (UsageWindow{0, std::nullopt, 1'735'689'600})); }},
      {"unparsable start", R"({"config":{"currentPeriod":{"start":"yesterday","end":"2025-01-01T00:00:00Z"}}})",
       [](const PlanUsage& u) { EXPECT_EQ(u.primary, (UsageWindow{0, std::nullopt, 1'735'689'600})); }},
      {"100 percent", R"({"config":{"creditUsagePercent":100}})",
       [](const PlanUsage& u) {
         EXPECT_FALSE(u.allowed);
         EXPECT_TRUE(u.limit_reached);
       }},
      {"130 percent", R"({"config":{"creditUsagePercent":130}})",
       [](const PlanUsage& u) {
         EXPECT_EQ(primary(u).used_percent, 100);
         EXPECT_FALSE(u.allowed);
         EXPECT_TRUE(u.limit_reached);
       }},
      {"fractional prepaid", R"({"config":{"prepaidBalance":{"val":12.5}}})", nullptr, "billing read: "},
      {"fractional cap", R"({"config":{"onDemandCap":{"val":0.5}}})", nullptr, "billing read: "},
      {"null used", R"({"config":{"onDemandUsed":null}})", nullptr, "billing read: "},
      {"percent as text", R"({"config":{"creditUsagePercent":"5"}})", nullptr, "billing read: "},
      {"no config", R"({"config":null})", nullptr, "no config in the billing response"},
  };
  run(cases, [&](std::string_view b) { return plan_usage::parse_xai_billing(user, b); },
      "Brisklode could not read your xAI plan usage: ");
  expect_rejected(plan_usage::parse_xai_billing("<html>", R"({"config":{}})"),
                  "Brisklode could not read your xAI plan usage: user read: expected value", "user body");
  const Got no_tier = plan_usage::parse_xai_billing(R"({"userId":"u"})", R"({"config":{}})");
  ASSERT_TRUE(no_tier.has_value());
  EXPECT_EQ(no_tier->plan_type, std::nullopt);
}

TEST(UsageReaders, XaiUserDecoder) {
  struct UserCase {
    std::string body;
    std::optional<std::string> user_id;
    std::optional<std::string> tier;
    std::string error = {};  // the start of the failure text
  };
  const std::string deep = std::string(200, '[') + std::string(200, ']');
  const UserCase cases[] = {
      {R"({"subscriptionTier":"T","userId":"u"})", "u", "T"},
      {R"({"userId":"u","other":)" + deep + "}", "u", std::nullopt},
      {"{}", std::nullopt, std::nullopt},
      {R"({"userId":null})", std::nullopt, std::nullopt},
      {"[]", std::nullopt, std::nullopt},
      {R"({"userId":""})", "", std::nullopt},
      {R"({"UserId":"u"})", std::nullopt, std::nullopt},
      {R"(["u","T"])", "u", "T"},
      {R"(["u"])", "u", std::nullopt},
      {"{\"userId\":\"u\"}\n", "u", std::nullopt},
      {R"({"userId":null,"userId":"u"})", {}, {}, "duplicate field `userId`"},
      {R"({"userId":7})", {}, {}, "invalid type: integer `7`, expected a string"},
      {R"(["u","T","x"])", {}, {}, "trailing characters"},
      {"null", {}, {}, "invalid type: null, expected struct RawXaiUser"},
      {"\"u\"", {}, {}, "invalid type: string \"u\", expected struct RawXaiUser"},
      {"<html>", {}, {}, "expected value"},
      {"  ", {}, {}, "EOF while parsing a value"},
      {"{} x", {}, {}, "trailing characters"},
  };
  for (const auto& c : cases) {
    const auto got = xai_usage::parse_user_json(c.body);
    if (!c.error.empty()) {
      ASSERT_FALSE(got.has_value()) << c.body;
      EXPECT_TRUE(got.error().message().starts_with(c.error)) << c.body << ": " << got.error().message();
      EXPECT_TRUE(got.error().message().find(" at line ") != std::string::npos) << c.body;
      continue;
    }
    ASSERT_TRUE(got.has_value()) << c.body << ": " << got.error().message();
    EXPECT_EQ(got->user_id, c.user_id) << c.body;
    EXPECT_EQ(got->subscription_tier, c.tier) << c.body;
  }
}

// ---- Kimi ------------------------------------------------------------------------------------------

TEST(UsageReaders, KimiOverallUsage) {
  const std::vector<Case> cases = {
      {"numbers as text with an RFC 3339 reset",
       R"({"usage":{"limit":"100","used":"25","resetTime":"2025-01-01T00:00:00Z"}})",
       [](const PlanUsage& u) {
         EXPECT_EQ(u.primary, (UsageWindow{25, std::nullopt, 1'735'689'600}));
         EXPECT_TRUE(u.allowed);
         EXPECT_EQ(u.plan_type, std::nullopt);
         EXPECT_EQ(u.credits, PlanCredits{});
       }},
      {"limit and remaining", R"({"usage":{"limit":100,"remaining":100}})",
       [](const PlanUsage& u) { EXPECT_EQ(primary(u).used_percent, 0); }},
      {"limit and remaining as text", R"({"usage":{"limit":" 100 ","remaining":"+40"}})",
       [](const PlanUsage& u) { EXPECT_EQ(primary(u).used_percent, 60); }},
      {"limit only", R"({"usage":{"limit":100}})", [](const PlanUsage& u) { EXPECT_EQ(primary(u).used_percent, 0); }},
      {"used only", R"({"usage":{"used":5}})",
       [](const PlanUsage& u) {
         EXPECT_EQ(primary(u).used_percent, 100);
         EXPECT_TRUE(u.limit_reached);
         EXPECT_FALSE(u.allowed);
       }},
      {"remaining only", R"({"usage":{"remaining":5}})",
       [](const PlanUsage& u) {
         EXPECT_EQ(u.primary, std::nullopt);
         EXPECT_TRUE(u.allowed);
       }},
      {"used above the limit", R"({"usage":{"limit":10,"used":30}})",
       [](const PlanUsage& u) { EXPECT_EQ(primary(u).used_percent, 100); }},
      {"numeric reset_at wins over reset_in", R"({"usage":{"limit":10,"used":1,"reset_at":1700000000,"reset_in":60}})",
       [](const PlanUsage& u) { EXPECT_EQ(primary(u).resets_at, std::nullopt); }},
      {"empty resetTime passes to reset_in", R"({"usage":{"limit":10,"used":1,"resetTime":"","reset_in":"3600"}})",
       [](const PlanUsage& u) { EXPECT_EQ(primary(u).resets_at, kNow + 3600); }},
      {"a bad timestamp stops the search", R"({"usage":{"limit":10,"used":1,"reset_at":"soon","resetIn":60}})",
       [](const PlanUsage& u) { EXPECT_EQ(primary(u).resets_at, std::nullopt); }},
      {"zero reset_in passes to ttl, then window",
       R"({"usage":{"limit":10,"used":1,"reset_in":0,"resetIn":"x","ttl":"0","window":90}})",
       [](const PlanUsage& u) { EXPECT_EQ(primary(u).resets_at, kNow + 90); }},
      {"now plus reset_in saturates", R"({"usage":{"limit":10,"used":1,"reset_in":9223372036854775807}})",
       [](const PlanUsage& u) { EXPECT_EQ(primary(u).resets_at, std::numeric_limits<std::int64_t>::max()); }},
      {"limit minus remaining saturates",
       R"({"usage":{"limit":"-9223372036854775808","remaining":1}})",
       [](const PlanUsage& u) { EXPECT_EQ(primary(u).used_percent, 100); }},
      {"integer text beyond 64 bits is none", R"({"usage":{"limit":"9223372036854775808"}})",
       [](const PlanUsage& u) { EXPECT_EQ(u.primary, std::nullopt); }},
      {"a limit row that is no object", R"({"limits":[1]})", nullptr, "invalid type: integer `1`, expected struct RawKimiLimit"},
  };
  run(cases, [](std::string_view b) { return plan_usage::parse_kimi(b, kNow); },
      "Brisklode could not read your Kimi plan usage: ");
}

TEST(UsageReaders, KimiLimitFamilies) {
  const std::string body = R"({"limits":[
      {"window":{"duration":300,"timeUnit":"TIME_UNIT_MINUTE"},"detail":{"limit":100,"used":50}},
      {"window":{"duration":90,"timeUnit":"MINUTE"},"limit":10,"used":1},
      {"window":{"duration":7,"timeUnit":"TIME_UNIT_DAY"},"detail":{"limit":10,"used":0}},
      {"window":{"duration":30,"timeUnit":"TIME_UNIT_SECOND"},"limit":10,"used":0},
      {"duration":2,"timeUnit":"HOURS","limit":10,"used":0},
      {"window":{"duration":3},"remaining":4},
      {"limit":10,"used":0},
      {"detail":{"name":"Weekly","limit":10,"used":10},"title":"ignored"},
      {"title":"","scope":"org","limit":4,"used":1,"reset_in":120},
      {"window":{"duration":-2,"timeUnit":"DAY"},"limit":1,"used":0},
      {"window":{"duration":4611686018427387904,"timeUnit":"HOUR"},"limit":1,"used":0}
  ]})";
  const Got got = plan_usage::parse_kimi(body, kNow);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  struct Want {
    std::string label;
    std::optional<std::uint64_t> minutes;
    double percent;
  };
  const Want want[] = {
      {"5h limit", 300, 50},
      {"90m limit", 90, 10},
      {"7d limit", 10'080, 0},
      {"30s limit", std::nullopt, 0},
      {"2h limit", 120, 0},
      // the sixth entry has no numbers and is left out; the seventh keeps its own number
      {"Limit #7", std::nullopt, 0},
      {"Weekly", std::nullopt, 100},
      {"org", std::nullopt, 25},
      {"-2d limit", std::nullopt, 0},
      {"4611686018427387904h limit", static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()), 0},
  };
  ASSERT_EQ(got->families.size(), std::size(want));
  for (std::size_t i = 0; i < std::size(want); ++i) {
    const UsageFamily& f = got->families[i];
    SCOPED_TRACE(want[i].label);
    EXPECT_EQ(f.label, want[i].label);
    ASSERT_TRUE(f.primary.has_value());
    EXPECT_EQ(f.primary->window_minutes, want[i].minutes);
    EXPECT_EQ(f.primary->used_percent, want[i].percent);
    EXPECT_EQ(f.limit_reached, want[i].percent == 100);
    EXPECT_EQ(f.secondary, std::nullopt);
  }
  EXPECT_EQ(got->families[7].primary->resets_at, kNow + 120);
  EXPECT_EQ(got->primary, std::nullopt);
  EXPECT_TRUE(got->allowed) << "families never stop the plan";
}

// ---- MiniMax ---------------------------------------------------------------------------------------

std::string minimax(std::string general, std::string base = R"({"status_code":0})") {
  return R"({"base_resp":)" + base + R"(,"model_remains":[{"model_name":"General","current_interval_status":1},)" +
         general + "]}";
}

TEST(UsageReaders, Minimax) {
  const std::string full =
      R"("start_time":1699982000999,"end_time":1700000000999,"current_interval_status":1,"current_interval_remaining_percent":20,
         "weekly_start_time":0,"weekly_end_time":18000001,"current_weekly_status":1,"current_weekly_remaining_percent":100)";
  const std::vector<Case> cases = {
      {"both windows", minimax(R"({"model_name":"general",)" + full + "}"),
       [](const PlanUsage& u) {
         EXPECT_EQ(u.primary, (UsageWindow{80, 300, 1'700'000'000}));
         EXPECT_EQ(u.secondary, (UsageWindow{0, 301, 18'000}));
         EXPECT_TRUE(u.allowed);
         EXPECT_FALSE(u.limit_reached);
         EXPECT_TRUE(u.families.empty());
       }},
      {"remaining -10", minimax(R"({"model_name":"general","start_time":0,"end_time":0,"current_interval_status":1,
          "current_interval_remaining_percent":-10,"current_weekly_status":3})"),
       [](const PlanUsage& u) {
         EXPECT_EQ(u.primary, (UsageWindow{100, std::nullopt, 0}));
         EXPECT_EQ(u.secondary, std::nullopt);
         EXPECT_TRUE(u.limit_reached);
         EXPECT_FALSE(u.allowed);
       }},
      {"status 3 skips the primary", minimax(R"({"model_name":"general","current_interval_status":3,
          "weekly_start_time":0,"weekly_end_time":60000,"current_weekly_status":1,"current_weekly_remaining_percent":0})"),
       [](const PlanUsage& u) {
         EXPECT_EQ(u.primary, std::nullopt);
         EXPECT_EQ(u.secondary, (UsageWindow{100, 1, 60}));
         EXPECT_TRUE(u.limit_reached);
       }},
      {"no base_resp", R"({"model_remains":[]})", nullptr, "no base_resp in the response"},
      {"no model_remains", R"({"base_resp":{}})", nullptr, "no model_remains in the response"},
      {"General is not general", minimax(R"({"model_name":"GENERAL"})"), nullptr, "no general entry in model_remains"},
      {"no interval status", minimax(R"({"model_name":"general"})"), nullptr,
       "the general entry states no interval status"},
      {"no interval percent", minimax(R"({"model_name":"general","current_interval_status":1})"), nullptr,
       "the general entry states no interval remaining percent"},
      {"no weekly start", minimax(R"({"model_name":"general","current_interval_status":3,"current_weekly_status":1,
          "current_weekly_remaining_percent":5,"weekly_end_time":1})"),
       nullptr, "the general entry states no weekly start time"},
      {"no interval end", minimax(R"({"model_name":"general","current_interval_status":1,
          "current_interval_remaining_percent":5,"start_time":1})"),
       nullptr, "the general entry states no interval end time"},
      {"fractional time", minimax(R"({"model_name":"general","start_time":1.5})"), nullptr, "invalid type"},
  };
  run(cases, [](std::string_view b) { return plan_usage::parse_minimax(b); },
      "Brisklode could not read your MiniMax plan usage: ");

  struct Refusal {
    std::string base;
    std::string message;
    std::string code;
  };
  const Refusal refusals[] = {
      {R"({"status_code":1004,"status_msg":"no plan"})", "MiniMax refused the quota read: no plan", "1004"},
      {R"({"status_code":-3})", "MiniMax refused the quota read: no reason given", "-3"},
      {R"({"status_code":7,"status_msg":""})", "MiniMax refused the quota read: ", "7"},
  };
  for (const auto& r : refusals) {
    const Got got = plan_usage::parse_minimax(minimax(R"({"model_name":"general"})", r.base));
    ASSERT_FALSE(got.has_value()) << r.base;
    EXPECT_EQ(got.error().kind, PlanAuthError::Kind::Rejected);
    EXPECT_EQ(got.error().message(), r.message);
    EXPECT_EQ(got.error().code, r.code);
    EXPECT_EQ(got.error().status, 200);
  }
  EXPECT_FALSE(plan_usage::parse_minimax(minimax("{}", R"({"status_code":null})")).has_value())
      << "a null status code is refused, not taken as 0";
}

}  // namespace corvane::settings::plan_usage_readers_test
