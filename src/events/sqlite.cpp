#include "events/sqlite.h"

#include "events/event_log_error.h"

#include <sqlite3.h>

#include <fmt/format.h>

#include <unordered_map>
#include <utility>

namespace corvane::events::sqlite {

static_assert(OPEN_READONLY == SQLITE_OPEN_READONLY);
static_assert(OPEN_READWRITE == SQLITE_OPEN_READWRITE);
static_assert(OPEN_CREATE == SQLITE_OPEN_CREATE);
static_assert(OPEN_URI == SQLITE_OPEN_URI);
static_assert(OPEN_NOMUTEX == SQLITE_OPEN_NOMUTEX);
static_assert(RC_ERROR == SQLITE_ERROR && RC_BUSY == SQLITE_BUSY && RC_CORRUPT == SQLITE_CORRUPT);
static_assert(RC_CONSTRAINT == SQLITE_CONSTRAINT && RC_RANGE == SQLITE_RANGE && RC_NOTADB == SQLITE_NOTADB);
static_assert(RC_CONSTRAINT_UNIQUE == SQLITE_CONSTRAINT_UNIQUE);
static_assert(TYPE_INTEGER == SQLITE_INTEGER && TYPE_FLOAT == SQLITE_FLOAT && TYPE_TEXT == SQLITE_TEXT);
static_assert(TYPE_BLOB == SQLITE_BLOB && TYPE_NULL == SQLITE_NULL);

SqliteError error_from(sqlite3* db, int rc) {
  SqliteError e;
  e.extended_code = db ? sqlite3_extended_errcode(db) : rc;
  // The connection's last error may belong to an earlier call when rc came from elsewhere.
  if ((e.extended_code & 0xff) != (rc & 0xff)) e.extended_code = rc;
  e.code = e.extended_code & 0xff;
  e.detail = db && (sqlite3_errcode(db) & 0xff) == (rc & 0xff) ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  return e;
}

struct Statement::Cache {
  std::unordered_map<std::string, sqlite3_stmt*> idle;

  ~Cache() { clear(); }
  void clear() {
    for (auto& [sql, stmt] : idle) sqlite3_finalize(stmt);
    idle.clear();
  }
};

// ---- Statement ----

Statement::Statement(sqlite3_stmt* stmt, sqlite3* db, Cache* cache, std::string key)
    : stmt_(stmt), db_(db), cache_(cache), key_(std::move(key)) {}

Statement::Statement(Statement&& other) noexcept
    : stmt_(std::exchange(other.stmt_, nullptr)),
      db_(other.db_),
      cache_(other.cache_),
      key_(std::move(other.key_)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    this->~Statement();
    new (this) Statement(std::move(other));
  }
  return *this;
}

Statement::~Statement() {
  if (!stmt_) return;
  if (cache_) {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
    auto [it, inserted] = cache_->idle.try_emplace(std::move(key_), stmt_);
    if (inserted) return;
  }
  sqlite3_finalize(stmt_);
}

SqliteError Statement::error_from_db() const { return error_from(db_, sqlite3_errcode(db_)); }

int Statement::parameter_count() const { return sqlite3_bind_parameter_count(stmt_); }

Result<void> Statement::check_bind(int rc, int index) {
  if (rc == SQLITE_OK) return {};
  if (rc == SQLITE_RANGE) {
    return std::unexpected(SqliteError{
        SQLITE_RANGE, SQLITE_RANGE,
        fmt::format("parameter index {} out of range: the statement has {} parameters", index,
                    parameter_count())});
  }
  return std::unexpected(error_from(db_, rc));
}

Result<void> Statement::bind_text(int index, std::string_view text) {
  return check_bind(
      sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_STATIC, SQLITE_UTF8), index);
}

Result<void> Statement::bind_blob(int index, std::span<const std::uint8_t> bytes) {
  // A zero-length blob still has to be a blob, not NULL: SQLite takes a null pointer as NULL.
  static const std::uint8_t empty = 0;
  const void* data = bytes.empty() ? &empty : bytes.data();
  return check_bind(sqlite3_bind_blob64(stmt_, index, data, bytes.size(), SQLITE_STATIC), index);
}

Result<void> Statement::bind_text_copy(int index, std::string_view text) {
  return check_bind(
      sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8), index);
}

Result<void> Statement::bind_blob_copy(int index, std::span<const std::uint8_t> bytes) {
  static const std::uint8_t empty = 0;
  const void* data = bytes.empty() ? &empty : bytes.data();
  return check_bind(sqlite3_bind_blob64(stmt_, index, data, bytes.size(), SQLITE_TRANSIENT), index);
}

Result<void> Statement::bind_int64(int index, std::int64_t value) {
  return check_bind(sqlite3_bind_int64(stmt_, index, value), index);
}

Result<void> Statement::bind_double(int index, double value) {
  return check_bind(sqlite3_bind_double(stmt_, index, value), index);
}

Result<void> Statement::bind_null(int index) { return check_bind(sqlite3_bind_null(stmt_, index), index); }

Result<Step> Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return Step::Row;
  if (rc == SQLITE_DONE) return Step::Done;
  // sqlite3_step returns the extended code itself when extended codes are on.
  SqliteError e = error_from(db_, rc);
  sqlite3_reset(stmt_);
  return std::unexpected(std::move(e));
}

Result<void> Statement::run_no_rows() {
  auto s = step();
  if (!s) return std::unexpected(std::move(s).error());
  if (*s == Step::Row) {
    sqlite3_reset(stmt_);
    return std::unexpected(SqliteError{SQLITE_MISUSE, SQLITE_MISUSE, "statement returned results"});
  }
  return {};
}

