#pragma once
// MemoryError: the one failure of the memory engine (store, recall, writer, consolidation glue).
//
// message() gives the exact display text; a wrapped error's own text follows its prefix in full, so one
// line carries the whole cause. Match on kind(); read a variant's fields with get<T>(). An error is a
// plain value and cheap to copy (the consolidator's error is shared, not copied).
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/io_error.h"
#include "events/event_log_error.h"
#include "events/sqlite_error.h"
#include "router/router_error.h"

namespace corvane::memory {

class ConsolidationError;

class MemoryError {
 public:
  // In this order; kind() is also the index of the variant.
  enum class Kind : std::uint8_t {
    Sqlite,
    EventLog,
    Router,
    EmbedMismatch,
    EmbeddingStampMismatch,
    SchemaVersionTooNew,
    SchemaVersionUnreadable,
    DatabaseFile,
    RecallTimedOut,
    CompactionMissingSeqs,
    EmptyContent,
    ContentTooLong,
    InvalidCategory,
    Decode,
    Projection,
    NotFound,
    Consolidator,
    BackgroundTask,
  };

  struct EmbedMismatch {
    std::size_t expected;  // inputs
    std::size_t got;       // vectors
  };
  struct EmbeddingStampMismatch {
    std::string stored_model;
    std::string stored_dim;  // as stored: "01024" is not "1024"
    std::string built_model;
    std::size_t built_dim;
  };
  struct SchemaVersionTooNew {
    std::uint32_t stored;
    std::uint32_t supported;
  };
  struct SchemaVersionUnreadable {
    std::string value;
  };
  struct DatabaseFile {
    std::string_view operation;  // static text, e.g. "delete obsolete"
    std::filesystem::path path;
    IoError source;
  };
  struct RecallTimedOut {
    std::string_view stage;  // "embed" or "rerank"
  };
  struct CompactionMissingSeqs {
    std::vector<std::int64_t> seqs;
  };
  struct EmptyContent {};
  struct ContentTooLong {
    std::size_t len;
    std::size_t max;
  };
  struct InvalidCategory {
    std::string category;
  };
  struct Decode {
    std::string message;
  };
  struct Projection {
    std::string message;
  };
  struct NotFound {};
  struct Consolidator {
    std::shared_ptr<const ConsolidationError> error;  // never null
  };
  struct BackgroundTask {
    std::string text;
  };

  using Variant = std::variant<events::sqlite::SqliteError, events::EventLogError, router::RouterError, EmbedMismatch,
                               EmbeddingStampMismatch, SchemaVersionTooNew, SchemaVersionUnreadable, DatabaseFile,
                               RecallTimedOut, CompactionMissingSeqs, EmptyContent, ContentTooLong, InvalidCategory,
                               Decode, Projection, NotFound, Consolidator, BackgroundTask>;

  // Each variant converts implicitly, so an operation can return any of them (or a wrapped error) as is.
  template <class T>
    requires std::is_constructible_v<Variant, T&&>
  MemoryError(T&& v) : v_(std::forward<T>(v)) {}
  // Shares the consolidator's error.
  explicit MemoryError(ConsolidationError e);

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is(Kind k) const { return kind() == k; }
  const Variant& variant() const { return v_; }
  template <class T>
  const T* get() const {
    return std::get_if<T>(&v_);
  }

  std::string message() const;

 private:
  Variant v_;
};

// For TRY_MAP over the SQLite wrapper.
inline MemoryError from_sqlite(events::sqlite::SqliteError e) { return MemoryError(std::move(e)); }

}  // namespace corvane::memory
