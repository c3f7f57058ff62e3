#pragma once
// A thin RAII layer over SQLite: one connection, its statement cache, and errors that keep the extended
// result code (the duplicate-key check of the event log needs 2067, not just "constraint").
//
// Lifetimes: every Statement (cached or not) must be destroyed before its Connection; the connection
// finalizes the cached ones itself before it closes. A Connection is used by one thread at a time.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "events/sqlite_error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace corvane::events::sqlite {

// SQLite's own numbers; the .cpp checks them against sqlite3.h.
inline constexpr int OPEN_READONLY = 0x00000001;
inline constexpr int OPEN_READWRITE = 0x00000002;
inline constexpr int OPEN_CREATE = 0x00000004;
inline constexpr int OPEN_URI = 0x00000040;
inline constexpr int OPEN_NOMUTEX = 0x00008000;

inline constexpr int RC_ERROR = 1;
inline constexpr int RC_BUSY = 5;
inline constexpr int RC_CORRUPT = 11;
inline constexpr int RC_CONSTRAINT = 19;
inline constexpr int RC_RANGE = 25;
inline constexpr int RC_NOTADB = 26;
inline constexpr int RC_CONSTRAINT_UNIQUE = 2067;

// Storage classes of a column value (SQLite's fundamental datatypes).
inline constexpr int TYPE_INTEGER = 1;
inline constexpr int TYPE_FLOAT = 2;
inline constexpr int TYPE_TEXT = 3;
inline constexpr int TYPE_BLOB = 4;
inline constexpr int TYPE_NULL = 5;


template <typename T>
using Result = std::expected<T, SqliteError>;

class Connection;

enum class Step { Row, Done };

// A prepared statement. One from Connection::cached() goes back to its connection's cache (reset, bindings
// cleared) when destroyed; one from Connection::prepare() is finalized.
class Statement {
 public:
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  int parameter_count() const;
  // Parameters are 1-based. Text and blob bytes must stay alive until the statement is reset or destroyed
  // (they are bound without a copy).
  Result<void> bind_text(int index, std::string_view text);
  Result<void> bind_blob(int index, std::span<const std::uint8_t> bytes);
  // The same, but SQLite copies the bytes at once, so they may go right after the call.
  Result<void> bind_text_copy(int index, std::string_view text);
  Result<void> bind_blob_copy(int index, std::span<const std::uint8_t> bytes);
  Result<void> bind_int64(int index, std::int64_t value);
  Result<void> bind_double(int index, double value);
  Result<void> bind_null(int index);

  Result<Step> step();
  // Steps a statement that must not return a row (a row is an error, as is any SQLite failure).
  Result<void> run_no_rows();
  void reset();

  // Number of columns of the statement's result rows.
  int column_count() const;
  // The name SQLite gives a result column (its alias, else its expression or column name).
  std::string_view column_name(int index) const;
  // Column accessors for the current row (0-based). column_int64 refuses a column that is not an integer.
  Result<std::int64_t> column_int64(int index) const;
  // A REAL column, or an INTEGER one read as its float value; any other storage class is refused.
  Result<double> column_double(int index) const;
  // Text of a column; a NULL reads as empty. Valid until the next step or reset.
  std::string_view column_text(int index) const;
  bool column_is_null(int index) const;
  // The storage class of a column (TYPE_*), as stored: no conversion is applied.
  int column_type(int index) const;
  // Bytes of a BLOB column; empty for a zero-length blob. Valid until the next step or reset.
  std::span<const std::uint8_t> column_blob(int index) const;
  // The underlying handle, for readers that fetch a column's value once and read its class and contents
  // from it (sqlite3_column_value) instead of asking the statement again for each. Owned by this object.
  sqlite3_stmt* raw() const { return stmt_; }

 private:
  friend class Connection;
  struct Cache;
  Statement(sqlite3_stmt* stmt, sqlite3* db, Cache* cache, std::string key);
  Result<void> check_bind(int rc, int index);
  SqliteError error_from_db() const;

  sqlite3_stmt* stmt_ = nullptr;
  sqlite3* db_ = nullptr;
  Cache* cache_ = nullptr;  // owned by the connection; null for an uncached statement
  std::string key_;         // SQL text, the cache key
};

class Connection {
 public:
  // Opens with the given OPEN_* flags, switches on extended result codes and sets the busy timeout.
  static Result<Connection> open(const std::filesystem::path& path, int flags, int busy_timeout_ms);

  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  // Finalizes the cached statements, then closes (errors ignored; use close() to see them).
  ~Connection();

  // Runs a batch of statements separated by semicolons; rows are discarded.
  Result<void> exec(std::string_view sql);
  // A fresh statement, finalized when destroyed.
  Result<Statement> prepare(std::string_view sql);
  // Compiles only the first statement of `sql`; `rest` receives the text after it (empty when the first
  // statement was the whole text), so that a caller can refuse a second statement.
  Result<Statement> prepare_first(std::string_view sql, std::string_view& rest);
  // A statement from the per-connection cache, prepared on first use of that SQL text.
  Result<Statement> cached(std::string_view sql);
  // Finalizes every statement currently in the cache.
  void clear_cache();
  // True while a transaction is open (the connection is not in autocommit mode).
  bool in_transaction() const;
  bool is_open() const { return db_ != nullptr; }
  // Empties the cache and closes. Statements handed out must already be destroyed.
  Result<void> close();

  sqlite3* raw() const { return db_; }

 private:
  Connection(sqlite3* db);
  sqlite3* db_ = nullptr;
  std::unique_ptr<Statement::Cache> cache_;
};

// Builds an error from the connection's last failure (extended code and message).
SqliteError error_from(sqlite3* db, int rc);

}  // namespace corvane::events::sqlite

namespace corvane::events {
class EventLogError;
// For TRY_MAP: a SQLite error becomes the store's Sqlite variant.
EventLogError to_log_error(sqlite::SqliteError e);

}  // namespace corvane::events
