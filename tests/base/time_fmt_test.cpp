#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>

#include "base/clock.h"
#include "base/time_fmt.h"

namespace corvane::time_fmt_test {

struct SecsCase {
  std::int64_t secs;
  std::string_view text;
};

TEST(Rfc3339, FromSeconds) {
  const SecsCase cases[] = {
      {0, "1970-01-01T00:00:00Z"},
      {-1, "1969-12-31T23:59:59Z"},
      {-86400, "1969-12-31T00:00:00Z"},
      {86399, "1970-01-01T23:59:59Z"},
      {951782400, "2000-02-29T00:00:00Z"},           // leap day of a century leap year
      {951868800, "2000-03-01T00:00:00Z"},
      {4107542400, "2100-03-01T00:00:00Z"},          // 2100 is not a leap year: Feb 28 -> Mar 1
      {4107456000, "2100-02-28T00:00:00Z"},
      {1700000000, "2023-11-14T22:13:20Z"},
      {253402300799, "9999-12-31T23:59:59Z"},
      {253402300800, "10000-01-01T00:00:00Z"},       // five-digit year written whole
      {-62135596800, "0001-01-01T00:00:00Z"},        // four digits, zero-padded
  };
  for (const SecsCase& c : cases) EXPECT_EQ(time_fmt::rfc3339_from_secs(c.secs), c.text) << c.secs;
}

TEST(Rfc3339, FromMicrosFloorsToTheSecond) {
  const SecsCase cases[] = {
      {0, "1970-01-01T00:00:00Z"},
      {-1, "1969-12-31T23:59:59Z"},
      {-1'000'000, "1969-12-31T23:59:59Z"},
      {-1'000'001, "1969-12-31T23:59:58Z"},
      {999'999, "1970-01-01T00:00:00Z"},
      {1'999'999, "1970-01-01T00:00:01Z"},
      {951'782'400'000'000, "2000-02-29T00:00:00Z"},
  };
  for (const SecsCase& c : cases) EXPECT_EQ(time_fmt::rfc3339_from_micros(c.secs), c.text) << c.secs;
}

TEST(Rfc3339, ExtremesDoNotOverflow) {
  // Only the shape matters here: these must not trip the sanitizers' overflow checks.
  EXPECT_FALSE(time_fmt::rfc3339_from_micros(std::numeric_limits<std::int64_t>::min()).empty());
  EXPECT_FALSE(time_fmt::rfc3339_from_micros(std::numeric_limits<std::int64_t>::max()).empty());
  EXPECT_FALSE(time_fmt::rfc3339_from_secs(std::numeric_limits<std::int64_t>::max()).empty());
  EXPECT_FALSE(time_fmt::rfc3339_from_secs(std::numeric_limits<std::int64_t>::min()).empty());
}

TEST(MicrosSinceEpoch, CheckedAndSaturating) {
  using std::chrono::nanoseconds;
  using std::chrono::microseconds;
  using T = Clock::system_time;
  const T epoch{};
  struct Case {
    T t;
    std::optional<std::int64_t> checked;
    std::int64_t saturating;
  };
  const Case cases[] = {
      {epoch, 0, 0},
      {epoch + nanoseconds(999), 0, 0},                     // sub-microsecond rest rounds down
      {epoch + nanoseconds(1'000), 1, 1},
      {epoch + nanoseconds(1'999'999'999), 1'999'999, 1'999'999},
      {epoch - nanoseconds(1), std::nullopt, 0},            // before 1970
      {epoch - std::chrono::hours(24 * 365), std::nullopt, 0},
      {epoch + std::chrono::seconds(1'700'000'000), 1'700'000'000'000'000, 1'700'000'000'000'000},
      {T::max(), T::max().time_since_epoch().count() / 1000, T::max().time_since_epoch().count() / 1000},
      {T::min(), std::nullopt, 0},
  };
  for (const Case& c : cases) {
    auto ns = std::chrono::duration_cast<nanoseconds>(c.t.time_since_epoch()).count();
    EXPECT_EQ(clock::micros_since_epoch_checked(c.t), c.checked) << ns;
    EXPECT_EQ(clock::micros_since_epoch_saturating(c.t), c.saturating) << ns;
  }
}

TEST(Rfc3339, ReadsOffsetsAndFractionsAsInstants) {
  using time_fmt::Instant;
  struct Case {
    std::string_view text;
    std::optional<Instant> instant;
  };
  const Case cases[] = {
      {"2026-07-28T00:00:00Z", Instant{1785196800, 0}},
      {"2026-07-28T02:00:00+02:00", Instant{1785196800, 0}},        // two hours east: the same instant
      {"2026-07-27T19:30:00-04:30", Instant{1785196800, 0}},
      {"2026-07-28t00:00:00z", Instant{1785196800, 0}},             // RFC 3339 allows lower case
      {"2025-03-01T14:30:07.1234567Z", Instant{1740839407, 123456700}},
      {"2025-03-01T14:30:07.000000001Z", Instant{1740839407, 1}},
      {"1969-12-31T23:59:59.5Z", Instant{-1, 500000000}},           // before the epoch: seconds floored
      {"0000-01-01T00:00:00Z", Instant{-62167219200, 0}},
      {"9999-12-31T23:59:59Z", Instant{253402300799, 0}},
      {"2016-12-31T23:59:60Z", Instant{1483228799, 0}},             // a leap second reads as :59
      {"2024-02-29T00:00:00Z", Instant{1709164800, 0}},
      {"2023-02-29T00:00:00Z", std::nullopt},                       // no such day
      {"2026-07-28", std::nullopt},
      {"2026-07-28T09:30:00", std::nullopt},                        // no offset
      {"2026-07-28 09:30:00Z", std::nullopt},
      {"2026-07-28T09:30Z", std::nullopt},
      {"2026-07-28T09:30:00.Z", std::nullopt},
      {"2026-07-28T09:30:00.1234567890Z", std::nullopt},             // ten digits
      {"2026-07-28T09:30:00+0200", std::nullopt},
      {"2026-07-28T09:30:00+24:00", std::nullopt},
      {"2026-07-28T24:00:00Z", std::nullopt},
      {"2026-13-01T00:00:00Z", std::nullopt},
      {" 2026-07-28T09:30:00Z", std::nullopt},
      {"2026-07-28T09:30:00Zjunk", std::nullopt},
      {"yesterday", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(time_fmt::parse_rfc3339(c.text), c.instant) << c.text;
}

TEST(Rfc3339, WritesUtcWithTheFractionOnlyWhenThereIsOne) {
  using time_fmt::Instant;
  EXPECT_EQ(time_fmt::rfc3339_from_instant(Instant{1740839400, 0}), "2025-03-01T14:30:00Z");
  EXPECT_EQ(time_fmt::rfc3339_from_instant(Instant{1740839407, 123456700}), "2025-03-01T14:30:07.1234567Z");
  EXPECT_EQ(time_fmt::rfc3339_from_instant(Instant{1740839407, 1}), "2025-03-01T14:30:07.000000001Z");
  EXPECT_EQ(time_fmt::rfc3339_from_instant(Instant{-1, 500000000}), "1969-12-31T23:59:59.5Z");
  // What is written reads back as the same instant.
  for (Instant t : {Instant{0, 0}, Instant{1785196800, 100}, Instant{-62167219200, 999999999}})
    EXPECT_EQ(time_fmt::parse_rfc3339(time_fmt::rfc3339_from_instant(t)), t);
}

TEST(Rfc3339, InstantFromAClockReadingFloorsTheSeconds) {
  using std::chrono::nanoseconds;
  const Clock::system_time epoch{};
  EXPECT_EQ(time_fmt::instant_from(epoch + nanoseconds(1'500'000'000)), (time_fmt::Instant{1, 500000000}));
  EXPECT_EQ(time_fmt::instant_from(epoch - nanoseconds(1)), (time_fmt::Instant{-1, 999999999}));
}

}  // namespace corvane::time_fmt_test
