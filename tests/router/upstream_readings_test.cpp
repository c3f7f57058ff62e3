// What a refused reply's headers say: how long to wait (Retry-After, as seconds or an HTTP date in any
// of its three forms) and when the exhausted ChatGPT-plan limit resets.
#include <chrono>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <fmt/format.h>

#include "router/http_date.h"
#include "router/upstream_http.h"
#include "settings/endpoint_kind.h"

namespace corvane::router::upstream_readings_test {

using namespace std::chrono_literals;
using settings::EndpointKind;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// 2023-11-14T22:13:20Z, a Tuesday, plus a quarter second: delays to whole-second dates keep a fraction.
constexpr std::int64_t kNowSecs = 1'700'000'000;
const Clock::system_time kNow = Clock::system_time(seconds(kNowSecs)) + 250ms;

enum class Form { imf, rfc850, asctime };

std::string http_date_text(std::int64_t unix_secs, Form form) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kLongDays[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const auto days = std::chrono::floor<std::chrono::days>(std::chrono::sys_seconds(seconds(unix_secs)));
  const std::chrono::year_month_day ymd(days);
  const std::chrono::hh_mm_ss hms(seconds(unix_secs) - days.time_since_epoch());
  const unsigned wd = std::chrono::weekday(days).c_encoding();
  const auto y = static_cast<int>(ymd.year());
  const auto m = kMonths[static_cast<unsigned>(ymd.month()) - 1];
  const auto d = static_cast<unsigned>(ymd.day());
  const auto h = hms.hours().count(), mi = hms.minutes().count();
  const auto s = hms.seconds().count();
  switch (form) {
    case Form::imf: return fmt::format("{}, {:02} {} {} {:02}:{:02}:{:02} GMT", kDays[wd], d, m, y, h, mi, s);
    case Form::rfc850:
      return fmt::format("{}, {:02}-{}-{:02} {:02}:{:02}:{:02} GMT", kLongDays[wd], d, m, y % 100, h, mi, s);
    case Form::asctime: return fmt::format("{} {} {:>2} {:02}:{:02}:{:02} {}", kDays[wd], m, d, h, mi, s, y);
  }
  return {};
}

TEST(UpstreamReadings, RetryAfter) {
  struct Case {
    const char* name;
    std::optional<std::string> value;
    std::optional<nanoseconds> wait;
  };
  const auto ahead = [](std::int64_t secs, Form form = Form::imf) { return http_date_text(kNowSecs + secs, form); };
  const Case cases[] = {
      {"absent", std::nullopt, std::nullopt},
      {"empty", "", std::nullopt},
      {"blank", " \t ", std::nullopt},
      {"0 is one second", "0", 1s},
      {"plus sign", "+7", 7s},
      {"plain seconds", "7", 7s},
      {"surrounding blanks", " \t12 ", 12s},
      {"just below the cap", "299", 299s},
      {"at the cap", "300", 300s},
      {"above the cap", "900", 300s},
      {"largest 64-bit count", "18446744073709551615", 300s},
      {"past 64 bits is no count and no date", "18446744073709551616", std::nullopt},
      {"negative", "-1", std::nullopt},
      {"lone plus", "+", std::nullopt},
      {"lone minus", "-", std::nullopt},
      {"two plus signs", "++7", std::nullopt},
      {"fraction", "1.5", std::nullopt},
      {"a word", "soon", std::nullopt},
      {"digits then a word", "7 s", std::nullopt},
      {"byte above 0x7E", "7\x80", std::nullopt},
      {"control byte", "7\x01", std::nullopt},
      {"date in the past", ahead(-3600), 1s},
      {"date this very second", ahead(0), 1s},
      {"date under a second ahead", ahead(1), 1s},
      {"date with its fraction", ahead(100), 100s - 250ms},
      {"date 300 s ahead keeps the fraction", ahead(300), 300s - 250ms},
      {"date just past the cap", ahead(301), 300s},
      {"date ten minutes ahead", ahead(600), 300s},
      {"RFC 850 date", ahead(100, Form::rfc850), 100s - 250ms},
      {"asctime date", ahead(100, Form::asctime), 100s - 250ms},
      {"date in the year 9999", "Fri, 31 Dec 9999 23:59:59 GMT", 300s},
      {"date with surrounding blanks", "  " + ahead(100) + " ", 100s - 250ms},
      {"date not in GMT", "Tue, 14 Nov 2023 22:15:00 UTC", std::nullopt},
      {"no such day", "Thu, 31 Feb 2024 00:00:00 GMT", std::nullopt},
      {"hour 24", "Tue, 14 Nov 2023 24:00:00 GMT", std::nullopt},
      {"lower-case month", "Tue, 14 nov 2023 22:15:00 GMT", std::nullopt},
      {"one-digit day in the fixed form", "Tue, 1 Nov 2023 22:15:00 GMT", std::nullopt},
  };
  for (const auto& c : cases) {
    std::optional<std::string_view> value;
    if (c.value) value = *c.value;
    EXPECT_EQ(upstream_http::parse_retry_after(value, kNow), c.wait) << c.name;
  }
}

TEST(UpstreamReadings, HttpDateForms) {
  // The same instant in each form; the two-digit year lands in the century that keeps it within 50
  // years ahead of now.
  const std::int64_t t = 784'111'777;  // Sun, 06 Nov 1994 08:49:37 GMT
  EXPECT_EQ(http_date::parse("Sun, 06 Nov 1994 08:49:37 GMT", kNow), t);
  EXPECT_EQ(http_date::parse("Sunday, 06-Nov-94 08:49:37 GMT", kNow), t);
  EXPECT_EQ(http_date::parse("Sun Nov  6 08:49:37 1994", kNow), t);
  EXPECT_EQ(http_date::parse("Monday, 06-Nov-73 08:49:37 GMT", kNow),
            http_date::parse("Mon, 06 Nov 2073 08:49:37 GMT", kNow));
  EXPECT_EQ(http_date::parse("Friday, 06-Nov-74 08:49:37 GMT", kNow),
            http_date::parse("Fri, 06 Nov 1974 08:49:37 GMT", kNow));
  EXPECT_EQ(http_date::parse("Sun Nov 6 08:49:37 1994", kNow), std::nullopt);  // asctime pads with a space
  EXPECT_EQ(http_date::parse("Sun, 06 Nov 1994 08:49:37 GMT ", kNow), std::nullopt);
  EXPECT_EQ(http_date::parse("Sun,", kNow), std::nullopt);
}

struct LimitCase {
  const char* name = "";
  EndpointKind kind = EndpointKind::OpenAiPlan;
  std::string model = "gpt-5-codex";
  net::Headers headers;
  std::optional<std::int64_t> reset;
};

// Headers of one limit: used percentage and reset of the primary and, when given, the secondary window.
void add_limit(net::Headers& h, const std::string& id, std::string used, std::string reset,
               std::optional<std::pair<std::string, std::string>> secondary = std::nullopt,
               std::optional<std::string> name = std::nullopt) {
  h.push_back({"x-" + id + "-primary-used-percent", std::move(used)});
  h.push_back({"x-" + id + "-primary-reset-at", std::move(reset)});
  if (secondary) {
    h.push_back({"x-" + id + "-secondary-used-percent", secondary->first});
    h.push_back({"x-" + id + "-secondary-reset-at", secondary->second});
  }
  if (name) h.push_back({"x-" + id + "-limit-name", *name});
}

TEST(UpstreamReadings, PlanLimitReset) {
  const net::Header reached{"x-codex-rate-limit-reached-type", "primary"};
  std::vector<LimitCase> cases;
  auto with = [&](const char* name, std::optional<std::int64_t> reset, auto build) {
    LimitCase c;
    c.name = name;
    c.reset = reset;
    build(c);
    cases.push_back(std::move(c));
  };
  with("openrouter never has one", std::nullopt, [](LimitCase& c) {
    c.kind = EndpointKind::OpenRouter;
    add_limit(c.headers, "codex", "100", "1000");
  });
  with("other plans never have one", std::nullopt, [](LimitCase& c) {
    c.kind = EndpointKind::XaiPlan;
    add_limit(c.headers, "codex", "100", "1000");
  });
  with("no rate-limit headers", std::nullopt, [](LimitCase& c) { c.headers = {{"content-type", "text/plain"}}; });
  with("no reached type and no window at 100", std::nullopt,
       [](LimitCase& c) { add_limit(c.headers, "codex", "99.5", "1000", std::pair{"80", "5000"}); });
  with("no reached type, a window at 100", 5000,
       [](LimitCase& c) { add_limit(c.headers, "codex", "40", "1000", std::pair{"100", "5000"}); });
  with("reached type: the fullest window", 1000, [&](LimitCase& c) {
    add_limit(c.headers, "codex", "80", "1000", std::pair{"40", "5000"});
    c.headers.push_back(reached);
  });
  with("reached type: both windows at the top, the later reset", 5000, [&](LimitCase& c) {
    add_limit(c.headers, "codex", "80", "1000", std::pair{"80", "5000"});
    c.headers.push_back(reached);
  });
  with("secondary resetting earlier than the primary", 1000, [&](LimitCase& c) {
    add_limit(c.headers, "codex", "100", "1000", std::pair{"100", "900"});
  });
  with("primary without a usable reset falls to the secondary", 7000, [&](LimitCase& c) {
    add_limit(c.headers, "codex", "100", "0", std::pair{"100", "7000"});
  });
  with("reached type with every window at 0", std::nullopt, [&](LimitCase& c) {
    add_limit(c.headers, "codex", "0", "1000", std::pair{"0", "5000"});
    c.headers.push_back(reached);
  });
  with("threshold capped at 100", 1000, [&](LimitCase& c) {
    add_limit(c.headers, "codex", "150", "1000");
    add_limit(c.headers, "other", "100", "500");
    c.headers.push_back(reached);
  });
  with("normalised name beats codex", 2000, [](LimitCase& c) {
    c.model = "gpt_5-codex";
    add_limit(c.headers, "codex", "100", "1000");
    add_limit(c.headers, "gpt5", "100", "2000", std::nullopt, "GPT-5_Codex");
  });
  with("a space still differs", 1000, [](LimitCase& c) {
    add_limit(c.headers, "codex", "100", "1000");
    add_limit(c.headers, "gpt5", "100", "2000", std::nullopt, "gpt 5 codex");
  });
  with("a name that matches but is not exhausted", 1000, [](LimitCase& c) {
    add_limit(c.headers, "codex", "100", "1000");
    add_limit(c.headers, "gpt5", "99", "2000", std::nullopt, "gpt-5-codex");
  });
  with("unnamed never matches, even by id: earliest", 2000, [](LimitCase& c) {
    c.model = "gpt5";
    add_limit(c.headers, "gpt5", "100", "3000");
    add_limit(c.headers, "other", "100", "2000");
  });
  with("earliest among the rest", 2000, [](LimitCase& c) {
    add_limit(c.headers, "alpha", "100", "3000", std::nullopt, "Alpha");
    add_limit(c.headers, "beta", "100", "2000", std::nullopt, "Beta");
    add_limit(c.headers, "gamma", "100", "2500");
  });
  for (const auto& c : cases) {
    EXPECT_EQ(upstream_http::plan_limit_exhaustion(c.kind, c.model, c.headers), c.reset) << c.name;
  }
}

}  // namespace corvane::router::upstream_readings_test
