#include "memory/sql_error.h"

#include <fmt/format.h>

namespace corvane::memory {
namespace {

template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};

// SQLite's numbers for the codes our own kinds borrow.
constexpr int kMismatch = 20;
constexpr int kMisuse = 21;
constexpr int kRange = 25;
constexpr int kDone = 101;

events::sqlite::SqliteError ours(int code, std::string detail) { return {code, code, std::move(detail)}; }

}  // namespace

std::string_view storage_class_name(StorageClass c) {
  switch (c) {
    case StorageClass::Null: return "Null";
    case StorageClass::Integer: return "Integer";
    case StorageClass::Real: return "Real";
    case StorageClass::Text: return "Text";
    case StorageClass::Blob: return "Blob";
  }
  return "Null";
}

events::sqlite::SqliteError SqlError::to_sqlite_error() const {
  return std::visit(
      Overloaded{
          [](const events::sqlite::SqliteError& e) { return e; },
          [](const NoRows&) { return ours(kDone, "query returned no rows"); },
          [](const ColumnIndex& e) { return ours(kRange, fmt::format("invalid column index: {}", e.index)); },
          [](const ColumnType& e) {
            return ours(kMismatch, fmt::format("invalid column type {} at index: {}, name: {}",
                                               storage_class_name(e.found), e.index, e.name));
          },
          [](const Range& e) {
            return ours(kRange, fmt::format("integer {} at index {} is out of the 32-bit range", e.value, e.index));
          },
          [](const Encoding& e) {
            return ours(kMismatch, fmt::format("column {} holds text that is not valid UTF-8", e.index));
          },
          [](const ParameterCount& e) {
            return ours(kRange, fmt::format("wrong number of parameters: the statement has {}, {} given", e.expected,
                                            e.given));
          },
          [](const ExtraStatement&) { return ours(kMisuse, "multiple statements provided"); },
          [](const ReturnedRows&) { return ours(kMisuse, "statement returned results"); },
      },
      v_);
}

std::string SqlError::message() const { return to_sqlite_error().message(); }

MemoryError from_sqlite(SqlError e) { return MemoryError(e.to_sqlite_error()); }

}  // namespace corvane::memory
