#include "events/sqlite_error.h"

#include "base/debug_text.h"

namespace corvane::events::sqlite {

std::string SqliteError::message() const { return detail + " (code " + std::to_string(extended_code) + ")"; }

std::string SqliteError::debug() const {
  return "SqliteError { code: " + std::to_string(code) + ", extended_code: " + std::to_string(extended_code) +
         ", detail: " + debug_text::quoted(detail) + " }";
}

}  // namespace corvane::events::sqlite
