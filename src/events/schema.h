#pragma once
// The event log file's tables, indexes and version stamp.
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "events/event_log_error.h"

namespace corvane::events::sqlite {
class Connection;
}

namespace corvane::events::schema {

// The only version this build writes and understands.
inline constexpr std::uint32_t SCHEMA_VERSION = 1;

// The four DDL statements (events table, unique index, kind index, meta table), run as one batch.
extern const std::string_view DDL;

// What a file holds before ensure_schema touches it.
struct Inspection {
  bool has_events = false;
  bool has_meta = false;
  std::optional<std::uint32_t> stamp;  // set only when both tables exist and the stamp row does
};

// Reads which tables exist and the stamp, without writing anything. A stamp that is not a decimal
// number in 1..4294967295 fails with SchemaVersionUnreadable carrying the stored text; a stamp above
// SCHEMA_VERSION fails with SchemaVersionTooNew. Safe to run before any pragma, so a file written by a
// newer build is refused before this build changes a single byte of it.
std::expected<Inspection, EventLogError> inspect(sqlite::Connection& conn);

// Brings the connection's file to a stamped version-1 log, or says why it cannot. Requires an open
// read-write connection outside any transaction. On failure the file is as it was.
std::expected<void, EventLogError> ensure_schema(sqlite::Connection& conn);

// Writes the stamp inside the caller's open transaction.
std::expected<void, EventLogError> write_version_stamp(sqlite::Connection& conn);

// Parses a stored stamp: decimal digits with an optional leading '+', leading zeros allowed, at most
// 4294967295. None for anything else.
std::optional<std::uint32_t> parse_stamp(std::string_view text);

}  // namespace corvane::events::schema
