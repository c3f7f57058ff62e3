#include <cstdio>

#include "base/clock.h"

namespace corvane {

namespace clock {

std::optional<std::int64_t> micros_since_epoch_checked(Clock::system_time t) {
  using namespace std::chrono;
  auto since = t.time_since_epoch();
  if (since < decltype(since)::zero()) return std::nullopt;
  // Whole seconds and the sub-second rest separately, so that no intermediate product can overflow
  // whatever the clock's tick is.
  auto secs = duration_cast<seconds>(since);
  auto sub_micros = duration_cast<microseconds>(since - secs).count();
  __int128 total = static_cast<__int128>(secs.count()) * 1'000'000 + sub_micros;
  if (total > INT64_MAX) return std::nullopt;
  return static_cast<std::int64_t>(total);
}

std::int64_t micros_since_epoch_saturating(Clock::system_time t) {
  using namespace std::chrono;
  auto since = t.time_since_epoch();
  if (since < decltype(since)::zero()) return 0;
  auto secs = duration_cast<seconds>(since);
  auto sub_micros = duration_cast<microseconds>(since - secs).count();
  __int128 total = static_cast<__int128>(secs.count()) * 1'000'000 + sub_micros;
  return total > INT64_MAX ? INT64_MAX : static_cast<std::int64_t>(total);
}

}  // namespace clock

namespace time_fmt {
namespace {

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

struct Civil {
  std::int64_t year;
  unsigned month;
  unsigned day;
};

// Days since 1970-01-01 to a proleptic Gregorian date: eras of 400 years (146,097 days) counted from
// 0000-03-01, months from March so that the leap day ends the year.
Civil civil_from_days(std::int64_t z) {
  z += 719468;
  const std::int64_t era = floor_div(z, 146097);
  const std::int64_t doe = z - era * 146097;                                 // [0, 146096]
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;  // [0, 399]
  const std::int64_t y = yoe + era * 400;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);  // [0, 365]
  const std::int64_t mp = (5 * doy + 2) / 153;                        // [0, 11]
  const unsigned d = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  const unsigned m = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  return Civil{m <= 2 ? y + 1 : y, m, d};
}

}  // namespace

std::string rfc3339_from_secs(std::int64_t secs) {
  const std::int64_t days = floor_div(secs, 86400);
  // From the remainder, not secs - days * 86400: that product overflows near the ends of the range.
  std::int64_t sod = secs % 86400;
  if (sod < 0) sod += 86400;
  const Civil c = civil_from_days(days);
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02d:%02d:%02dZ", static_cast<long long>(c.year),
                        c.month, c.day, static_cast<int>(sod / 3600), static_cast<int>(sod / 60 % 60),
                        static_cast<int>(sod % 60));
  return std::string(buf, static_cast<std::size_t>(n));
}

std::string rfc3339_from_micros(std::int64_t micros) { return rfc3339_from_secs(floor_div(micros, 1'000'000)); }

}  // namespace time_fmt
}  // namespace corvane
