#pragma once
// Five-field cron expressions read in local time: the parser and the search for the next matching minute.
// Pure functions; the cron store calls them when a job is created or loaded and whenever it needs a job's
// next due time.
//
//   auto schedule = CronSchedule::parse("*/15 9-17 * * MON-FRI");    // or the error sentence
//   auto next = schedule->next_after(ZonedTime{now, LocalZone::current()});   // none: never again
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "tools/local_zone.h"

namespace corvane::tools {

// One field's bounds and value names. The field name opens every error about the field.
struct CronField {
  std::string_view name;
  std::uint8_t minimum;
  std::uint8_t maximum;
  std::span<const std::string_view> names;  // JAN... or SUN...; a name means minimum + its position
  bool seven_is_sunday;

  // A decimal number (optional leading '+', at most 255) within the bounds, else a name of the field
  // (ASCII case ignored). Errors: "<field> value `<number>` out of range <min>-<max>" for a number out
  // of bounds, "<field> value `<token>` is not valid" for anything else.
  std::expected<std::uint8_t, std::string> parse_value(std::string_view token) const;
};

// The five descriptors in field order: minute, hour, day-of-month, month, day-of-week.
std::span<const CronField> cron_fields();

struct CronSchedule {
  std::uint64_t minutes = 0;        // bit m: minute m (0-59)
  std::uint32_t hours = 0;          // bit h: hour h (0-23)
  std::uint32_t days_of_month = 0;  // bit d: day d (1-31)
  std::uint16_t months = 0;         // bit m: month m (1-12)
  std::uint8_t days_of_week = 0;    // bit w: weekday w, 0 = Sunday
  bool dom_restricted = false;      // the day-of-month field was not a lone '*'
  bool dow_restricted = false;      // the day-of-week field was not a lone '*'

  // Parses "minute hour day-of-month month day-of-week" (fields split on runs of Unicode white space)
  // with lists, ranges, steps and names. The error is a sentence for the agent, passed on unchanged.
  static std::expected<CronSchedule, std::string> parse(std::string_view text);

  // The first local minute strictly after `after` that matches, in `after`'s zone; none when nothing
  // matches up to the end of the local year eight years after `after`'s. Both day fields restricted
  // match when either does. A time skipped by a forward jump of the clocks fires at the same distance
  // past the jump (02:30 in a 02:00-to-03:00 gap fires at 03:30); a time the clocks pass twice fires at
  // its first occurrence, or at its second when the first is not after `after` (a search from inside the
  // repeated hour never answers with a moment already past).
  std::optional<ZonedTime> next_after(const ZonedTime& after) const;

  friend bool operator==(const CronSchedule&, const CronSchedule&) = default;
};

}  // namespace corvane::tools