void Statement::reset() { sqlite3_reset(stmt_); }

int Statement::column_count() const { return sqlite3_column_count(stmt_); }

std::string_view Statement::column_name(int index) const {
  const char* name = sqlite3_column_name(stmt_, index);
  return name ? std::string_view(name) : std::string_view();
}

Result<std::int64_t> Statement::column_int64(int index) const {
  int type = sqlite3_column_type(stmt_, index);
  if (type != SQLITE_INTEGER) {
    return std::unexpected(SqliteError{
        SQLITE_MISMATCH, SQLITE_MISMATCH,
        fmt::format("column {} holds type {}, not an integer", index, type)});
  }
  return sqlite3_column_int64(stmt_, index);
}

Result<double> Statement::column_double(int index) const {
  int type = sqlite3_column_type(stmt_, index);
  if (type == SQLITE_FLOAT) return sqlite3_column_double(stmt_, index);
  if (type == SQLITE_INTEGER) return static_cast<double>(sqlite3_column_int64(stmt_, index));
  return std::unexpected(SqliteError{SQLITE_MISMATCH, SQLITE_MISMATCH,
                                     fmt::format("column {} holds type {}, not a real", index, type)});
}

std::string_view Statement::column_text(int index) const {
  const unsigned char* p = sqlite3_column_text(stmt_, index);
  if (!p) return {};
  return {reinterpret_cast<const char*>(p), static_cast<std::size_t>(sqlite3_column_bytes(stmt_, index))};
}

bool Statement::column_is_null(int index) const { return sqlite3_column_type(stmt_, index) == SQLITE_NULL; }

int Statement::column_type(int index) const { return sqlite3_column_type(stmt_, index); }

std::span<const std::uint8_t> Statement::column_blob(int index) const {
  const void* p = sqlite3_column_blob(stmt_, index);
  if (!p) return {};
  return {static_cast<const std::uint8_t*>(p), static_cast<std::size_t>(sqlite3_column_bytes(stmt_, index))};
}

// ---- Connection ----

Connection::Connection(sqlite3* db) : db_(db), cache_(std::make_unique<Statement::Cache>()) {}

Connection::Connection(Connection&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), cache_(std::move(other.cache_)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    this->~Connection();
    new (this) Connection(std::move(other));
  }
  return *this;
}

Connection::~Connection() {
  if (!db_) return;
  if (cache_) cache_->clear();
  // close_v2 defers the close if a stray statement is still alive instead of leaking the handle.
  sqlite3_close_v2(db_);
}

Result<Connection> Connection::open(const std::filesystem::path& path, int flags, int busy_timeout_ms) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    SqliteError e = error_from(db, rc);
    e.detail = fmt::format("cannot open {}: {}", path.string(), e.detail);
    sqlite3_close(db);
    return std::unexpected(std::move(e));
  }
  sqlite3_extended_result_codes(db, 1);
  sqlite3_busy_timeout(db, busy_timeout_ms);
  return Connection(db);
}

Result<void> Connection::exec(std::string_view sql) {
  std::string text(sql);
  char* msg = nullptr;
  int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &msg);
  if (rc == SQLITE_OK) return {};
  SqliteError e = error_from(db_, rc);
  if (msg) {
    e.detail = msg;
    sqlite3_free(msg);
  }
  return std::unexpected(std::move(e));
}

Result<Statement> Connection::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) return std::unexpected(error_from(db_, rc));
  return Statement(stmt, db_, nullptr, {});
}

Result<Statement> Connection::prepare_first(std::string_view sql, std::string_view& rest) {
  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, &tail);
  if (rc != SQLITE_OK) return std::unexpected(error_from(db_, rc));
  rest = tail ? sql.substr(static_cast<std::size_t>(tail - sql.data())) : std::string_view();
  if (!stmt) return std::unexpected(SqliteError{SQLITE_MISUSE, SQLITE_MISUSE, "no statement to prepare"});
  return Statement(stmt, db_, nullptr, {});
}

Result<Statement> Connection::cached(std::string_view sql) {
  std::string key(sql);
  if (auto it = cache_->idle.find(key); it != cache_->idle.end()) {
    sqlite3_stmt* stmt = it->second;
    cache_->idle.erase(it);
    return Statement(stmt, db_, cache_.get(), std::move(key));
  }
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v3(db_, key.data(), static_cast<int>(key.size()), SQLITE_PREPARE_PERSISTENT, &stmt,
                              nullptr);
  if (rc != SQLITE_OK) return std::unexpected(error_from(db_, rc));
  return Statement(stmt, db_, cache_.get(), std::move(key));
}

void Connection::clear_cache() {
  if (cache_) cache_->clear();
}

bool Connection::in_transaction() const { return db_ && sqlite3_get_autocommit(db_) == 0; }

Result<void> Connection::close() {
  if (!db_) return {};
  clear_cache();
  int rc = sqlite3_close(db_);
  if (rc != SQLITE_OK) {
    SqliteError e = error_from(db_, rc);
    // The handle stays valid after a failed close; hand it to close_v2 so it goes once its statements do.
    sqlite3_close_v2(std::exchange(db_, nullptr));
    return std::unexpected(std::move(e));
  }
  db_ = nullptr;
  return {};
}

}  // namespace corvane::events::sqlite

namespace corvane::events {
EventLogError to_log_error(sqlite::SqliteError e) { return EventLogError(std::move(e)); }
}  // namespace corvane::events
