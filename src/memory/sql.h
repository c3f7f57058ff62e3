#pragma once
// The store's SQL access above the SQLite wrapper: one bindable value type, binding with a count check,
// preparing exactly one statement, executing a statement that must return no rows, and the row collector.
//
//   std::vector<SqlValue> args{SqlValue("project:p1"), SqlValue(std::int64_t{50})};
//   auto stmt = TRY(sql::prepare_one(conn, "SELECT id FROM entries WHERE scope = ? LIMIT ?"));
//   TRY(sql_args::bind_all(stmt, args));
//   auto ids = TRY(query::collect_rows(stmt, [](const Statement& s) { return rows::read_i64(s, 0); }));
//
// Texts and blobs are copied when bound, so a value list may go as soon as bind_all returns.
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "events/sqlite.h"
#include "memory/sql_error.h"

namespace corvane::memory {

// One bindable value. Empty text binds as an empty TEXT and an empty byte list as a zero-length BLOB,
// never as NULL.
struct SqlValue {
  struct Null {
    friend bool operator==(Null, Null) = default;
  };
  using Blob = std::vector<std::uint8_t>;
  std::variant<Null, std::int64_t, double, std::string, Blob> v;

  SqlValue() = default;
  SqlValue(Null) {}                                          // NOLINT
  SqlValue(std::int64_t i) : v(i) {}                         // NOLINT
  SqlValue(double d) : v(d) {}                               // NOLINT
  SqlValue(std::string s) : v(std::move(s)) {}               // NOLINT
  SqlValue(std::string_view s) : v(std::string(s)) {}        // NOLINT
  SqlValue(const char* s) : v(std::string(s)) {}             // NOLINT
  SqlValue(Blob b) : v(std::move(b)) {}                      // NOLINT

  friend bool operator==(const SqlValue&, const SqlValue&) = default;
};

namespace sql_args {

// Binds values[i] to parameter i + 1. Values beyond the statement's parameter count stay unbound; when the
// list is longer or shorter than that count the call fails with ParameterCount (carrying the statement's
// count) after binding what fits. A bind SQLite refuses ends the call with that failure.
SqlResult<void> bind_all(events::sqlite::Statement& stmt, std::span<const SqlValue> values);
inline SqlResult<void> bind_all(events::sqlite::Statement& stmt, std::initializer_list<SqlValue> values) {
  return bind_all(stmt, std::span<const SqlValue>(values.begin(), values.size()));
}
// The same for a list of ids, each bound as INTEGER.
SqlResult<void> bind_ids(events::sqlite::Statement& stmt, std::span<const std::int64_t> ids);

}  // namespace sql_args

namespace sql {

// Compiles `text` as exactly one statement. A rest that compiles to nothing (blanks, comments) is
// accepted; a rest holding a further statement fails with ExtraStatement; a rest that does not compile
// fails with its SQLite failure.
SqlResult<events::sqlite::Statement> prepare_one(events::sqlite::Connection& conn, std::string_view text);

// Prepares, binds `values` (count checked), steps once and finalizes a statement that must return no row:
// the number of rows it inserted, updated or deleted. A row is ReturnedRows.
SqlResult<std::int64_t> execute(events::sqlite::Connection& conn, std::string_view text,
                                std::span<const SqlValue> values);
inline SqlResult<std::int64_t> execute(events::sqlite::Connection& conn, std::string_view text,
                                       std::initializer_list<SqlValue> values) {
  return execute(conn, text, std::span<const SqlValue>(values.begin(), values.size()));
}

// The same on the connection's statement cache: for a fixed text run many times on one connection (a
// write loop), prepared once. The text must be one statement.
SqlResult<std::int64_t> execute_cached(events::sqlite::Connection& conn, std::string_view text,
                                       std::span<const SqlValue> values);
inline SqlResult<std::int64_t> execute_cached(events::sqlite::Connection& conn, std::string_view text,
                                              std::initializer_list<SqlValue> values) {
  return execute_cached(conn, text, std::span<const SqlValue>(values.begin(), values.size()));
}

// n question marks joined by "," without blanks ("?,?,?"); empty for 0. For "IN (...)" lists.
std::string placeholders(std::size_t n);

}  // namespace sql

namespace query {

// Steps `stmt` to its end and maps every row with `read` (Statement -> SqlResult<T>). The first failing
// step or read ends the call with that failure; the rows gathered so far are dropped. `expected_rows` only
// sizes the list up front (a page's limit, say).
template <class Read>
auto collect_rows(events::sqlite::Statement& stmt, Read&& read, std::size_t expected_rows = 0)
    -> SqlResult<std::vector<typename std::invoke_result_t<Read&, const events::sqlite::Statement&>::value_type>> {
  using T = typename std::invoke_result_t<Read&, const events::sqlite::Statement&>::value_type;
  std::vector<T> out;
  out.reserve(expected_rows);
  for (;;) {
    auto step = stmt.step();
    if (!step) return std::unexpected(SqlError(std::move(step).error()));
    if (*step == events::sqlite::Step::Done) break;
    auto row = read(static_cast<const events::sqlite::Statement&>(stmt));
    if (!row) {
      stmt.reset();
      return std::unexpected(std::move(row).error());
    }
    out.push_back(std::move(*row));
  }
  stmt.reset();
  return out;
}

}  // namespace query
}  // namespace corvane::memory
