#include "memory/sql.h"

#include <sqlite3.h>

#include "base/try.h"

namespace corvane::memory {

namespace sqlite = events::sqlite;

namespace {

SqlResult<void> bind_one(sqlite::Statement& stmt, int index, const SqlValue& value) {
  struct Binder {
    sqlite::Statement& s;
    int i;
    sqlite::Result<void> operator()(SqlValue::Null) const { return s.bind_null(i); }
    sqlite::Result<void> operator()(std::int64_t v) const { return s.bind_int64(i, v); }
    sqlite::Result<void> operator()(double v) const { return s.bind_double(i, v); }
    sqlite::Result<void> operator()(const std::string& v) const { return s.bind_text_copy(i, v); }
    sqlite::Result<void> operator()(const SqlValue::Blob& v) const { return s.bind_blob_copy(i, v); }
  };
  TRY_MAP(std::visit(Binder{stmt, index}, value.v), from_sqlite_layer);
  return {};
}

template <class T, class Bind>
SqlResult<void> bind_list(sqlite::Statement& stmt, std::span<const T> values, Bind bind) {
  const int n = stmt.parameter_count();
  for (std::size_t i = 0; i < values.size(); ++i) {
    const auto index = static_cast<int>(i) + 1;
    if (static_cast<std::size_t>(index) > static_cast<std::size_t>(n)) break;
    TRY(bind(stmt, index, values[i]));
  }
  if (values.size() != static_cast<std::size_t>(n)) {
    return std::unexpected(SqlError(SqlError::ParameterCount{n, values.size()}));
  }
  return {};
}

}  // namespace

namespace sql_args {

SqlResult<void> bind_all(sqlite::Statement& stmt, std::span<const SqlValue> values) {
  return bind_list(stmt, values, bind_one);
}

SqlResult<void> bind_ids(sqlite::Statement& stmt, std::span<const std::int64_t> ids) {
  return bind_list(stmt, ids, [](sqlite::Statement& s, int i, std::int64_t id) -> SqlResult<void> {
    TRY_MAP(s.bind_int64(i, id), from_sqlite_layer);
    return {};
  });
}

}  // namespace sql_args

namespace sql {

SqlResult<sqlite::Statement> prepare_one(sqlite::Connection& conn, std::string_view text) {
  std::string_view rest;
  auto stmt = TRY_MAP(conn.prepare_first(text, rest), from_sqlite_layer);
  // Empty statements (";" alone) compile to nothing; a real statement hiding after one is still a second.
  while (!rest.empty()) {
    sqlite3_stmt* extra = nullptr;
    const char* tail = nullptr;
    int rc = sqlite3_prepare_v2(conn.raw(), rest.data(), static_cast<int>(rest.size()), &extra, &tail);
    if (rc != SQLITE_OK) return std::unexpected(SqlError(sqlite::error_from(conn.raw(), rc)));
    if (extra) {
      sqlite3_finalize(extra);
      return std::unexpected(SqlError(SqlError::ExtraStatement{}));
    }
    const auto used = tail ? static_cast<std::size_t>(tail - rest.data()) : rest.size();
    if (used == 0) break;
    rest.remove_prefix(used);
  }
  return stmt;
}

namespace {

SqlResult<std::int64_t> run_prepared(sqlite::Connection& conn, sqlite::Statement& stmt,
                                     std::span<const SqlValue> values) {
  TRY(sql_args::bind_all(stmt, values));
  auto step = stmt.step();
  if (!step) return std::unexpected(SqlError(std::move(step).error()));
  if (*step == sqlite::Step::Row) {
    stmt.reset();
    return std::unexpected(SqlError(SqlError::ReturnedRows{}));
  }
  // After a finished step the reset has nothing left to report (step already returned any failure).
  stmt.reset();
  return static_cast<std::int64_t>(sqlite3_changes64(conn.raw()));
}

}  // namespace

SqlResult<std::int64_t> execute(sqlite::Connection& conn, std::string_view text, std::span<const SqlValue> values) {
  auto stmt = TRY(prepare_one(conn, text));
  return run_prepared(conn, stmt, values);
}

SqlResult<std::int64_t> execute_cached(sqlite::Connection& conn, std::string_view text,
                                       std::span<const SqlValue> values) {
  auto stmt = TRY_MAP(conn.cached(text), from_sqlite_layer);
  return run_prepared(conn, stmt, values);
}

std::string placeholders(std::size_t n) {
  std::string out;
  if (n == 0) return out;
  out.reserve(n * 2 - 1);
  out += '?';
  for (std::size_t i = 1; i < n; ++i) out += ",?";
  return out;
}

}  // namespace sql
}  // namespace corvane::memory
