#pragma once
// Opening one connection of the memory store and the settings of its role.
//
// Both roles open read-write, create, URI file names, without SQLite's own mutex (a connection is used
// by one thread at a time, under the store's locks), and prepare statements per call: the store keeps no
// statement cache. The writer runs in WAL mode; a reader is query-only and refuses every write.
#include <expected>
#include <filesystem>

#include "events/sqlite.h"
#include "memory/memory_error.h"

namespace corvane::memory::store {

inline constexpr int kBusyTimeoutMs = 5000;

// journal_mode WAL, synchronous NORMAL, busy_timeout 5000, cache_size -8000, foreign_keys ON,
// temp_store MEMORY, wal_autocheckpoint 1000, journal_size_limit 16777216; one batch.
std::expected<void, MemoryError> init_writer_connection(events::sqlite::Connection& conn);
// busy_timeout 5000, foreign_keys ON, temp_store MEMORY, query_only ON; one batch. None of these reads
// the schema, so opening a reader stays cheap however large the schema is.
std::expected<void, MemoryError> init_reader_connection(events::sqlite::Connection& conn);
// cache_size -8000, the reader setting that reads the schema: run on the reader's first checkout.
std::expected<void, MemoryError> finish_reader_connection(events::sqlite::Connection& conn);

enum class Role { Writer, Reader };
// Opens `path` and runs the role's settings; a failing batch closes the connection and is reported.
std::expected<events::sqlite::Connection, MemoryError> open_connection(const std::filesystem::path& path, Role role);

}  // namespace corvane::memory::store
