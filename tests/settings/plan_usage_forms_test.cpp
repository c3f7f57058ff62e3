// The usage reply forms of the four plans: what reads, what is refused and what each value becomes.
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "base/json/roads.h"
#include "settings/plans/plan_usage_forms.h"

namespace corvane::settings::plan_usage_forms_test {

using namespace plan_usage_forms;

// The reader's error text, or "" when the text reads.
template <class T>
std::string refusal(std::string_view text) {
  auto r = json::from_json<T>(text);
  return r ? std::string() : r.error().message();
}

TEST(ChatGptUsageForm, ReadsAndRefusals) {
  struct Case {
    const char* name;
    std::string body;
    std::string error_has;  // empty: reads
  };
  const std::vector<Case> cases = {
      {"empty object", "{}", ""},
      {"all null", R"({"plan_type":null,"rate_limit":null,"rate_limit_reached_type":null,"additional_rate_limits":null,"credits":null})", ""},
      {"array form", R"(["plus",null])", ""},
      {"promo block skipped", R"({"promo":{"x":[1,{"y":null}]}})", ""},
      {"trailing white space", "{}  \n", ""},
      {"reached type as a string", R"({"rate_limit_reached_type":"primary"})", "invalid type"},
      {"null additional limit", R"({"additional_rate_limits":[null]})", "invalid type: null"},
      {"plan_type twice", R"({"plan_type":"a","plan_type":"b"})", "duplicate field `plan_type`"},
      {"plan_type a number", R"({"plan_type":1})", "invalid type"},
      {"second value", "{} {}", "trailing characters"},
      {"sixth element", R"([null,null,null,null,null,null])", "trailing characters"},
      {"limit_reached null", R"({"rate_limit":{"limit_reached":null}})", "invalid type: null, expected a boolean"},
  };
  for (const auto& c : cases) {
    const std::string got = refusal<RawUsage>(c.body);
    if (c.error_has.empty()) {
      EXPECT_EQ(got, "") << c.name;
    } else {
      EXPECT_NE(got.find(c.error_has), std::string::npos) << c.name << ": " << got;
    }
  }
}

TEST(ChatGptUsageForm, WindowsAndCreditsTakeLenientNumbers) {
  auto u = json::from_json<RawUsage>(R"({"plan_type":"pro","rate_limit_reached_type":{"type":"primary"},
    "rate_limit":{"allowed":true,"primary_window":{"used_percent":" 42.5 ","limit_window_seconds":-1,"reset_at":"1700000000"},
                  "secondary_window":{"used_percent":{},"limit_window_seconds":"604800.9","reset_at":"soon"}},
    "additional_rate_limits":[{"limit_name":"codex"}],
    "credits":{"balance":"12.5"}})");
  ASSERT_TRUE(u.has_value()) << u.error().message();
  EXPECT_EQ(u->rate_limit_reached_type->type, "primary");
  const RawWindow& p = *u->rate_limit->primary_window;
  EXPECT_EQ(p.used_percent.value, 42.5);
  EXPECT_EQ(p.window_seconds(), std::nullopt);
  EXPECT_EQ(p.reset_at_seconds(), 1700000000);
  const RawWindow& s = *u->rate_limit->secondary_window;
  EXPECT_EQ(s.used_percent.value, std::nullopt);
  EXPECT_EQ(s.window_seconds(), 604800u);
  EXPECT_EQ(s.reset_at_seconds(), std::nullopt);
  EXPECT_FALSE(u->rate_limit->limit_reached);
  ASSERT_EQ(u->additional_rate_limits->size(), 1u);
  EXPECT_EQ(u->additional_rate_limits->at(0).metered_feature, std::nullopt);
  EXPECT_EQ(u->credits->balance.value, 12.5);
  EXPECT_FALSE(u->credits->has_credits);

