#include "events/schema.h"

#include <charconv>
#include <string>

#include "base/try.h"
#include "events/sqlite.h"

namespace corvane::events::schema {

const std::string_view DDL =
    "CREATE TABLE IF NOT EXISTS events (\n"
    "    seq INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "    kind TEXT NOT NULL,\n"
    "    payload TEXT NOT NULL,\n"
    "    idempotency_key BLOB NOT NULL,\n"
    "    actor_id TEXT NOT NULL,\n"
    "    created_at INTEGER NOT NULL\n"
    ") STRICT;\n"
    "CREATE UNIQUE INDEX IF NOT EXISTS events_idem_uq ON events(idempotency_key);\n"
    "CREATE INDEX IF NOT EXISTS events_kind_seq_idx ON events(kind, seq);\n"
    "CREATE TABLE IF NOT EXISTS meta (\n"
    "    key TEXT PRIMARY KEY,\n"
    "    value TEXT NOT NULL,\n"
    "    updated_at INTEGER NOT NULL\n"
    ") STRICT;";

namespace {

constexpr std::string_view kStampKey = "schema_version";

std::expected<bool, EventLogError> table_exists(sqlite::Connection& conn, std::string_view name) {
  auto stmt = TRY_MAP(conn.prepare("SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?1)"),
                      to_log_error);
  TRY_MAP(stmt.bind_text(1, name), to_log_error);
  auto step = TRY_MAP(stmt.step(), to_log_error);
  if (step != sqlite::Step::Row) return std::unexpected(EventLogError(sqlite::SqliteError{1, 1, "EXISTS query returned no row"}));
  std::int64_t v = TRY_MAP(stmt.column_int64(0), to_log_error);
  return v != 0;
}

}  // namespace

std::optional<std::uint32_t> parse_stamp(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (char c : text)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint32_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return v;
}

std::expected<Inspection, EventLogError> inspect(sqlite::Connection& conn) {
  Inspection out;
  out.has_events = TRY(table_exists(conn, "events"));
  if (!out.has_events) return out;
  out.has_meta = TRY(table_exists(conn, "meta"));
  if (!out.has_meta) return out;

  auto stmt = TRY_MAP(conn.prepare("SELECT value FROM meta WHERE key = ?1"), to_log_error);
  TRY_MAP(stmt.bind_text(1, kStampKey), to_log_error);
  auto step = TRY_MAP(stmt.step(), to_log_error);
  if (step == sqlite::Step::Done) return out;
  std::string stored(stmt.column_text(0));
  auto version = parse_stamp(stored);
  if (!version || *version == 0) return std::unexpected(EventLogError::SchemaVersionUnreadable{std::move(stored)});
  if (*version > SCHEMA_VERSION) return std::unexpected(EventLogError::SchemaVersionTooNew{*version, SCHEMA_VERSION});
  out.stamp = *version;
  return out;
}

std::expected<void, EventLogError> write_version_stamp(sqlite::Connection& conn) {
  auto stmt = TRY_MAP(conn.cached("INSERT INTO meta(key, value, updated_at) VALUES (?1, ?2, unixepoch()) "
                                  "ON CONFLICT(key) DO UPDATE SET value = excluded.value, "
                                  "updated_at = excluded.updated_at"),
                      to_log_error);
  const std::string version = std::to_string(SCHEMA_VERSION);
  TRY_MAP(stmt.bind_text(1, kStampKey), to_log_error);
  TRY_MAP(stmt.bind_text(2, version), to_log_error);
  TRY_MAP(stmt.run_no_rows(), to_log_error);
  return {};
}

namespace {

// Rolls back whatever the transaction did unless it was committed; a failed ROLLBACK changes nothing
// more (SQLite rolls back on its own when it cannot).
class TransactionGuard {
 public:
  explicit TransactionGuard(sqlite::Connection& conn) : conn_(conn) {}
  ~TransactionGuard() {
    if (conn_.in_transaction()) (void)conn_.exec("ROLLBACK");
  }
  TransactionGuard(const TransactionGuard&) = delete;
  TransactionGuard& operator=(const TransactionGuard&) = delete;

 private:
  sqlite::Connection& conn_;
};

}  // namespace

std::expected<void, EventLogError> ensure_schema(sqlite::Connection& conn) {
  // The version is decided before the DDL runs: a newer schema might make an index statement fail, and
  // the caller must then learn that the log is newer, not that some statement failed.
  Inspection found = TRY(inspect(conn));

  TRY_MAP(conn.exec("BEGIN DEFERRED"), to_log_error);
  TransactionGuard guard(conn);
  TRY_MAP(conn.exec(DDL), to_log_error);
  if (!found.stamp) TRY(write_version_stamp(conn));
  TRY_MAP(conn.exec("COMMIT"), to_log_error);
  return {};
}

}  // namespace corvane::events::schema
