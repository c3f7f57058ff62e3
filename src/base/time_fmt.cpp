#include <cstdio>

#include "base/clock.h"
#include "base/time_fmt.h"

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

namespace {

// The longest whole-second text: a 64-bit year, then "-MM-DDTHH:MM:SSZ".
constexpr std::size_t kSecsTextMax = 40;

// Writes the whole-second text of `secs` into `out` (kSecsTextMax bytes), returning its length.
std::size_t write_rfc3339_secs(std::int64_t secs, char* out) {
  const std::int64_t days = floor_div(secs, 86400);
  // From the remainder, not secs - days * 86400: that product overflows near the ends of the range.
  std::int64_t sod = secs % 86400;
  if (sod < 0) sod += 86400;
  const Civil c = civil_from_days(days);
  if (c.year >= 0 && c.year <= 9999) {
    // The common case by hand: this runs for every timestamp of every saved file.
    auto two = [out](int at, unsigned v) {
      out[at] = static_cast<char>('0' + v / 10);
      out[at + 1] = static_cast<char>('0' + v % 10);
    };
    const auto y = static_cast<unsigned>(c.year);
    two(0, y / 100);
    two(2, y % 100);
    out[4] = '-';
    two(5, c.month);
    out[7] = '-';
    two(8, c.day);
    out[10] = 'T';
    two(11, static_cast<unsigned>(sod / 3600));
    out[13] = ':';
    two(14, static_cast<unsigned>(sod / 60 % 60));
    out[16] = ':';
    two(17, static_cast<unsigned>(sod % 60));
    out[19] = 'Z';
    return 20;
  }
  const int n = std::snprintf(out, kSecsTextMax, "%04lld-%02u-%02uT%02d:%02d:%02dZ", static_cast<long long>(c.year),
                              c.month, c.day, static_cast<int>(sod / 3600), static_cast<int>(sod / 60 % 60),
                              static_cast<int>(sod % 60));
  return static_cast<std::size_t>(n);
}

}  // namespace

std::string rfc3339_from_secs(std::int64_t secs) {
  char buf[kSecsTextMax];
  return std::string(buf, write_rfc3339_secs(secs, buf));
}

std::string rfc3339_from_micros(std::int64_t micros) { return rfc3339_from_secs(floor_div(micros, 1'000'000)); }

Instant instant_from(Clock::system_time t) {
  using namespace std::chrono;
  const auto since = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  const std::int64_t secs = floor_div(since, 1'000'000'000);
  return Instant{secs, static_cast<std::uint32_t>(since - secs * 1'000'000'000)};
}

namespace {

// Days from 1970-01-01 to a proleptic Gregorian date (the inverse of civil_from_days).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = floor_div(y, 400);
  const std::int64_t yoe = y - era * 400;                                  // [0, 399]
  const std::int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;  // [0, 365]
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;          // [0, 146096]
  return era * 146097 + doe - 719468;
}

bool is_leap(std::int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

unsigned days_in_month(std::int64_t y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap(y) ? 29 : kDays[m - 1];
}

// Reads exactly `n` ASCII digits at `pos`, advancing it.
bool digits(std::string_view s, std::size_t& pos, std::size_t n, unsigned& out) {
  if (s.size() - pos < n) return false;
  unsigned v = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  pos += n;
  out = v;
  return true;
}

bool literal(std::string_view s, std::size_t& pos, char c) {
  if (pos >= s.size() || s[pos] != c) return false;
  ++pos;
  return true;
}

}  // namespace

std::optional<Instant> parse_rfc3339(std::string_view s) {
  std::size_t pos = 0;
  unsigned year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!digits(s, pos, 4, year) || !literal(s, pos, '-') || !digits(s, pos, 2, month) || !literal(s, pos, '-') ||
      !digits(s, pos, 2, day))
    return std::nullopt;
  if (pos >= s.size() || (s[pos] != 'T' && s[pos] != 't')) return std::nullopt;
  ++pos;
  if (!digits(s, pos, 2, hour) || !literal(s, pos, ':') || !digits(s, pos, 2, minute) || !literal(s, pos, ':') ||
      !digits(s, pos, 2, second))
    return std::nullopt;
  if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month)) return std::nullopt;
  if (hour > 23 || minute > 59 || second > 60) return std::nullopt;
  if (second == 60) second = 59;

  std::uint32_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    std::size_t n = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      if (++n > 9) return std::nullopt;
      nanos = nanos * 10 + static_cast<std::uint32_t>(s[pos] - '0');
      ++pos;
    }
    if (n == 0) return std::nullopt;
    for (; n < 9; ++n) nanos *= 10;
  }

  std::int64_t offset = 0;
  if (pos >= s.size()) return std::nullopt;
  if (s[pos] == 'Z' || s[pos] == 'z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    const bool negative = s[pos] == '-';
    ++pos;
    unsigned oh = 0, om = 0;
    if (!digits(s, pos, 2, oh) || !literal(s, pos, ':') || !digits(s, pos, 2, om)) return std::nullopt;
    if (oh > 23 || om > 59) return std::nullopt;
    offset = (static_cast<std::int64_t>(oh) * 60 + om) * 60;
    if (negative) offset = -offset;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;

  const std::int64_t local = days_from_civil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
  return Instant{local - offset, nanos};
}

void append_rfc3339(std::string& out, Instant t) {
  char buf[kSecsTextMax + 10];
  std::size_t len = write_rfc3339_secs(t.secs, buf);
  if (t.nanos != 0) {
    char frac[9];
    std::uint32_t v = t.nanos;
    for (int i = 8; i >= 0; --i, v /= 10) frac[i] = static_cast<char>('0' + v % 10);
    std::size_t digits = 9;
    while (frac[digits - 1] == '0') --digits;
    buf[len - 1] = '.';  // in place of the "Z"
    for (std::size_t i = 0; i < digits; ++i) buf[len + i] = frac[i];
    len += digits;
    buf[len++] = 'Z';
  }
  out.append(buf, len);
}

std::string rfc3339_from_instant(Instant t) {
  std::string out;
  append_rfc3339(out, t);
  return out;
}

}  // namespace time_fmt
}  // namespace corvane
