#pragma once
// Reading store rows: every column by position with a fixed type. Integers read as signed 64-bit, text as
// UTF-8 (invalid UTF-8 is a failure), reals as doubles (an integer in a real column reads as its value);
// NULL only where the field is optional; a position beyond the row is a failure. Failures are the SQLite
// layer's, so they reach callers as MemoryError's Sqlite kind.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "events/sqlite.h"

namespace corvane::memory::rows {

using events::sqlite::Result;
using events::sqlite::Statement;

Result<std::int64_t> read_i64(const Statement& s, int index);
Result<std::optional<std::int64_t>> read_opt_i64(const Statement& s, int index);
Result<std::string> read_text(const Statement& s, int index);
Result<std::optional<std::string>> read_opt_text(const Statement& s, int index);
Result<double> read_f64(const Statement& s, int index);
Result<std::optional<double>> read_opt_f64(const Statement& s, int index);
// A boolean stored as an integer (0 is false, anything else true).
Result<bool> read_bool(const Statement& s, int index);

}  // namespace corvane::memory::rows

namespace corvane::memory {

// One row awaiting its embedding, in the column order of the backfill query.
struct BackfillCandidate {
  std::int64_t id = 0;
  std::string content;
  std::int64_t embed_failures = 0;
  std::string scope;
  std::string tier;
  std::string session_id;
  std::int64_t event_ts = 0;

  friend bool operator==(const BackfillCandidate&, const BackfillCandidate&) = default;
};

namespace sweeper {
// Steps the backfill query once: the next candidate (columns 0 to 6), nullopt at the end of the rows, or
// the first failure (a step error or a column that does not read).
events::sqlite::Result<std::optional<BackfillCandidate>> next_candidate(events::sqlite::Statement& s);
}  // namespace sweeper

}  // namespace corvane::memory