  RawWindow w;
  w.limit_window_seconds.value = 1e30;
  w.reset_at.value = -1e30;
  EXPECT_EQ(w.window_seconds(), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(w.reset_at_seconds(), std::numeric_limits<std::int64_t>::min());
  w.reset_at.value = -12.7;
  EXPECT_EQ(w.reset_at_seconds(), -12);
  w.reset_at.value = std::nan("");
  EXPECT_EQ(w.reset_at_seconds(), 0);
}

TEST(XaiBillingForm, CentsAndConfig) {
  auto b = json::from_json<RawXaiBilling>(R"({"config":{"creditUsagePercent":37,"currentPeriod":{"start":"2026-01-01T00:00:00Z"},
    "prepaidBalance":{"val":1250},"onDemandUsed":{}}})");
  ASSERT_TRUE(b.has_value()) << b.error().message();
  EXPECT_EQ(b->config->credit_usage_percent->value, 37.0);
  EXPECT_EQ(b->config->current_period->end, std::nullopt);
  EXPECT_EQ(b->config->prepaid_balance.val, 1250);
  EXPECT_EQ(b->config->on_demand_used.val, 0);
  EXPECT_EQ(b->config->on_demand_cap.val, 0);

  EXPECT_EQ(refusal<RawXaiBilling>("{}"), "");
  EXPECT_EQ(refusal<RawXaiBilling>(R"({"config":{"on_demand_cap":5,"prepaid_balance":"x"}})"), "");  // snake case skipped
  for (const char* bad : {R"({"config":{"onDemandCap":5}})", R"({"config":{"prepaidBalance":null}})",
                          R"({"config":{"onDemandCap":{"val":"5"}}})", R"({"config":{"creditUsagePercent":"5"}})",
                          R"({"config":{"creditUsagePercent":1,"creditUsagePercent":2}})"}) {
    EXPECT_NE(refusal<RawXaiBilling>(bad), "") << bad;
  }
  auto user = json::from_json<RawXaiUser>(R"({"subscriptionTier":"SuperGrok"})");
  ASSERT_TRUE(user.has_value());
  EXPECT_EQ(user->user_id, std::nullopt);
  EXPECT_EQ(user->subscription_tier, "SuperGrok");
}

TEST(MinimaxRemainsForm, StatusBlockAndRows) {
  auto r = json::from_json<RawMinimaxRemains>(
      R"({"base_resp":{"status_code":-1,"status_msg":null},"model_remains":[{"model_name":"general","current_interval_remaining_percent":40,"end_time":1700000000000}]})");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->base_resp->status_code, -1);
  EXPECT_EQ(r->base_resp->status_msg, std::nullopt);
  EXPECT_EQ(r->model_remains->at(0).current_interval_remaining_percent->value, 40.0);

  auto served = json::from_json<RawMinimaxRemains>(R"({"base_resp":{},"model_remains":[]})");
  ASSERT_TRUE(served.has_value());
  EXPECT_EQ(served->base_resp->status_code, 0);
  EXPECT_TRUE(served->model_remains->empty());
  auto empty = json::from_json<RawMinimaxRemains>("{}");
  ASSERT_TRUE(empty.has_value());
  EXPECT_FALSE(empty->base_resp.has_value());
  EXPECT_FALSE(empty->model_remains.has_value());

  for (const char* bad : {R"({"base_resp":{"status_code":null}})", R"({"base_resp":{"status_code":0.0}})",
                          R"({"base_resp":{"status_code":"0"}})", R"({"model_remains":[null]})",
                          R"({"base_resp":{},"base_resp":{}})",
                          R"({"model_remains":[{"current_interval_remaining_percent":"40"}]})"}) {
    EXPECT_NE(refusal<RawMinimaxRemains>(bad), "") << bad;
  }
}

TEST(KimiUsageForm, RowsKeepEveryValueAndTheirInlineDetail) {
  auto u = json::from_json<RawKimiUsage>(R"({"usage":{"limit":"100","used":5,"resetAt":"2026-01-01T00:00:00Z","reset_time":0},
    "limits":[{"window":{"duration":300,"timeUnit":"TIME_UNIT_MINUTE"},"detail":{"limit":10,"remaining":3},"used":true},
              {"name":"weekly","ttl":"60"}]})");
  ASSERT_TRUE(u.has_value()) << u.error().message();
  EXPECT_EQ(*u->usage->limit, "100");
  EXPECT_EQ(*u->usage->reset_at_camel, "2026-01-01T00:00:00Z");
  EXPECT_EQ(*u->usage->reset_time_snake, 0);
  ASSERT_EQ(u->limits->size(), 2u);
  const RawKimiLimit& first = u->limits->at(0);
  EXPECT_EQ((*first.window)["duration"], 300);
  EXPECT_EQ(*first.detail->limit, 10);
  EXPECT_EQ(*first.inline_detail.used, true);
  EXPECT_FALSE(first.inline_detail.limit.has_value());
  EXPECT_FALSE(first.inline_detail.window.has_value());
  const RawKimiLimit& second = u->limits->at(1);
  EXPECT_FALSE(second.detail.has_value());
  EXPECT_EQ(*second.inline_detail.name, "weekly");
  EXPECT_EQ(*second.inline_detail.ttl, "60");

  EXPECT_EQ(refusal<RawKimiUsage>(R"({"limits":null,"usage":null})"), "");
  for (const char* bad : {R"({"limits":[null]})", R"({"limits":[1]})", R"({"limits":[{"detail":"x"}]})",
                          R"({"usage":"x"})", R"({"limits":{}})"}) {
    EXPECT_NE(refusal<RawKimiUsage>(bad), "") << bad;
  }
}

}  // namespace corvane::settings::plan_usage_forms_test
