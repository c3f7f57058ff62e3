#include "memory/rows.h"

#include <sqlite3.h>

#include <limits>

#include "base/try.h"
#include "base/utf8.h"

namespace corvane::memory::rows {
namespace {

namespace sqlite = events::sqlite;

// A column of the current row, fetched once. Its class and contents are read from the value rather than
// through the statement, which would look the column up again (and run SQLite's API entry and exit) for
// each question. Reading an unprotected value is sound here: a connection, and so its statements, is used
// by one thread at a time, and the value is read before the statement steps again.
struct Cell {
  sqlite3_value* value;
  StorageClass c;
};

StorageClass class_of(int type) {
  switch (type) {
    case SQLITE_INTEGER: return StorageClass::Integer;
    case SQLITE_FLOAT: return StorageClass::Real;
    case SQLITE_TEXT: return StorageClass::Text;
    case SQLITE_BLOB: return StorageClass::Blob;
    default: return StorageClass::Null;
  }
}

// The column when `index` is inside the row.
SqlResult<Cell> column(const Statement& s, int index) {
  sqlite3_stmt* st = s.raw();
  if (index < 0 || index >= sqlite3_column_count(st)) return std::unexpected(SqlError(SqlError::ColumnIndex{index}));
  sqlite3_value* v = sqlite3_column_value(st, index);
  return Cell{v, class_of(sqlite3_value_type(v))};
}

SqlError wrong_type(const Statement& s, int index, StorageClass found) {
  return SqlError::ColumnType{index, std::string(s.column_name(index)), found};
}

SqlResult<std::int64_t> integer(const Statement& s, int index, Cell cell) {
  if (cell.c != StorageClass::Integer) return std::unexpected(wrong_type(s, index, cell.c));
  return sqlite3_value_int64(cell.value);
}

SqlResult<std::string> text(const Statement& s, int index, Cell cell) {
  if (cell.c != StorageClass::Text) return std::unexpected(wrong_type(s, index, cell.c));
  const auto* p = reinterpret_cast<const char*>(sqlite3_value_text(cell.value));
  std::string_view t = p ? std::string_view(p, static_cast<std::size_t>(sqlite3_value_bytes(cell.value)))
                         : std::string_view();
  if (!utf8::is_valid(t)) return std::unexpected(SqlError(SqlError::Encoding{index}));
  return std::string(t);
}

SqlResult<Bytes> bytes(const Statement& s, int index, Cell cell) {
  if (cell.c != StorageClass::Blob) return std::unexpected(wrong_type(s, index, cell.c));
  const auto* p = static_cast<const std::uint8_t*>(sqlite3_value_blob(cell.value));
  if (!p) return Bytes();
  return Bytes(p, p + sqlite3_value_bytes(cell.value));
}

SqlResult<double> real(const Statement& s, int index, Cell cell) {
  if (cell.c == StorageClass::Real) return sqlite3_value_double(cell.value);
  if (cell.c == StorageClass::Integer) return static_cast<double>(sqlite3_value_int64(cell.value));
  return std::unexpected(wrong_type(s, index, cell.c));
}

}  // namespace

SqlResult<std::int64_t> read_i64(const Statement& s, int index) { return integer(s, index, TRY(column(s, index))); }

SqlResult<std::optional<std::int64_t>> read_opt_i64(const Statement& s, int index) {
  const auto c = TRY(column(s, index));
  if (c.c == StorageClass::Null) return std::nullopt;
  return TRY(integer(s, index, c));
}

SqlResult<std::int32_t> read_i32(const Statement& s, int index) {
  const std::int64_t v = TRY(read_i64(s, index));
  if (v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max()) {
    return std::unexpected(SqlError(SqlError::Range{index, v}));
  }
  return static_cast<std::int32_t>(v);
}

SqlResult<double> read_f64(const Statement& s, int index) { return real(s, index, TRY(column(s, index))); }

SqlResult<std::optional<double>> read_opt_f64(const Statement& s, int index) {
  const auto c = TRY(column(s, index));
  if (c.c == StorageClass::Null) return std::nullopt;
  return TRY(real(s, index, c));
}

SqlResult<bool> read_bool(const Statement& s, int index) { return TRY(read_i64(s, index)) != 0; }

SqlResult<std::string> read_text(const Statement& s, int index) { return text(s, index, TRY(column(s, index))); }

SqlResult<std::optional<std::string>> read_opt_text(const Statement& s, int index) {
  const auto c = TRY(column(s, index));
  if (c.c == StorageClass::Null) return std::nullopt;
  return TRY(text(s, index, c));
}

SqlResult<Bytes> read_bytes(const Statement& s, int index) { return bytes(s, index, TRY(column(s, index))); }

SqlResult<std::optional<Bytes>> read_opt_bytes(const Statement& s, int index) {
  const auto c = TRY(column(s, index));
  if (c.c == StorageClass::Null) return std::nullopt;
  return TRY(bytes(s, index, c));
}

// ---- entry rows ----

SqlResult<InspectedEntryRow> inspected_entry(const Statement& s) {
  InspectedEntryRow r;
  r.id = TRY(read_i64(s, 0));
  r.kind = TRY(read_text(s, 1));
  r.tier = TRY(read_text(s, 2));
  r.category = TRY(read_opt_text(s, 3));
  r.scope = TRY(read_text(s, 4));
  r.content = TRY(read_text(s, 5));
  r.source_event_log = TRY(read_opt_text(s, 6));
  r.source_event_seq = TRY(read_opt_i64(s, 7));
  r.recall_count = TRY(read_i64(s, 8));
  return r;
}

SqlResult<std::optional<std::string>> embed_call_id(const Statement& s) { return read_opt_text(s, 0); }
SqlResult<std::string> entry_scope(const Statement& s) { return read_text(s, 0); }

SqlResult<OperatorLongEntryRow> operator_long_entry(const Statement& s) {
  OperatorLongEntryRow r;
  r.category = TRY(read_text(s, 0));
  r.scope = TRY(read_text(s, 1));
  r.content = TRY(read_text(s, 2));
  r.content_hash = TRY(read_bytes(s, 3));
  r.confidence = TRY(read_opt_f64(s, 4));
  r.event_ts = TRY(read_i64(s, 5));
  r.session_id = TRY(read_text(s, 6));
  r.embedding_present = TRY(read_i32(s, 7));
  r.actor_role = TRY(read_text(s, 8));
  return r;
}

SqlResult<Bytes> stored_vector(const Statement& s) { return read_bytes(s, 0); }
SqlResult<std::string> entry_tier(const Statement& s) { return read_text(s, 0); }
SqlResult<std::int64_t> short_entry_id(const Statement& s) { return read_i64(s, 0); }
SqlResult<std::optional<Bytes>> cached_short_vector(const Statement& s) { return read_opt_bytes(s, 0); }

SqlResult<std::pair<std::int64_t, std::string>> long_duplicate(const Statement& s) {
  auto id = TRY(read_i64(s, 0));
  return std::pair{id, TRY(read_text(s, 1))};
}

SqlResult<std::tuple<std::string, std::string, std::optional<std::string>, std::string>> entry_snapshot(
    const Statement& s) {
  auto tier = TRY(read_text(s, 0));
  auto scope = TRY(read_text(s, 1));
  auto category = TRY(read_opt_text(s, 2));
  auto content = TRY(read_text(s, 3));
  return std::tuple{std::move(tier), std::move(scope), std::move(category), std::move(content)};
}

SqlResult<std::int64_t> live_long_pair_count(const Statement& s) { return read_i64(s, 0); }
SqlResult<std::optional<std::int64_t>> earliest_event_ts(const Statement& s) { return read_opt_i64(s, 0); }
SqlResult<std::int64_t> filtered_entry_count(const Statement& s) { return read_i64(s, 0); }

// ---- consolidation rows ----

SqlResult<ClaimRow> claim(const Statement& s) {
  ClaimRow r;
  r.claim_id = TRY(read_text(s, 0));
  r.project_scope = TRY(read_text(s, 1));
  r.session_id = TRY(read_text(s, 2));
  r.short_id_lo = TRY(read_i64(s, 3));
  r.short_id_hi = TRY(read_i64(s, 4));
  return r;
}

SqlResult<std::int64_t> claimed_count(const Statement& s) { return read_i64(s, 0); }
SqlResult<std::string> oldest_queued_claim_id(const Statement& s) { return read_text(s, 0); }
SqlResult<std::int64_t> pending_draft_count(const Statement& s) { return read_i64(s, 0); }

SqlResult<std::pair<std::int64_t, std::int64_t>> session_compaction_counter(const Statement& s) {
  auto count = TRY(read_i64(s, 0));
  return std::pair{count, TRY(read_i64(s, 1))};
}

SqlResult<bool> claim_held(const Statement&) { return true; }

// ---- outbox, cursor and meta rows ----

SqlResult<CompactionOutboxRow> compaction_outbox(const Statement& s, std::int64_t compaction_event_seq) {
  CompactionOutboxRow r;
  r.compaction_event_seq = compaction_event_seq;
  r.events_persisted = TRY(read_i64(s, 0));
  r.event_count = TRY(read_i64(s, 1));
  r.pending_events = TRY(read_text(s, 2));
  r.scheduler_prepared = TRY(read_i64(s, 3));
  r.pending_scheduler_events = TRY(read_text(s, 4));
  return r;
}

SqlResult<std::pair<std::int64_t, std::string>> outbox_scheduler_state(const Statement& s) {
  auto prepared = TRY(read_i64(s, 0));
  return std::pair{prepared, TRY(read_text(s, 1))};
}

SqlResult<bool> outbox_staged(const Statement&) { return true; }
SqlResult<std::int64_t> tail_cursor(const Statement& s) { return read_i64(s, 0); }
SqlResult<std::int64_t> recall_processed_cursor(const Statement& s) { return read_i64(s, 0); }
SqlResult<Bytes> meta_blob(const Statement& s) { return read_bytes(s, 0); }
SqlResult<std::string> meta_text(const Statement& s) { return read_text(s, 0); }
SqlResult<bool> table_exists(const Statement& s) { return read_bool(s, 0); }

std::string_view cursor_table_name(CursorTable table) {
  switch (table) {
    case CursorTable::RecallProcessed: return "recall_processed_seq";
    case CursorTable::CompactionProcessed: return "compaction_processed_seq";
    case CursorTable::ShortTempProcessed: return "short_temp_processed_seq";
  }
  return "recall_processed_seq";
}

std::string tail_cursor_sql(CursorTable table) {
  std::string sql = "SELECT cursor FROM ";
  sql += cursor_table_name(table);
  sql += " WHERE source_event_log = ?1";
  return sql;
}

}  // namespace corvane::memory::rows

