#pragma once
// StoreConversionError: the store could not turn a value into what a statement needs. It travels as a
// SQLite-layer failure (to_sqlite_error), so callers see it as MemoryError's Sqlite kind.
#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>

#include "events/event_log_error.h"
#include "events/sqlite_error.h"

namespace corvane::memory {

struct StoreConversionError {
  // A vector-index row whose embedding is not EMBEDDING_DIM wide.
  struct EmbeddingWidth {
    std::int64_t rowid;
    std::size_t got;
    std::size_t expected;
  };
  // The compaction outbox's staged events could not be serialized.
  struct OutboxJson {
    events::JsonEncodeError source;
  };
  // A draft's stored superseded_short_ids is not a JSON array of integers.
  struct DraftShortIds {
    std::string decoder_message;
  };

  std::variant<EmbeddingWidth, OutboxJson, DraftShortIds> v;

  // "vec_index row 7: embedding is 768 wide, expected 1024",
  // "compaction outbox: the staged events could not be serialized: <encoder's message>", or the JSON
  // decoder's message alone.
  std::string message() const;
  // "EmbeddingWidth { rowid: 7, got: 768, expected: 1024 }", "OutboxJson(JsonEncodeError { ... })" or
  // "DraftShortIds(\"<message>\")".
  std::string debug() const;
  // The SQLite layer's conversion failure carrying this error's text.
  events::sqlite::SqliteError to_sqlite_error() const;
};

}  // namespace corvane::memory
