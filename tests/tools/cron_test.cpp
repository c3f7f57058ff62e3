// Cron expressions: the parser's table of accepted and refused fields, and the next-fire search in a zone
// with daylight saving time, given both by its IANA name and by POSIX rules.
#include <gtest/gtest.h>

#include <cstdlib>
#include <initializer_list>
#include <optional>
#include <string>
#include <variant>

#include "base/time_fmt.h"
#include "tools/cron.h"
#include "tools/local_zone.h"

namespace corvane::tools::cron_test {
namespace {

template <class T = std::uint64_t>
T bits(std::initializer_list<unsigned> values) {
  T out = 0;
  for (unsigned v : values) out |= static_cast<T>(T{1} << v);
  return out;
}

std::uint64_t every_fifth_minute() {
  std::uint64_t out = 0;
  for (unsigned m = 0; m < 60; m += 5) out |= std::uint64_t{1} << m;
  return out;
}

// What one field of a parsed schedule must hold.
struct Expect {
  enum Field { Minutes, Hours, DaysOfMonth, Months, DaysOfWeek } field;
  std::uint64_t set;
};

struct ParseCase {
  std::string_view text;
  std::variant<std::string_view, Expect> outcome;  // the error text, or a field to check
};

TEST(CronSchedule, ParsesAndRefusesFieldsAsTheTableSays) {
  const ParseCase cases[] = {
      {"*/5 * * * *", Expect{Expect::Minutes, every_fifth_minute()}},
      {" \t*/5\t  * *\u3000* *  \n", Expect{Expect::Minutes, every_fifth_minute()}},  // any Unicode white space
      {"* * * *", "expected 5 fields (minute hour day-of-month month day-of-week), got 4"},
      {"", "expected 5 fields (minute hour day-of-month month day-of-week), got 0"},
      {"* * * * * *", "expected 5 fields (minute hour day-of-month month day-of-week), got 6"},
      {"60 * * * *", "minute value `60` out of range 0-59"},
      {"0 +075 * * *", "hour value `75` out of range 0-23"},  // the number as parsed
      {"+7 * * * *", Expect{Expect::Minutes, bits({7})}},
      {"007 * * * *", Expect{Expect::Minutes, bits({7})}},
      {"0 0 1 jan *", Expect{Expect::Months, bits({1})}},
      {"0 0 1 Jan *", Expect{Expect::Months, bits({1})}},
      {"0 0 1 JAN *", Expect{Expect::Months, bits({1})}},
      {"0 0 1 dec *", Expect{Expect::Months, bits({12})}},
      {"JAN * * * *", "minute value `JAN` is not valid"},
      {"0 0 1 1-Z *", "month value `Z` is not valid"},
      {"0 0 * * 7", Expect{Expect::DaysOfWeek, bits({0})}},
      {"0 0 * * 0", Expect{Expect::DaysOfWeek, bits({0})}},
      {"0 0 * * 5-7", Expect{Expect::DaysOfWeek, bits({5, 6, 0})}},
      {"0 0 * * MON-FRI", Expect{Expect::DaysOfWeek, bits({1, 2, 3, 4, 5})}},
      {"0 0 * * 5-1", "day-of-week range `5-1` runs backwards (5 > 1)"},
      {"0 0 * * 8", "day-of-week value `8` out of range 0-7"},
      {"*/0 * * * *", "minute step must be at least 1"},
      {"*/x * * * *", "minute step `x` is not a number"},
      {"*/ * * * *", "minute step `` is not a number"},
      {"*/300 * * * *", "minute step `300` is not a number"},
      {"*/-1 * * * *", "minute step `-1` is not a number"},
      {"*/100 * * * *", Expect{Expect::Minutes, bits({0})}},
      {"5/15 * * * *", Expect{Expect::Minutes, bits({5, 20, 35, 50})}},
      {"10-20/4 * * * *", Expect{Expect::Minutes, bits({10, 14, 18})}},
      {"1,,2 * * * *", "minute value `` is not valid"},
      {"1,5,7-8 * * * *", Expect{Expect::Minutes, bits({1, 5, 7, 8})}},
      {"0 0 -5 * *", "day-of-month value `` is not valid"},
      {"0 0 0 * *", "day-of-month value `0` out of range 1-31"},
      {"0 0 * 0 *", "month value `0` out of range 1-12"},
      {"0 0 * * +", "day-of-week value `+` is not valid"},
      {"0 0 * * 256", "day-of-week value `256` is not valid"},  // above 8 bits: not a number at all
      {"0 24 * * *", "hour value `24` out of range 0-23"},       // the first failing field is reported
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    auto parsed = CronSchedule::parse(c.text);
    if (const auto* error = std::get_if<std::string_view>(&c.outcome)) {
      ASSERT_FALSE(parsed.has_value());
      EXPECT_EQ(parsed.error(), *error);
      continue;
    }
    ASSERT_TRUE(parsed.has_value()) << parsed.error();
    const Expect& e = std::get<Expect>(c.outcome);
    const std::uint64_t got[] = {parsed->minutes, parsed->hours, parsed->days_of_month, parsed->months,
                                 parsed->days_of_week};
    EXPECT_EQ(got[e.field], e.set);
  }
}

TEST(CronSchedule, LoneAsteriskAloneLeavesADayFieldUnrestricted) {
  struct Case {
    std::string_view text;
    bool dom_restricted;
    bool dow_restricted;
    std::uint32_t days_of_month;
  };
  std::uint32_t all_days = 0, odd_days = 0;
  for (unsigned d = 1; d <= 31; ++d) all_days |= 1u << d;
  for (unsigned d = 1; d <= 31; d += 2) odd_days |= 1u << d;
  const Case cases[] = {
      {"0 0 * * *", false, false, all_days},
      {"0 0 1 * MON", true, true, 1u << 1},
      {"0 0 */2 * MON", true, true, odd_days},
      {"0 0 */1 * *", true, false, all_days},  // complete, yet restricted
      {"0 0 1-31 * *", true, false, all_days},
      {"0 0 * * MON", false, true, all_days},
  };
  for (const Case& c : cases) {
    auto s = CronSchedule::parse(c.text);
    ASSERT_TRUE(s.has_value()) << c.text;
    EXPECT_EQ(s->dom_restricted, c.dom_restricted) << c.text;
    EXPECT_EQ(s->dow_restricted, c.dow_restricted) << c.text;
    EXPECT_EQ(s->days_of_month, c.days_of_month) << c.text;
  }
  EXPECT_EQ(CronSchedule::parse("0 0 * * *")->days_of_week, 0x7f);
}

// --- next fire ------------------------------------------------------------------------------------------

// Sets TZ for the life of the object and puts back what was there.
class ScopedTz {
 public:
  explicit ScopedTz(const char* value) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", value, 1);
  }
  ~ScopedTz() {
    if (old_) ::setenv("TZ", old_->c_str(), 1);
    else ::unsetenv("TZ");
  }

