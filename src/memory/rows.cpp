#include "memory/rows.h"

#include <fmt/format.h>

#include "base/try.h"
#include "base/utf8.h"

namespace corvane::memory::rows {
namespace {

using events::sqlite::SqliteError;

// SQLite's own codes for these failures: SQLITE_RANGE and SQLITE_MISMATCH.
constexpr int kRange = 25;
constexpr int kMismatch = 20;

Result<void> check_index(const Statement& s, int index) {
  if (index < 0 || index >= s.column_count()) {
    return std::unexpected(SqliteError{kRange, kRange, fmt::format("invalid column index: {}", index)});
  }
  return {};
}

SqliteError null_error(int index) {
  return SqliteError{kMismatch, kMismatch, fmt::format("column {} is NULL where a value is required", index)};
}

}  // namespace

Result<std::int64_t> read_i64(const Statement& s, int index) {
  TRY(check_index(s, index));
  if (s.column_is_null(index)) return std::unexpected(null_error(index));
  return s.column_int64(index);
}

Result<std::optional<std::int64_t>> read_opt_i64(const Statement& s, int index) {
  TRY(check_index(s, index));
  if (s.column_is_null(index)) return std::nullopt;
  return TRY(s.column_int64(index));
}

Result<std::string> read_text(const Statement& s, int index) {
  TRY(check_index(s, index));
  if (s.column_type(index) != events::sqlite::TYPE_TEXT) {
    if (s.column_is_null(index)) return std::unexpected(null_error(index));
    return std::unexpected(SqliteError{
        kMismatch, kMismatch, fmt::format("column {} holds type {}, not text", index, s.column_type(index))});
  }
  std::string_view text = s.column_text(index);
  if (!utf8::is_valid(text)) {
    return std::unexpected(
        SqliteError{kMismatch, kMismatch, fmt::format("column {} holds text that is not valid UTF-8", index)});
  }
  return std::string(text);
}

Result<std::optional<std::string>> read_opt_text(const Statement& s, int index) {
  TRY(check_index(s, index));
  if (s.column_is_null(index)) return std::nullopt;
  return TRY(read_text(s, index));
}

Result<double> read_f64(const Statement& s, int index) {
  TRY(check_index(s, index));
  if (s.column_is_null(index)) return std::unexpected(null_error(index));
  return s.column_double(index);
}

Result<std::optional<double>> read_opt_f64(const Statement& s, int index) {
  TRY(check_index(s, index));
  if (s.column_is_null(index)) return std::nullopt;
  return TRY(s.column_double(index));
}

Result<bool> read_bool(const Statement& s, int index) { return TRY(read_i64(s, index)) != 0; }

}  // namespace corvane::memory::rows

namespace corvane::memory::sweeper {

events::sqlite::Result<std::optional<BackfillCandidate>> next_candidate(events::sqlite::Statement& s) {
  if (TRY(s.step()) == events::sqlite::Step::Done) return std::nullopt;
  BackfillCandidate c;
  c.id = TRY(rows::read_i64(s, 0));
  c.content = TRY(rows::read_text(s, 1));
  c.embed_failures = TRY(rows::read_i64(s, 2));
  c.scope = TRY(rows::read_text(s, 3));
  c.tier = TRY(rows::read_text(s, 4));
  c.session_id = TRY(rows::read_text(s, 5));
  c.event_ts = TRY(rows::read_i64(s, 6));
  return c;
}

}  // namespace corvane::memory::sweeper
