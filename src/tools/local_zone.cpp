#include "tools/local_zone.h"

#include <date/date.h>
#include <date/tz.h>

// The POSIX rules' name() says `hh_mm_ss` under using-directives for both date and std::chrono, which
// C++20 makes ambiguous; a name in the rules' own namespace is found first.
namespace Posix {
template <class Duration>
using hh_mm_ss = date::hh_mm_ss<Duration>;
}  // namespace Posix
#include <date/ptz.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <variant>

namespace corvane::tools {

namespace {

struct Unknown {};

}  // namespace

struct LocalZone::Impl {
  // The IANA name as given ("Europe/Berlin"), or empty for POSIX rules.
  std::string name;
  std::variant<const date::time_zone*, Posix::time_zone, Unknown> rules;
};

namespace {

using std::chrono::seconds;

LocalZone::LocalInfo::Kind kind_of(const date::local_info& info) {
  switch (info.result) {
    case date::local_info::nonexistent:
      return LocalZone::LocalInfo::Kind::Gap;
    case date::local_info::ambiguous:
      return LocalZone::LocalInfo::Kind::Fold;
    default:
      return LocalZone::LocalInfo::Kind::Unique;
  }
}

std::int32_t secs_of(seconds s) { return static_cast<std::int32_t>(s.count()); }

std::string offset_text(std::int32_t offset, bool with_seconds) {
  const char sign = offset < 0 ? '-' : '+';
  const std::int32_t a = offset < 0 ? -offset : offset;
  char buf[16];
  int n = 0;
  if (with_seconds && a % 60 != 0)
    n = std::snprintf(buf, sizeof buf, "%c%02d:%02d:%02d", sign, a / 3600, a / 60 % 60, a % 60);
  else
    n = std::snprintf(buf, sizeof buf, "%c%02d:%02d", sign, a / 3600, a / 60 % 60);
  return std::string(buf, static_cast<std::size_t>(n));
}

// "YYYY-MM-DDTHH:MM:SS" of a local wall-clock time.
std::string civil_text(std::int64_t local_secs) {
  const auto day = date::floor<date::days>(date::sys_seconds{seconds{local_secs}});
  const date::year_month_day ymd{day};
  const std::int64_t sod = local_secs - static_cast<std::int64_t>(day.time_since_epoch().count()) * 86400;
  char buf[48];
  const int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(ymd.year()),
                              static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                              static_cast<int>(sod / 3600), static_cast<int>(sod / 60 % 60), static_cast<int>(sod % 60));
  return std::string(buf, static_cast<std::size_t>(n));
}

}  // namespace

std::optional<LocalZone> LocalZone::from_tz(std::string_view tz) {
  if (!tz.empty() && tz.front() == ':') tz.remove_prefix(1);
  if (tz.empty()) return std::nullopt;
  // The date library reports an unknown name or a malformed rule string by throwing.
  try {
    const date::time_zone* zone = date::locate_zone(tz);
    return LocalZone(std::make_shared<const Impl>(Impl{std::string(tz), zone}));
  } catch (...) {
  }
  try {
    Posix::time_zone rules{std::string(tz)};
    return LocalZone(std::make_shared<const Impl>(Impl{std::string(), std::move(rules)}));
  } catch (...) {
  }
  return std::nullopt;
}

LocalZone LocalZone::current() {
  if (const char* tz = std::getenv("TZ")) return from_tz(tz).value_or(unknown());
  try {
    const date::time_zone* zone = date::current_zone();
    if (zone) return LocalZone(std::make_shared<const Impl>(Impl{std::string(zone->name()), zone}));
  } catch (...) {
  }
  return unknown();
}

LocalZone LocalZone::unknown() {
  static const std::shared_ptr<const Impl> kUnknown = std::make_shared<const Impl>(Impl{"Etc/Unknown", Unknown{}});
  return LocalZone(kUnknown);
}

std::string_view LocalZone::name() const { return impl_->name; }

std::int32_t LocalZone::offset_at(std::int64_t utc_secs) const {
  const date::sys_seconds t{seconds{utc_secs}};
  if (auto* zone = std::get_if<const date::time_zone*>(&impl_->rules)) return secs_of((*zone)->get_info(t).offset);
  if (auto* rules = std::get_if<Posix::time_zone>(&impl_->rules)) return secs_of(rules->get_info(t).offset);
  return 0;
}

LocalZone::LocalInfo LocalZone::local_info(std::int64_t local_secs) const {
  const date::local_seconds t{seconds{local_secs}};
  date::local_info info;
  if (auto* zone = std::get_if<const date::time_zone*>(&impl_->rules)) {
    info = (*zone)->get_info(t);
  } else if (auto* rules = std::get_if<Posix::time_zone>(&impl_->rules)) {
    info = rules->get_info(t);
  } else {
    return LocalInfo{};
  }
  return LocalInfo{kind_of(info), secs_of(info.first.offset), secs_of(info.second.offset)};
}

namespace local_zone {

std::string label(const LocalZone& zone, std::int64_t utc_secs) {
  if (!zone.name().empty()) return std::string(zone.name());
  return offset_text(zone.offset_at(utc_secs), false);
}

std::string render(const ZonedTime& t) {
  const std::int32_t offset = t.zone.offset_at(t.instant.secs);
  std::string out = civil_text(t.instant.secs + offset);
  if (t.instant.nanos != 0) {
    // The fraction as the UTC form writes it: shortest digits, no trailing zeros.
    const std::string utc = time_fmt::rfc3339_from_instant(time_fmt::Instant{0, t.instant.nanos});
    out += std::string_view(utc).substr(19, utc.size() - 20);
  }
  out += offset_text(offset, true);
  out += '[';
  out += label(t.zone, t.instant.secs);
  out += ']';
  return out;
}

std::string render_to_second(const ZonedTime& t) {
  const std::int32_t offset = t.zone.offset_at(t.instant.secs);
  std::string out = civil_text(t.instant.secs + offset);
  out += offset_text(offset, false);
  out += " (";
  out += label(t.zone, t.instant.secs);
  out += ')';
  return out;
}

}  // namespace local_zone

}  // namespace corvane::tools
