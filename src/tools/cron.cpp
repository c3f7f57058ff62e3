#include "tools/cron.h"

#include <array>
#include <bit>
#include <vector>

#include "base/utf8.h"

namespace corvane::tools {

namespace {

constexpr std::array<std::string_view, 12> kMonthNames = {"JAN", "FEB", "MAR", "APR", "MAY", "JUN",
                                                          "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};
constexpr std::array<std::string_view, 7> kDayNames = {"SUN", "MON", "TUE", "WED", "THU", "FRI", "SAT"};

const std::array<CronField, 5> kFields = {{
    {"minute", 0, 59, {}, false},
    {"hour", 0, 23, {}, false},
    {"day-of-month", 1, 31, {}, false},
    {"month", 1, 12, kMonthNames, false},
    {"day-of-week", 0, 7, kDayNames, true},
}};

bool all_digits(std::string_view s) {
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return !s.empty();
}

// A decimal number of at most 255 after an optional '+'; leading zeros allowed.
std::optional<std::uint8_t> small_number(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (!all_digits(s)) return std::nullopt;
  unsigned v = 0;
  for (char c : s) {
    v = v * 10 + static_cast<unsigned>(c - '0');
    if (v > 255) return std::nullopt;
  }
  return static_cast<std::uint8_t>(v);
}

// The pieces of `text` between runs of white space.
std::vector<std::string_view> split_white_space(std::string_view text) {
  std::vector<std::string_view> pieces;
  std::size_t start = std::string_view::npos;
  std::size_t i = 0;
  while (i < text.size()) {
    const utf8::Sequence seq = utf8::decode_at(text, i);
    const std::size_t len = seq.length ? seq.length : seq.bad;
    const bool space = seq.length && utf8::is_white_space(seq.code_point);
    if (space && start != std::string_view::npos) {
      pieces.push_back(text.substr(start, i - start));
      start = std::string_view::npos;
    } else if (!space && start == std::string_view::npos) {
      start = i;
    }
    i += len;
  }
  if (start != std::string_view::npos) pieces.push_back(text.substr(start));
  return pieces;
}

std::string ticked(std::string_view s) {
  std::string out = "`";
  out += s;
  out += '`';
  return out;
}

// One field's set as a 64-bit mask, and whether it was anything but a lone '*'.
struct FieldSet {
  std::uint64_t bits = 0;
  bool restricted = false;
};

void add(const CronField& f, std::uint64_t& bits, unsigned v) {
  bits |= std::uint64_t{1} << (f.seven_is_sunday && v == 7 ? 0 : v);
}

std::expected<FieldSet, std::string> parse_field(const CronField& f, std::string_view text) {
  FieldSet out;
  if (text == "*") {
    for (unsigned v = f.minimum; v <= f.maximum; ++v) add(f, out.bits, v);
    return out;
  }
  out.restricted = true;
  std::size_t begin = 0;
  for (;;) {
    const std::size_t comma = text.find(',', begin);
    const std::string_view item = text.substr(begin, comma == std::string_view::npos ? std::string_view::npos : comma - begin);

    std::string_view range = item;
    unsigned step = 1;
    bool stepped = false;
    if (const auto slash = item.find('/'); slash != std::string_view::npos) {
      range = item.substr(0, slash);
      const std::string_view step_text = item.substr(slash + 1);
      const auto n = small_number(step_text);
      if (!n) return std::unexpected(std::string(f.name) + " step " + ticked(step_text) + " is not a number");
      if (*n == 0) return std::unexpected(std::string(f.name) + " step must be at least 1");
      step = *n;
      stepped = true;
    }

    unsigned low = 0, high = 0;
    if (range == "*") {
      low = f.minimum;
      high = f.maximum;
    } else if (const auto hyphen = range.find('-'); hyphen != std::string_view::npos) {
      auto lo = f.parse_value(range.substr(0, hyphen));
      if (!lo) return std::unexpected(std::move(lo.error()));
      auto hi = f.parse_value(range.substr(hyphen + 1));
      if (!hi) return std::unexpected(std::move(hi.error()));
      low = *lo;
      high = *hi;
    } else {
      auto v = f.parse_value(range);
      if (!v) return std::unexpected(std::move(v.error()));
      low = *v;
      high = stepped ? f.maximum : *v;
    }
    if (high < low)
      return std::unexpected(std::string(f.name) + " range " + ticked(range) + " runs backwards (" + std::to_string(low) +
                             " > " + std::to_string(high) + ")");
    // The series stops where an 8-bit value would overflow, as the bounds are 8-bit.
    for (unsigned v = low; v <= high && v <= 255; v += step) add(f, out.bits, v);

    if (comma == std::string_view::npos) break;
    begin = comma + 1;
  }
  return out;
}

// --- civil calendar -------------------------------------------------------------------------------------

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = floor_div(y, 400);
  const std::int64_t yoe = y - era * 400;
  const std::int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

struct Civil {
  std::int64_t year;
  unsigned month;
  unsigned day;
  unsigned hour;
  unsigned minute;
};

Civil civil_from_secs(std::int64_t secs) {
  std::int64_t z = floor_div(secs, 86400);
  const std::int64_t sod = secs - z * 86400;
  z += 719468;
  const std::int64_t era = floor_div(z, 146097);
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const unsigned d = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  const unsigned m = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  return Civil{yoe + era * 400 + (m <= 2), m, d, static_cast<unsigned>(sod / 3600), static_cast<unsigned>(sod / 60 % 60)};
}

unsigned days_in_month(std::int64_t y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = y % 4 == 0 && (y % 100 != 0 || y % 400 == 0);
  return m == 2 && leap ? 29 : kDays[m - 1];
}

// 0 = Sunday. 1970-01-01 was a Thursday.
unsigned weekday(std::int64_t days) { return static_cast<unsigned>(floor_div(days, 7) * -7 + days + 4) % 7; }

constexpr std::int64_t kLastYear = 9999;

}  // namespace

std::span<const CronField> cron_fields() { return kFields; }

std::expected<std::uint8_t, std::string> CronField::parse_value(std::string_view token) const {
  if (token != "+" && token != "-") {
    if (const auto n = small_number(token)) {
      if (*n < minimum || *n > maximum)
        return std::unexpected(std::string(name) + " value " + ticked(std::to_string(*n)) + " out of range " +
                               std::to_string(minimum) + "-" + std::to_string(maximum));
      return *n;
    }
  }
  if (!names.empty()) {
    std::string upper(token);
    for (char& c : upper)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    for (std::size_t i = 0; i < names.size(); ++i)
      if (upper == names[i]) return static_cast<std::uint8_t>(minimum + i);
  }
  return std::unexpected(std::string(name) + " value " + ticked(token) + " is not valid");
}

std::expected<CronSchedule, std::string> CronSchedule::parse(std::string_view text) {
  const auto pieces = split_white_space(text);
  if (pieces.size() != 5)
    return std::unexpected("expected 5 fields (minute hour day-of-month month day-of-week), got " +
                           std::to_string(pieces.size()));
  FieldSet sets[5];
  for (std::size_t i = 0; i < 5; ++i) {
    auto set = parse_field(kFields[i], pieces[i]);
    if (!set) return std::unexpected(std::move(set.error()));
    sets[i] = *set;
  }
  CronSchedule s;
  s.minutes = sets[0].bits;
  s.hours = static_cast<std::uint32_t>(sets[1].bits);
  s.days_of_month = static_cast<std::uint32_t>(sets[2].bits);
  s.months = static_cast<std::uint16_t>(sets[3].bits);
  s.days_of_week = static_cast<std::uint8_t>(sets[4].bits);
  s.dom_restricted = sets[2].restricted;
  s.dow_restricted = sets[4].restricted;
  return s;
}

std::optional<ZonedTime> CronSchedule::next_after(const ZonedTime& after) const {
  const std::int64_t after_local = after.instant.secs + after.zone.offset_at(after.instant.secs);
  const std::int64_t limit = civil_from_secs(after_local).year + 8;
  // The next whole minute on the wall clock.
  Civil t = civil_from_secs(floor_div(after_local, 60) * 60 + 60);

  auto next_day = [&t] {
    t.hour = 0;
    t.minute = 0;
    if (++t.day <= days_in_month(t.year, t.month)) return;
    t.day = 1;
    if (++t.month <= 12) return;
    t.month = 1;
    ++t.year;
  };
  auto day_matches = [this, &t] {
    const bool dom = (days_of_month >> t.day) & 1;
    const bool dow = (days_of_week >> weekday(days_from_civil(t.year, t.month, t.day))) & 1;
    if (dom_restricted && dow_restricted) return dom || dow;
    if (dom_restricted) return dom;
    if (dow_restricted) return dow;
    return true;
  };

  while (t.year <= limit) {
    if (t.year > kLastYear) return std::nullopt;
    if (!((months >> t.month) & 1)) {
      t.day = days_in_month(t.year, t.month);
      next_day();
      continue;
    }
    if (!day_matches()) {
      next_day();
      continue;
    }
    if (!((hours >> t.hour) & 1)) {
      const std::uint32_t later = hours & ~((std::uint32_t{2} << t.hour) - 1);
      if (later == 0) {
        next_day();
        continue;
      }
      t.hour = static_cast<unsigned>(std::countr_zero(later));
      t.minute = 0;
    }
    // Minute by minute within the hour comes to the first set bit at or after the current minute.
    const std::uint64_t rest = minutes & (~std::uint64_t{0} << t.minute);
    if (rest == 0) {
      t.minute = 0;
      if (++t.hour == 24) next_day();
      continue;
    }
    t.minute = static_cast<unsigned>(std::countr_zero(rest));

    const std::int64_t local = days_from_civil(t.year, t.month, t.day) * 86400 + t.hour * 3600 + t.minute * 60;
    const LocalZone::LocalInfo info = after.zone.local_info(local);
    std::int64_t utc = local - info.first;
    if (info.kind == LocalZone::LocalInfo::Kind::Fold && time_fmt::Instant{utc, 0} <= after.instant)
      utc = local - info.second;
    if (utc > LocalZone::kLatestSecs) return std::nullopt;
    return ZonedTime{time_fmt::Instant{utc, 0}, after.zone};
  }
  return std::nullopt;
}

}  // namespace corvane::tools
