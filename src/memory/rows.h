#pragma once
// Reading store rows: every column by position with a strict typed read, and the readers that turn one
// row of a store statement into its record. The readers are the only place where column positions, types
// and nullability meet program values, so a select list and its reader change together.
//
// Typed reads accept exactly these storage classes (anything else is ColumnType, naming the index, the
// column's name and the class found; an index past the row is ColumnIndex):
//   i64 INTEGER | opt_i64 NULL, INTEGER | i32 INTEGER within 32 bits (else Range) | opt_f64 NULL, INTEGER
//   (as double), REAL | f64 INTEGER, REAL | bool INTEGER (0 false) | text TEXT that is UTF-8 (else
//   Encoding) | opt_text NULL or that | bytes BLOB of any length | opt_bytes NULL, BLOB.
// No read converts between TEXT and numbers or between TEXT and BLOB. Records own their texts and bytes.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "events/sqlite.h"
#include "memory/sql.h"

namespace corvane::memory::rows {

using events::sqlite::Statement;
using Bytes = std::vector<std::uint8_t>;

SqlResult<std::int64_t> read_i64(const Statement& s, int index);
SqlResult<std::optional<std::int64_t>> read_opt_i64(const Statement& s, int index);
SqlResult<std::int32_t> read_i32(const Statement& s, int index);
SqlResult<double> read_f64(const Statement& s, int index);
SqlResult<std::optional<double>> read_opt_f64(const Statement& s, int index);
SqlResult<bool> read_bool(const Statement& s, int index);
SqlResult<std::string> read_text(const Statement& s, int index);
SqlResult<std::optional<std::string>> read_opt_text(const Statement& s, int index);
SqlResult<Bytes> read_bytes(const Statement& s, int index);
SqlResult<std::optional<Bytes>> read_opt_bytes(const Statement& s, int index);

// Binds `params` (count checked), steps once and returns what `read` makes of the first row, NoRows when
// there is none, or the step's failure. The statement is reset before returning in every case; rows
// after the first are never stepped. The caller prepares the statement and finalizes it afterwards.
template <class Read>
auto query_one_row(Statement& stmt, std::span<const SqlValue> params, Read&& read)
    -> std::invoke_result_t<Read&, const Statement&> {
  auto bound = sql_args::bind_all(stmt, params);
  if (!bound) {
    stmt.reset();
    return std::unexpected(std::move(bound).error());
  }
  auto step = stmt.step();
  if (!step) return std::unexpected(SqlError(std::move(step).error()));
  if (*step == events::sqlite::Step::Done) {
    stmt.reset();
    return std::unexpected(SqlError(SqlError::NoRows{}));
  }
  auto out = read(static_cast<const Statement&>(stmt));
  stmt.reset();
  return out;
}
template <class Read>
auto query_one_row(Statement& stmt, std::initializer_list<SqlValue> params, Read&& read) {
  return query_one_row(stmt, std::span<const SqlValue>(params.begin(), params.size()), std::forward<Read>(read));
}
// The same with a list of ids, each bound as INTEGER.
template <class Read>
auto query_one_row(Statement& stmt, std::span<const std::int64_t> ids, Read&& read)
    -> std::invoke_result_t<Read&, const Statement&> {
  std::vector<SqlValue> values(ids.begin(), ids.end());
  return query_one_row(stmt, std::span<const SqlValue>(values), std::forward<Read>(read));
}
// Prepares `text` as one statement, then query_one_row; the statement is finalized on return.
template <class Read>
auto query_one(events::sqlite::Connection& conn, std::string_view text, std::initializer_list<SqlValue> params,
               Read&& read) -> std::invoke_result_t<Read&, const Statement&> {
  auto stmt = sql::prepare_one(conn, text);
  if (!stmt) return std::unexpected(std::move(stmt).error());
  return query_one_row(*stmt, params, std::forward<Read>(read));
}

// ---- entry rows ----------------------------------------------------------------------------------------

struct InspectedEntryRow {
  std::int64_t id = 0;
  std::string kind;
  std::string tier;
  std::optional<std::string> category;
  std::string scope;
  std::string content;
  std::optional<std::string> source_event_log;
  std::optional<std::int64_t> source_event_seq;
  std::int64_t recall_count = 0;
  friend bool operator==(const InspectedEntryRow&, const InspectedEntryRow&) = default;
};

struct OperatorLongEntryRow {
  std::string category;
  std::string scope;  // the row's own scope, which may be 'user' or a role's rather than the caller's
  std::string content;
  Bytes content_hash;  // 32 bytes by the table's check; not tested here
  std::optional<double> confidence;
  std::int64_t event_ts = 0;
  std::string session_id;
  std::int32_t embedding_present = 0;
  std::string actor_role;
  std::optional<Bytes> embedding;  // never read here: the caller fills it from stored_vector
  friend bool operator==(const OperatorLongEntryRow&, const OperatorLongEntryRow&) = default;
};

// id, kind, tier, category, scope, content, source_event_log, source_event_seq, recall_count.
SqlResult<InspectedEntryRow> inspected_entry(const Statement& s);
// embed_call_id (optional text).
SqlResult<std::optional<std::string>> embed_call_id(const Statement& s);
// scope.
SqlResult<std::string> entry_scope(const Statement& s);
// category, scope, content, content_hash, confidence, event_ts, session_id, embedding_present, actor_role.
SqlResult<OperatorLongEntryRow> operator_long_entry(const Statement& s);
// embedding (bytes) of vec_index.
SqlResult<Bytes> stored_vector(const Statement& s);
SqlResult<std::string> entry_tier(const Statement& s);
SqlResult<std::int64_t> short_entry_id(const Statement& s);
// embedding of short_temp: absent when its embedding had failed.
SqlResult<std::optional<Bytes>> cached_short_vector(const Statement& s);
// id, actor_role.
SqlResult<std::pair<std::int64_t, std::string>> long_duplicate(const Statement& s);
// tier, scope, category, content.
SqlResult<std::tuple<std::string, std::string, std::optional<std::string>, std::string>> entry_snapshot(
    const Statement& s);
SqlResult<std::int64_t> live_long_pair_count(const Statement& s);
// MIN(event_ts): absent when no listed id exists.
SqlResult<std::optional<std::int64_t>> earliest_event_ts(const Statement& s);
SqlResult<std::int64_t> filtered_entry_count(const Statement& s);

inline constexpr std::string_view EMBED_CALL_ID_SQL = "SELECT embed_call_id FROM entries WHERE id = ?1";
inline constexpr std::string_view STORED_VECTOR_SQL = "SELECT embedding FROM vec_index WHERE rowid = ?1";

// ---- consolidation rows --------------------------------------------------------------------------------

struct ClaimRow {
  std::string claim_id;
  std::string project_scope;
  std::string session_id;
  std::int64_t short_id_lo = 0;
  std::int64_t short_id_hi = 0;
  friend bool operator==(const ClaimRow&, const ClaimRow&) = default;
};

SqlResult<ClaimRow> claim(const Statement& s);
SqlResult<std::int64_t> claimed_count(const Statement& s);
SqlResult<std::string> oldest_queued_claim_id(const Statement& s);
SqlResult<std::int64_t> pending_draft_count(const Statement& s);
// count, last_counted_compaction_seq.
SqlResult<std::pair<std::int64_t, std::int64_t>> session_compaction_counter(const Statement& s);
// Presence only: reads no column.
SqlResult<bool> claim_held(const Statement& s);

// ---- outbox, cursor and meta rows ----------------------------------------------------------------------

struct CompactionOutboxRow {
  std::int64_t compaction_event_seq = 0;  // the value bound to ?1, not a column
  std::int64_t events_persisted = 0;
  std::int64_t event_count = 0;
  std::string pending_events;  // JSON array text, unparsed
  std::int64_t scheduler_prepared = 0;
  std::string pending_scheduler_events;
  friend bool operator==(const CompactionOutboxRow&, const CompactionOutboxRow&) = default;
};

// events_persisted, event_count, pending_events, scheduler_prepared, pending_scheduler_events.
SqlResult<CompactionOutboxRow> compaction_outbox(const Statement& s, std::int64_t compaction_event_seq);
// scheduler_prepared, pending_scheduler_events.
SqlResult<std::pair<std::int64_t, std::string>> outbox_scheduler_state(const Statement& s);
SqlResult<bool> outbox_staged(const Statement& s);
SqlResult<std::int64_t> tail_cursor(const Statement& s);
SqlResult<std::int64_t> recall_processed_cursor(const Statement& s);
// value of meta as bytes: a value stored as TEXT fails (ColumnType, class Text).
SqlResult<Bytes> meta_blob(const Statement& s);
// CAST(value AS TEXT) of meta.
SqlResult<std::string> meta_text(const Statement& s);
SqlResult<bool> table_exists(const Statement& s);

inline constexpr std::string_view META_BLOB_SQL = "SELECT value FROM meta WHERE key = ?1";
inline constexpr std::string_view META_TEXT_SQL = "SELECT CAST(value AS TEXT) FROM meta WHERE key = ?1";
inline constexpr std::string_view OUTBOX_STAGED_SQL = "SELECT 1 FROM compaction_outbox WHERE compaction_event_seq = ?1";
inline constexpr std::string_view RECALL_PROCESSED_CURSOR_SQL =
    "SELECT cursor FROM recall_processed_seq WHERE source_event_log = ?1";

// The three per-log tail cursor tables. Table names are never taken from input: a statement names one of
// these through its enumerator.
enum class CursorTable : std::uint8_t { RecallProcessed, CompactionProcessed, ShortTempProcessed };
std::string_view cursor_table_name(CursorTable table);
// "SELECT cursor FROM <table> WHERE source_event_log = ?1".
std::string tail_cursor_sql(CursorTable table);

}  // namespace corvane::memory::rows

namespace corvane::memory {

// A log's tail cursor in one of the three tables; a missing row is cursor 0.
SqlResult<std::int64_t> read_cursor(events::sqlite::Connection& conn, rows::CursorTable table,
                                    std::string_view source_event_log);
// Raises the log's cursor in that table to `cursor`; a lower value leaves it where it is.
SqlResult<void> advance_cursor(events::sqlite::Connection& conn, rows::CursorTable table,
                               std::string_view source_event_log, std::int64_t cursor);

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
SqlResult<std::optional<BackfillCandidate>> next_candidate(events::sqlite::Statement& s);
}  // namespace sweeper

}  // namespace corvane::memory
