#include "router/http_date.h"

#include <array>

namespace corvane::router::http_date {

namespace {

constexpr std::array<std::string_view, 7> kDays = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
constexpr std::array<std::string_view, 7> kLongDays = {"Monday", "Tuesday",  "Wednesday", "Thursday",
                                                       "Friday", "Saturday", "Sunday"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// A cursor over the text; every step either consumes what it expects or fails.
struct Cursor {
  std::string_view rest;

  bool literal(std::string_view s) {
    if (!rest.starts_with(s)) return false;
    rest.remove_prefix(s.size());
    return true;
  }
  template <std::size_t N>
  bool one_of(const std::array<std::string_view, N>& names, unsigned* index = nullptr) {
    for (unsigned i = 0; i < N; ++i) {
      if (rest.starts_with(names[i])) {
        rest.remove_prefix(names[i].size());
        if (index != nullptr) *index = i;
        return true;
      }
    }
    return false;
  }
  bool digits(std::size_t n, int* out) {
    if (rest.size() < n) return false;
    int v = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const char c = rest[i];
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    rest.remove_prefix(n);
    *out = v;
    return true;
  }
  // "HH:MM:SS"
  bool time_of_day(int* h, int* m, int* s) {
    return digits(2, h) && literal(":") && digits(2, m) && literal(":") && digits(2, s);
  }
};

struct Fields {
  int year = 0;
  unsigned month = 0;  // 0-based
  int day = 0;
  int hour = 0;
  int minute = 0;
  int second = 0;
};

std::optional<std::int64_t> to_unix(const Fields& f) {
  // Seconds up to 60 for a leap second, as the grammar allows.
  if (f.hour > 23 || f.minute > 59 || f.second > 60) return std::nullopt;
  const std::chrono::year_month_day ymd{std::chrono::year(f.year), std::chrono::month(f.month + 1),
                                        std::chrono::day(static_cast<unsigned>(f.day))};
  if (!ymd.ok()) return std::nullopt;
  const auto days = std::chrono::sys_days(ymd).time_since_epoch().count();
  return static_cast<std::int64_t>(days) * 86400 + f.hour * 3600 + f.minute * 60 + f.second;
}

std::optional<std::int64_t> imf_fixdate(std::string_view text) {
  Cursor c{text};
  Fields f;
  if (!c.one_of(kDays) || !c.literal(", ") || !c.digits(2, &f.day) || !c.literal(" ") || !c.one_of(kMonths, &f.month) ||
      !c.literal(" ") || !c.digits(4, &f.year) || !c.literal(" ") || !c.time_of_day(&f.hour, &f.minute, &f.second) ||
      !c.literal(" GMT") || !c.rest.empty())
    return std::nullopt;
  return to_unix(f);
}

std::optional<std::int64_t> rfc850(std::string_view text, std::chrono::system_clock::time_point now) {
  Cursor c{text};
  Fields f;
  int yy = 0;
  if (!c.one_of(kLongDays) || !c.literal(", ") || !c.digits(2, &f.day) || !c.literal("-") ||
      !c.one_of(kMonths, &f.month) || !c.literal("-") || !c.digits(2, &yy) || !c.literal(" ") ||
      !c.time_of_day(&f.hour, &f.minute, &f.second) || !c.literal(" GMT") || !c.rest.empty())
    return std::nullopt;
  const int this_year = static_cast<int>(
      std::chrono::year_month_day(std::chrono::floor<std::chrono::days>(now)).year());
  f.year = this_year - this_year % 100 + yy;
  if (f.year > this_year + 50) f.year -= 100;
  return to_unix(f);
}

std::optional<std::int64_t> asctime(std::string_view text) {
  Cursor c{text};
  Fields f;
  if (!c.one_of(kDays) || !c.literal(" ") || !c.one_of(kMonths, &f.month) || !c.literal(" ")) return std::nullopt;
  if (c.literal(" ")) {
    if (!c.digits(1, &f.day)) return std::nullopt;
  } else if (!c.digits(2, &f.day)) {
    return std::nullopt;
  }
  if (!c.literal(" ") || !c.time_of_day(&f.hour, &f.minute, &f.second) || !c.literal(" ") || !c.digits(4, &f.year) ||
      !c.rest.empty())
    return std::nullopt;
  return to_unix(f);
}

}  // namespace

std::optional<std::int64_t> parse(std::string_view text, std::chrono::system_clock::time_point now) {
  // The form shows in the fourth byte: "," after a short day name, a space for asctime, a letter of a
  // long day name otherwise.
  if (text.size() < 4) return std::nullopt;
  if (text[3] == ',') return imf_fixdate(text);
  if (text[3] == ' ') return asctime(text);
  return rfc850(text, now);
}

}  // namespace corvane::router::http_date
