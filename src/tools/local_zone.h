#pragma once
// LocalZone: the machine's local time zone as the scheduling tools and CheckTime read it, and the zoned
// times they show. The zone rules are the system zone database's (or a POSIX rule string's); none are
// kept here.
//
//   LocalZone zone = LocalZone::current();               // TZ when set, else the system's zone
//   ZonedTime now{time_fmt::instant_from(clock.now_system()), zone};
//   local_zone::render(now);                              // "2025-03-01T09:00:00+01:00[Europe/Paris]"
//
// A zone is a small shared handle: copies are cheap and any number of threads may use one at once.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/time_fmt.h"

namespace corvane::tools {

class LocalZone {
 public:
  // The zone named by the TZ environment variable when it is set (an IANA name, else a POSIX rule
  // string such as "CET-1CEST,M3.5.0,M10.5.0/3"; a leading ':' is ignored), otherwise the system's
  // current zone; unknown() when neither can be determined. Reads the environment at every call.
  static LocalZone current();
  // The zone a TZ value names, as current() reads it; none when it names nothing.
  static std::optional<LocalZone> from_tz(std::string_view tz);
  // "Etc/Unknown", offset zero all year.
  static LocalZone unknown();

  // The IANA name ("Europe/Berlin", "Etc/Unknown"); empty for a zone given by POSIX rules.
  std::string_view name() const;
  // The UTC offset in seconds in force at `utc_secs` (seconds since the Unix epoch).
  std::int32_t offset_at(std::int64_t utc_secs) const;

  // How a local wall-clock time maps onto instants.
  struct LocalInfo {
    enum class Kind : std::uint8_t {
      Unique,  // once: `first` is its offset
      Gap,     // never (the clocks jump forward over it): `first` before the jump, `second` after
      Fold,    // twice (the clocks fall back): `first` is the earlier occurrence's offset, `second` the later's
    };
    Kind kind = Kind::Unique;
    std::int32_t first = 0;
    std::int32_t second = 0;
  };
  // `local_secs`: the local date and time counted as seconds since 1970-01-01T00:00:00 on the wall clock.
  LocalInfo local_info(std::int64_t local_secs) const;

  // The latest instant a zoned time may carry here: 9999-12-30T22:00:00Z, so that every local time
  // within a day of it still falls in year 9999.
  static constexpr std::int64_t kLatestSecs = 253402207200;

 private:
  struct Impl;
  explicit LocalZone(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const Impl> impl_;
};

// An instant seen in a zone.
struct ZonedTime {
  time_fmt::Instant instant;
  LocalZone zone;
};

namespace local_zone {

// The zone's label in texts: its IANA name, or its offset at `utc_secs` ("+01:00") for a zone given by
// POSIX rules.
std::string label(const LocalZone& zone, std::int64_t utc_secs);

// The RFC 9557 form: local date, "T", local time to the second with the fraction only when there is one,
// the offset as +HH:MM or -HH:MM (":SS" added when it has seconds), and the label in brackets:
// "2025-03-01T09:00:00+01:00[Europe/Paris]".
std::string render(const ZonedTime& t);

// Whole seconds and offset, then the label in parentheses: "2026-05-29T14:34:56+02:00 (Europe/Berlin)".
std::string render_to_second(const ZonedTime& t);

}  // namespace local_zone

}  // namespace corvane::tools
