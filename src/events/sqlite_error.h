#pragma once
// An error of the SQLite layer: a result code from SQLite itself, or a failure of our binding around it
// (a column that does not convert, a statement given the wrong number of parameters). Kept apart from
// the SQLite wrapper so that EventLogError can hold one without pulling in the wrapper.
#include <string>

namespace corvane::events::sqlite {

struct SqliteError {
  int code = 1;           // primary result code (low byte); SQLITE_ERROR by default
  int extended_code = 1;  // extended result code, e.g. 2067 for a UNIQUE constraint
  std::string detail;     // SQLite's message, or ours for conversion and parameter-count failures

  // "<detail> (code <extended_code>)", e.g. "UNIQUE constraint failed: events.idempotency_key (code 2067)".
  std::string message() const;
  // "SqliteError { code: 19, extended_code: 2067, detail: \"...\" }"
  std::string debug() const;
};

}  // namespace corvane::events::sqlite
