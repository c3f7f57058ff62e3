#pragma once
// The format of memory.db and the open-time check that brings a file to it or refuses it.
//
// ensure_schema runs once per open, on the writer connection, before any reader exists. Refusals, each a
// MemoryError: SchemaVersionUnreadable (nothing written), EmbeddingStampMismatch and SchemaVersionTooNew
// (rolled back: the file keeps its earlier content), or Sqlite for any SQLite failure. A file at the
// current version with every object of the format and the current stamps is only read: no transaction.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "memory/memory_error.h"

namespace corvane::events::sqlite {
class Connection;
}

namespace corvane::memory {

inline constexpr std::size_t EMBEDDING_DIM = 1024;
inline constexpr std::string_view EMBEDDING_MODEL = "perplexity/pplx-embed-v1-0.6b";
inline constexpr std::string_view FTS_TOKENIZER = "porter unicode61 remove_diacritics 2";
inline constexpr std::uint32_t SCHEMA_VERSION = 1;
inline constexpr std::int64_t PRE_AGE_EVICTION_COMPACTIONS = 5;
inline constexpr std::int64_t MAX_PRE_CLAIM_ATTEMPTS = 3;

namespace schema {

// One step that brings a file from version `from` to `from` + 1. Version 1 is the first format, so
// there are none yet; a file below SCHEMA_VERSION would run the steps from its version upwards.
struct VersionStep {
  std::uint32_t from;
  std::string_view sql;
};
inline constexpr std::span<const VersionStep> VERSION_STEPS{};

// The whole format as one batch; every statement is IF NOT EXISTS or INSERT OR IGNORE, so it changes
// nothing in a file that already has the format.
std::string schema_script();

// "1" and "+1" read as 1; no blanks, no sign other than a leading '+', at most 4294967295. Zero parses
// (as 0) and is refused by the caller.
std::optional<std::uint32_t> parse_schema_version(std::string_view text);

std::expected<void, MemoryError> ensure_schema(events::sqlite::Connection& conn);

// Stores SCHEMA_VERSION under `schema_version` (insert or update, updated_at in whole seconds).
std::expected<void, MemoryError> write_schema_version(events::sqlite::Connection& conn);

// The stamps must equal EMBEDDING_MODEL and "1024" byte for byte; a missing stamp row is a SQLite failure.
std::expected<void, MemoryError> verify_embedding_stamp(events::sqlite::Connection& conn);

// Probes: whether a table of that name exists; the text of a meta key (a missing row is a SQLite no-rows
// failure, code 101).
std::expected<bool, MemoryError> table_exists(events::sqlite::Connection& conn, std::string_view name);
std::expected<std::string, MemoryError> meta_text(events::sqlite::Connection& conn, std::string_view key);

}  // namespace schema
}  // namespace corvane::memory
