#pragma once
// SqlError: a failure of the store's SQL access, above the SQLite wrapper. Besides SQLite's own failures it
// names what the store's strict reads and binding refuse: a missing row, a column out of range or of the
// wrong storage class, an integer outside 32 bits, text that is not UTF-8, a parameter list of the wrong
// length, a text holding two statements, and a row from a statement that must return none.
//
// It reaches MemoryError as the Sqlite kind (from_sqlite), keeping a distinct code per kind, so the text
// reads "sqlite: <detail> (code N)". Callers that give a missing row a meaning of their own test
// is_no_rows() before mapping.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>

#include "events/sqlite_error.h"
#include "memory/memory_error.h"

namespace corvane::memory {

// The storage class of a column value, as failure texts name it.
enum class StorageClass : std::uint8_t { Null, Integer, Real, Text, Blob };
std::string_view storage_class_name(StorageClass c);

class SqlError {
 public:
  enum class Kind : std::uint8_t {
    Sqlite,
    NoRows,
    ColumnIndex,
    ColumnType,
    Range,
    Encoding,
    ParameterCount,
    ExtraStatement,
    ReturnedRows,
  };

  struct NoRows {};
  struct ColumnIndex {
    int index;
  };
  struct ColumnType {
    int index;
    std::string name;  // as the statement reports it
    StorageClass found;
  };
  struct Range {
    int index;
    std::int64_t value;
  };
  struct Encoding {
    int index;
  };
  struct ParameterCount {
    int expected;  // the statement's parameter count
    std::size_t given;
  };
  struct ExtraStatement {};
  struct ReturnedRows {};

  using Variant = std::variant<events::sqlite::SqliteError, NoRows, ColumnIndex, ColumnType, Range, Encoding,
                               ParameterCount, ExtraStatement, ReturnedRows>;

  template <class T>
    requires std::is_constructible_v<Variant, T&&>
  SqlError(T&& v) : v_(std::forward<T>(v)) {}  // NOLINT: every kind converts

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is_no_rows() const { return kind() == Kind::NoRows; }
  template <class T>
  const T* get() const {
    return std::get_if<T>(&v_);
  }

  // The SQLite layer's form: SQLite's own failure unchanged; the others with a code of their kind
  // (no rows 101, column type and encoding 20, column index, range and parameter count 25, extra statement
  // and returned rows 21) and their detail.
  events::sqlite::SqliteError to_sqlite_error() const;
  // to_sqlite_error().message(): "<detail> (code N)".
  std::string message() const;

 private:
  Variant v_;
};

template <class T>
using SqlResult = std::expected<T, SqlError>;

// For TRY_MAP: the memory engine's Sqlite kind.
MemoryError from_sqlite(SqlError e);
inline SqlError from_sqlite_layer(events::sqlite::SqliteError e) { return SqlError(std::move(e)); }

}  // namespace corvane::memory
