#include "memory/store_conversion_error.h"

#include <fmt/format.h>

#include "base/debug_text.h"

namespace corvane::memory {

namespace {
// SQLITE_ERROR: a conversion failure has no SQLite code of its own.
constexpr int kConversionCode = 1;
}  // namespace

std::string StoreConversionError::message() const {
  if (const auto* w = std::get_if<EmbeddingWidth>(&v)) {
    return fmt::format("vec_index row {}: embedding is {} wide, expected {}", w->rowid, w->got, w->expected);
  }
  if (const auto* d = std::get_if<DraftShortIds>(&v)) return d->decoder_message;
  return "compaction outbox: the staged events could not be serialized: " + std::get<OutboxJson>(v).source.message();
}

std::string StoreConversionError::debug() const {
  if (const auto* w = std::get_if<EmbeddingWidth>(&v)) {
    return fmt::format("EmbeddingWidth {{ rowid: {}, got: {}, expected: {} }}", w->rowid, w->got, w->expected);
  }
  if (const auto* d = std::get_if<DraftShortIds>(&v)) return "DraftShortIds(" + debug_text::quoted(d->decoder_message) + ")";
  return "OutboxJson(" + std::get<OutboxJson>(v).source.debug() + ")";
}

events::sqlite::SqliteError StoreConversionError::to_sqlite_error() const {
  return events::sqlite::SqliteError{kConversionCode, kConversionCode, message()};
}

}  // namespace corvane::memory
