#pragma once
// RFC 3339 timestamps with their fraction of a second: reading any offset, writing UTC. The whole-second
// UTC writers (`rfc3339_from_secs`, `rfc3339_from_micros`) are declared in base/clock.h.
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"

namespace corvane::time_fmt {

// An instant to the nanosecond over the whole four-digit-year range, which a nanosecond count in 64
// bits cannot hold: whole seconds since the Unix epoch (floored) and the nanoseconds past them.
struct Instant {
  std::int64_t secs = 0;
  std::uint32_t nanos = 0;  // 0 to 999,999,999

  friend auto operator<=>(const Instant&, const Instant&) = default;
};

// A clock reading as an instant.
Instant instant_from(Clock::system_time t);

// Reads an RFC 3339 date-time: "YYYY-MM-DD", "T", "HH:MM:SS", an optional fraction of 1 to 9 digits, and
// "Z" or a numeric offset "+HH:MM" / "-HH:MM". "t" and "z" may be lower case; a leap second (:60) is
// read as :59. The date must exist and the offset stay under 24 hours. None for anything else: a date
// alone, a missing offset, a space for the "T", text before or after.
std::optional<Instant> parse_rfc3339(std::string_view text);

// UTC "YYYY-MM-DDTHH:MM:SSZ", with "." and the fraction before the "Z" only when there is one, in as
// many digits as it needs (no trailing zeros): 2025-03-01T14:30:07.1234567Z.
std::string rfc3339_from_instant(Instant t);
// The same text appended to `out`, with no string of its own.
void append_rfc3339(std::string& out, Instant t);

}  // namespace corvane::time_fmt
