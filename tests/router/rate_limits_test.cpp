#include "router/rate_limits.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/json/roads.h"

namespace corvane_rate_limits_test {

using corvane::net::Headers;
using corvane::router::CreditsSnapshot;
using corvane::router::MeteredLimit;
using corvane::router::RateLimitSnapshot;
using corvane::router::RateLimitWindow;
using corvane::router::ReachedTypeUpdate;
namespace rate_limits = corvane::router::rate_limits;

RateLimitWindow window(double used, std::optional<std::int64_t> minutes = std::nullopt,
                       std::optional<std::int64_t> reset = std::nullopt) {
  return RateLimitWindow{minutes, reset, used};
}

RateLimitSnapshot cleared() {
  RateLimitSnapshot s;
  s.reached_type.v = ReachedTypeUpdate::Clear{};
  return s;
}

TEST(RateLimitsFromHeaders, Table) {
  struct Case {
    const char* name;
    Headers headers;
    std::optional<RateLimitSnapshot> want;
  };
  std::vector<Case> cases;
  cases.push_back({"no x-codex headers", {{"content-type", "text/event-stream"}, {"x-other", "1"}}, std::nullopt});
  {
    auto s = cleared();
    s.plan_type = "plus";
    cases.push_back({"plan type alone clears the reached type", {{"X-Codex-Plan-Type", " plus\t"}}, s});
  }
  cases.push_back({"a byte outside tab and printable ASCII is absent", {{"x-codex-plan-type", "pl\xC3\xBCs"}}, std::nullopt});
  cases.push_back({"an empty value is absent", {{"x-codex-plan-type", "  "}}, std::nullopt});
  {
    auto s = cleared();
    s.credits = CreditsSnapshot{true, false, 3};
    cases.push_back({"TRUE in capitals; half a millionth rounds away from zero",
                     {{"x-codex-credits-has-credits", "TRUE"}, {"x-codex-credits-unlimited", "0"}, {"x-codex-credits-balance", "2.5e-6"}},
                     s});
  }
  cases.push_back({"yes is not a boolean, so no credits at all",
                   {{"x-codex-credits-has-credits", "yes"}, {"x-codex-credits-unlimited", "false"}, {"x-codex-credits-balance", "5"}},
                   std::nullopt});
  {
    auto s = cleared();
    s.credits = CreditsSnapshot{false, true, std::nullopt};
    cases.push_back({"a negative balance leaves credits without a balance",
                     {{"x-codex-credits-has-credits", "false"}, {"x-codex-credits-unlimited", "1"}, {"x-codex-credits-balance", "-1"}},
                     s});
  }
  {
    auto s = cleared();
    s.credits = CreditsSnapshot{true, true, 0};
    cases.push_back({"four tenths of a millionth is 0",
                     {{"x-codex-credits-has-credits", "1"}, {"x-codex-credits-unlimited", "true"}, {"x-codex-credits-balance", "0.0000004"}},
                     s});
  }
  cases.push_back({"0 % alone is no window", {{"x-codex-primary-used-percent", "0"}}, std::nullopt});
  cases.push_back({"0 % with a zero reset is no window", {{"x-codex-primary-used-percent", "0"}, {"x-codex-primary-reset-at", "0"}}, std::nullopt});
  {
    auto s = cleared();
    s.limits = {MeteredLimit{"codex", std::nullopt, window(0, 300), std::nullopt}};
    cases.push_back({"0 % over 300 minutes is a window",
                     {{"x-codex-primary-used-percent", "0"}, {"x-codex-primary-window-minutes", "300"}}, s});
  }
  {
    auto s = cleared();
    s.limits = {MeteredLimit{"codex", std::nullopt, window(1), std::nullopt},
                MeteredLimit{"alpha", "Alpha", window(2, std::nullopt, -5), window(3, 60)},
                MeteredLimit{"zeta", std::nullopt, window(4.5), std::nullopt}};
    cases.push_back({"codex first, then byte order",
                     {{"x-zeta-primary-used-percent", "4.5"},
                      {"x-codex-primary-used-percent", "1"},
                      {"x-alpha-primary-used-percent", "2"},
                      {"x-alpha-primary-reset-at", "-5"},
                      {"x-alpha-primary-window-minutes", "soon"},
                      {"x-alpha-secondary-used-percent", "3"},
                      {"x-alpha-secondary-window-minutes", "+60"},
                      {"x-alpha-limit-name", "Alpha"},
                      {"x-codex-primary-used-percent", "99"},
                      {"x-beta-secondary-used-percent", "7"}},
                     s});
  }
  cases.push_back({"infinity and NaN are no window", {{"x-codex-primary-used-percent", "inf"}, {"x-a-primary-used-percent", "NaN"}}, std::nullopt});
  {
    auto s = cleared();
    s.limits = {MeteredLimit{"", std::nullopt, window(5, std::nullopt, INT64_MIN), std::nullopt}};
    cases.push_back({"an empty id; integers at the edge of the range",
                     {{"x--primary-used-percent", "5"}, {"x--primary-reset-at", "-9223372036854775808"}, {"x--primary-window-minutes", "9223372036854775808"}},
                     s});
  }
  {
    RateLimitSnapshot s;
    s.reached_type.v = ReachedTypeUpdate::Set{"primary"};
    s.active_limit = "codex";
    cases.push_back({"reached type and active limit", {{"x-codex-rate-limit-reached-type", "primary"}, {"x-codex-active-limit", "codex"}}, s});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(rate_limits::from_headers(c.headers), c.want);
  }
}

TEST(RateLimitsFromStreamEvent, Table) {
  struct Case {
    const char* name;
    const char* event;
    std::optional<RateLimitSnapshot> want;
  };
  auto keep = [] {
    RateLimitSnapshot s;
    s.reached_type.v = ReachedTypeUpdate::Keep{};
    return s;
  };
  std::vector<Case> cases;
  cases.push_back({"type alone", R"({"type":"codex.rate_limits"})", std::nullopt});
  cases.push_back({"another type", R"({"type":"codex.other","plan_type":"pro"})", std::nullopt});
  {
    auto s = keep();
    s.plan_type = "pro";
    cases.push_back({"plan type keeps the reached type", R"({"type":"codex.rate_limits","plan_type":"pro"})", s});
  }
  {
    auto s = keep();
    s.limits = {MeteredLimit{"codex", std::nullopt, window(1), std::nullopt}};
    cases.push_back({"metered_limit_name null: no label even with limit_name",
                     R"({"type":"codex.rate_limits","metered_limit_name":null,"limit_name":"Team-Limit","rate_limits":{"primary":{"used_percent":1}}})", s});
  }
  {
    auto s = keep();
    s.limits = {MeteredLimit{"team_limit", "Team-Limit", std::nullopt, window(2.5, 300, 1700000000)}};
    cases.push_back({"limit_name gives the id and the name",
                     R"({"type":"codex.rate_limits","limit_name":" Team-Limit ","rate_limits":{"secondary":{"used_percent":2.5,"window_minutes":300,"reset_at":1700000000}}})", s});
  }
  {
    auto s = keep();
    s.limits = {MeteredLimit{"codex", std::nullopt, window(0), std::nullopt}};
    cases.push_back({"0 % alone still counts; fractions and strings are absent",
                     R"({"type":"codex.rate_limits","rate_limits":{"primary":{"used_percent":0,"window_minutes":1.5,"reset_at":"9"},"secondary":{"used_percent":"3"}}})", s});
  }
  {
    auto s = keep();
    s.credits = CreditsSnapshot{true, false, std::nullopt};
    cases.push_back({"a balance given as a number is no balance",
                     R"({"type":"codex.rate_limits","credits":{"has_credits":true,"balance":12.5}})", s});
  }
  {
    auto s = keep();
    s.credits = CreditsSnapshot{true, true, 12'500'000};
    cases.push_back({"a balance given as a string",
                     R"({"type":"codex.rate_limits","credits":{"has_credits":true,"unlimited":true,"balance":"12.5"}})", s});
  }
  cases.push_back({"credits without a boolean has_credits", R"({"type":"codex.rate_limits","credits":{"has_credits":"true"}})", std::nullopt});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto doc = corvane::json::parse_document(c.event);
    ASSERT_TRUE(doc);
    EXPECT_EQ(rate_limits::from_stream_event(*doc), c.want);
  }
}

TEST(RateLimitsBalance, RoundsHalvesAwayAndRefusesWhatDoesNotFit) {
  const std::pair<const char*, std::optional<std::uint64_t>> cases[] = {
      {"2.5e-6", 3},  {"0.0000004", 0}, {"-0", 0}, {" 1 ", 1'000'000}, {"-1", std::nullopt}, {"abc", std::nullopt},
      {"inf", std::nullopt}, {"1e13", 10'000'000'000'000'000'000ull},
      {"18446744073709.551616", std::numeric_limits<std::uint64_t>::max()}, {"1e20", std::nullopt},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(rate_limits::balance_micros(text), want);
  }
}

}  // namespace corvane_rate_limits_test