 private:
  std::optional<std::string> old_;
};

struct NextCase {
  std::string_view cron;
  std::string_view after;  // RFC 3339
  std::optional<std::string_view> next;  // UTC, or none
  std::string_view why;
};

// Berlin in 2026: 29 March 02:00 CET jumps to 03:00 CEST; 25 October 03:00 CEST falls back to 02:00 CET.
const NextCase kBerlinCases[] = {
    {"30 2 * * *", "2026-03-29T00:00:00+01:00", "2026-03-29T01:30:00Z", "02:30 in the gap fires at 03:30 CEST"},
    {"30 2 * * *", "2026-10-25T00:00:00+02:00", "2026-10-25T00:30:00Z", "the first 02:30 of the fold"},
    {"30 2 * * *", "2026-10-25T02:30:00+02:00", "2026-10-26T01:30:00Z", "and not the second"},
    {"* * * * *", "2026-10-25T01:59:00+02:00", "2026-10-25T00:00:00Z", "02:00 at its first occurrence"},
    {"* * * * *", "2026-10-25T02:59:00+02:00", "2026-10-25T02:00:00Z", "the repeated hour is not fired again"},
    {"* * * * *", "2026-10-25T02:30:00+01:00", "2026-10-25T01:31:00Z", "inside the repeat: never a past moment"},
    {"* * * * *", "2026-03-29T01:59:00+01:00", "2026-03-29T01:00:00Z", "02:00 does not exist: 03:00 CEST"},
    {"0 0 31 2 *", "2026-01-01T00:00:00+01:00", std::nullopt, "31 February never comes"},
    {"0 0 29 2 *", "2026-03-01T00:00:00+01:00", "2028-02-28T23:00:00Z", "the next leap day"},
    {"0 0 29 2 *", "2096-03-01T00:00:00+01:00", "2104-02-28T23:00:00Z", "2100 skipped, 2104 still in the window"},
    {"0 0 29 2 *", "2096-02-29T00:00:00+01:00", "2104-02-28T23:00:00Z", "from the leap midnight itself"},
    {"0 10 * * *", "2026-06-01T10:00:00+02:00", "2026-06-02T08:00:00Z", "strictly after: not the same minute"},
    {"0 10 * * *", "2026-06-01T09:59:59.9+02:00", "2026-06-01T08:00:00Z", "the fraction is dropped, then +1 min"},
    {"0 0 1 * MON", "2026-06-02T00:00:00+02:00", "2026-06-07T22:00:00Z", "Monday 8 June, before 1 July"},
    {"0 0 1 * MON", "2026-06-29T12:00:00+02:00", "2026-06-30T22:00:00Z", "1 July, a Wednesday"},
    {"0 0 */2 * MON", "2026-06-02T00:00:00+02:00", "2026-06-02T22:00:00Z", "the 3rd: stepped * ORs with MON"},
    {"0 0 * * MON", "2026-06-02T00:00:00+02:00", "2026-06-07T22:00:00Z", "a lone * with MON: Mondays only"},
    {"15 14 * 12 *", "2026-06-02T00:00:00+02:00", "2026-12-01T13:15:00Z", "months skipped whole"},
    {"*/20 9-10 * * *", "2026-06-02T10:41:00+02:00", "2026-06-03T07:00:00Z", "rest of the day skipped"},
};

class NextAfter : public ::testing::TestWithParam<const char*> {};

TEST_P(NextAfter, MatchesTheCalendarTheGapAndTheFold) {
  const ScopedTz tz(GetParam());
  const LocalZone zone = LocalZone::current();
  for (const NextCase& c : kBerlinCases) {
    SCOPED_TRACE(std::string(c.cron) + " after " + std::string(c.after) + ": " + std::string(c.why));
    const auto schedule = CronSchedule::parse(c.cron);
    ASSERT_TRUE(schedule.has_value());
    const auto after = time_fmt::parse_rfc3339(c.after);
    ASSERT_TRUE(after.has_value());
    const auto next = schedule->next_after(ZonedTime{*after, zone});
    if (!c.next) {
      EXPECT_FALSE(next.has_value()) << time_fmt::rfc3339_from_instant(next->instant);
      continue;
    }
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ(time_fmt::rfc3339_from_instant(next->instant), *c.next);
    EXPECT_GT(next->instant, *after);
  }
}

INSTANTIATE_TEST_SUITE_P(Berlin, NextAfter, ::testing::Values("Europe/Berlin", "CET-1CEST,M3.5.0,M10.5.0/3"));

TEST(NextAfter, StopsAtTheEndOfTheSupportedRange) {
  const auto every_minute = CronSchedule::parse("* * * * *");
  const ZonedTime late{time_fmt::Instant{LocalZone::kLatestSecs, 0}, LocalZone::unknown()};
  EXPECT_FALSE(every_minute->next_after(late).has_value());
  const ZonedTime earlier{time_fmt::Instant{LocalZone::kLatestSecs - 120, 0}, LocalZone::unknown()};
  ASSERT_TRUE(every_minute->next_after(earlier).has_value());
  EXPECT_EQ(every_minute->next_after(earlier)->instant.secs, LocalZone::kLatestSecs - 60);
}

// --- the zone layer -------------------------------------------------------------------------------------

TEST(LocalZone, ReadsTzAsANameAsPosixRulesOrNotAtAll) {
  struct Case {
    const char* tz;
    std::string_view label_in_july;  // at 2026-07-01T12:00:00Z
    std::int32_t offset_in_july;
  };
  const Case cases[] = {
      {"Europe/Berlin", "Europe/Berlin", 7200},
      {":Europe/Berlin", "Europe/Berlin", 7200},
      {"CET-1CEST,M3.5.0,M10.5.0/3", "+02:00", 7200},
      {"EST5EDT", "EST5EDT", -4 * 3600},  // a name the zone database holds comes first
      {"JST-9", "+09:00", 9 * 3600},
      {"America/St_Johns", "America/St_Johns", -(2 * 3600 + 1800)},
      {"Nowhere/Bogus", "Etc/Unknown", 0},
      {"", "Etc/Unknown", 0},
  };
  const std::int64_t july = 1782907200;
  for (const Case& c : cases) {
    const ScopedTz tz(c.tz);
    const LocalZone zone = LocalZone::current();
    EXPECT_EQ(local_zone::label(zone, july), c.label_in_july) << c.tz;
    EXPECT_EQ(zone.offset_at(july), c.offset_in_july) << c.tz;
  }
}

TEST(LocalZone, RendersZonedTimesInTheRfc9557Form) {
  const auto berlin = LocalZone::from_tz("Europe/Berlin");
  const auto posix = LocalZone::from_tz("CET-1CEST,M3.5.0,M10.5.0/3");
  const auto st_johns = LocalZone::from_tz("America/St_Johns");
  ASSERT_TRUE(berlin && posix && st_johns);
  const time_fmt::Instant winter{1740816000, 0};       // 2025-03-01T08:00:00Z
  const time_fmt::Instant fraction{1740816000, 1500};  // and 1.5 microseconds
  EXPECT_EQ(local_zone::render({winter, *berlin}), "2025-03-01T09:00:00+01:00[Europe/Berlin]");
  EXPECT_EQ(local_zone::render({fraction, *berlin}), "2025-03-01T09:00:00.0000015+01:00[Europe/Berlin]");
  EXPECT_EQ(local_zone::render({winter, *posix}), "2025-03-01T09:00:00+01:00[+01:00]");
  EXPECT_EQ(local_zone::render({winter, *st_johns}), "2025-03-01T04:30:00-03:30[America/St_Johns]");
  EXPECT_EQ(local_zone::render({winter, LocalZone::unknown()}), "2025-03-01T08:00:00+00:00[Etc/Unknown]");
  EXPECT_EQ(local_zone::render_to_second({fraction, *berlin}), "2025-03-01T09:00:00+01:00 (Europe/Berlin)");
}

TEST(LocalZone, ReportsGapsAndFoldsWithTheOffsetsAroundThem) {
  using Kind = LocalZone::LocalInfo::Kind;
  for (const char* tz : {"Europe/Berlin", "CET-1CEST,M3.5.0,M10.5.0/3"}) {
    const auto zone = LocalZone::from_tz(tz);
    ASSERT_TRUE(zone.has_value()) << tz;
    auto local = [](std::string_view wall) { return time_fmt::parse_rfc3339(wall)->secs; };  // wall time as if UTC
    const auto gap = zone->local_info(local("2026-03-29T02:30:00Z"));
    EXPECT_EQ(gap.kind, Kind::Gap) << tz;
    EXPECT_EQ(gap.first, 3600) << tz;
    EXPECT_EQ(gap.second, 7200) << tz;
    const auto fold = zone->local_info(local("2026-10-25T02:30:00Z"));
    EXPECT_EQ(fold.kind, Kind::Fold) << tz;
    EXPECT_EQ(fold.first, 7200) << tz;
    EXPECT_EQ(fold.second, 3600) << tz;
    const auto plain = zone->local_info(local("2026-06-01T12:00:00Z"));
    EXPECT_EQ(plain.kind, Kind::Unique) << tz;
    EXPECT_EQ(plain.first, 7200) << tz;
  }
}

}  // namespace
}  // namespace corvane::tools::cron_test
