#pragma once
// The read side of one event log: a read-only connection and a fixed set of queries by sequence number
// and by kind, each row decoded into an EventRecord.
//
// A reader never writes: it does not create the file, check the schema or read the version stamp (that
// is the writer's). It serves one call at a time; share one between tasks only behind a mutex held for
// the whole call. Every call blocks its thread: from async code, run it on the blocking pool.
//
// Decoding is the log's point of tolerance: a stored JSON object this build cannot decode still reads
// as an event (EventPayload::Unrecognized, the stored text kept byte for byte, one warning per kind per
// process), while a payload that is not a JSON object at all fails its row with Corruption.
#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/compact_string.h"
#include "events/event_log_error.h"
#include "events/event_payload.h"
#include "events/sqlite.h"

namespace corvane::events {

// One decoded row of the `events` table. Owns all its values.
struct EventRecord {
  std::int64_t seq = 0;
  CompactString kind;  // the row's kind column as stored, never derived from the payload
  EventPayload payload;
  CompactString actor_id;
  std::array<std::uint8_t, 16> idempotency_key{};
  std::int64_t created_at = 0;  // microseconds since the Unix epoch

  // Builds a record from one row's values. The payload is decoded with EventPayload's typed decoder;
  // a text it refuses that still parses as a JSON object (same nesting allowance, nothing but white
  // space after it) becomes Unrecognized holding the text unchanged, and the first such row of each
  // kind in the process logs a warning (target "corvane_events::reader"). Anything else fails with
  // Corruption: "events.payload JSON decode failed: " and the typed decoder's error.
  static std::expected<EventRecord, EventLogError> decode(std::string_view payload_text, std::string_view kind,
                                                          std::int64_t seq, std::string_view actor_id,
                                                          const std::array<std::uint8_t, 16>& idempotency_key,
                                                          std::int64_t created_at);

  friend bool operator==(const EventRecord&, const EventRecord&) = default;
};

// One row's outcome where a failing row does not end the read.
using RowOutcome = std::expected<EventRecord, EventLogError>;

// What a visitor answers for each record.
enum class Visit { Continue, Stop };

class EventReader {
 public:
  using Records = std::expected<std::vector<EventRecord>, EventLogError>;
  using MaybeRecord = std::expected<std::optional<EventRecord>, EventLogError>;
  using Visitor = std::function<Visit(EventRecord)>;

  // Opens `path` read-only (never creating it) with a 5000 ms busy timeout and temp_store in memory.
  // A path that is not UTF-8 text or holds a NUL fails before SQLite is called. All failures: Sqlite.
  static std::expected<EventReader, EventLogError> open(const std::filesystem::path& path);

  // Sequence ranges include both ends; `from` above `to` gives nothing. Results are in ascending seq
  // (recent_of_kind: descending). The list operations fail with the first row that fails, keeping
  // nothing; each call reads one snapshot of the log.
  Records read_all();
  Records read_between(std::int64_t from, std::int64_t to);
  // One outcome per row appended to `out`: a failing row does not end the read. Only a failure of the
  // statement itself ends the call, and the outcomes appended before it stay.
  std::expected<void, EventLogError> read_between_outcomes(std::int64_t from, std::int64_t to,
                                                           std::vector<RowOutcome>& out);
  Records read_kind_between(std::int64_t from, std::int64_t to, std::string_view kind);
  // An empty list of kinds returns at once without touching the database. A kind listed twice still
  // yields each row once.
  Records read_kinds_between(std::int64_t from, std::int64_t to, std::span<const std::string_view> kinds);
  // Hands each record to `visitor` in ascending seq; Stop ends the call with success before any further
  // row is stepped or decoded. A failing row ends the call with its error.
  std::expected<void, EventLogError> visit_kinds_between(std::span<const std::string_view> kinds, std::int64_t from,
                                                         std::int64_t to, const Visitor& visitor);
  // The newest record of `kind`, or none.
  MaybeRecord latest_of_kind(std::string_view kind);
  // At most `limit` records of `kind` with seq <= `upto`, newest first.
  Records recent_of_kind(std::int64_t upto, std::string_view kind, std::uint64_t limit);
  MaybeRecord read_at(std::int64_t seq);
  // The highest seq, or none for an empty log.
  std::expected<std::optional<std::int64_t>, EventLogError> max_seq();

  EventReader(EventReader&&) noexcept = default;
  EventReader& operator=(EventReader&&) noexcept = default;
  EventReader(const EventReader&) = delete;
  EventReader& operator=(const EventReader&) = delete;

 private:
  explicit EventReader(sqlite::Connection conn) : conn_(std::move(conn)) {}
  sqlite::Connection conn_;
};

}  // namespace corvane::events