namespace corvane::memory {

SqlResult<std::int64_t> read_cursor(events::sqlite::Connection& conn, rows::CursorTable table,
                                    std::string_view source_event_log) {
  auto cursor = rows::query_one(conn, rows::tail_cursor_sql(table), {SqlValue(source_event_log)}, rows::tail_cursor);
  if (!cursor && cursor.error().is_no_rows()) return 0;
  return cursor;
}

SqlResult<void> advance_cursor(events::sqlite::Connection& conn, rows::CursorTable table,
                               std::string_view source_event_log, std::int64_t cursor) {
  const std::string text = "INSERT INTO " + std::string(rows::cursor_table_name(table)) +
                           " (source_event_log, cursor) VALUES (?1, ?2)\n"
                           "ON CONFLICT(source_event_log) DO UPDATE SET cursor = MAX(cursor, excluded.cursor)";
  TRY(sql::execute(conn, text, {SqlValue(source_event_log), SqlValue(cursor)}));
  return {};
}

namespace sweeper {

SqlResult<std::optional<BackfillCandidate>> next_candidate(events::sqlite::Statement& s) {
  if (TRY_MAP(s.step(), from_sqlite_layer) == events::sqlite::Step::Done) return std::nullopt;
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

}  // namespace sweeper
}  // namespace corvane::memory
