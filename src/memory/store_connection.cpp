#include "memory/store_connection.h"

#include "base/try.h"

namespace corvane::memory::store {

namespace sqlite = events::sqlite;

std::expected<void, MemoryError> init_writer_connection(sqlite::Connection& conn) {
  TRY_MAP(conn.exec("PRAGMA journal_mode = WAL;\n"
                    "PRAGMA synchronous = NORMAL;\n"
                    "PRAGMA busy_timeout = 5000;\n"
                    "PRAGMA cache_size = -8000;\n"
                    "PRAGMA foreign_keys = ON;\n"
                    "PRAGMA temp_store = MEMORY;\n"
                    "PRAGMA wal_autocheckpoint = 1000;\n"
                    "PRAGMA journal_size_limit = 16777216;"),
          from_sqlite);
  return {};
}

std::expected<void, MemoryError> init_reader_connection(sqlite::Connection& conn) {
  TRY_MAP(conn.exec("PRAGMA busy_timeout = 5000;\n"
                    "PRAGMA foreign_keys = ON;\n"
                    "PRAGMA temp_store = MEMORY;\n"
                    "PRAGMA query_only = ON;"),
          from_sqlite);
  return {};
}

std::expected<void, MemoryError> finish_reader_connection(sqlite::Connection& conn) {
  TRY_MAP(conn.exec("PRAGMA cache_size = -8000;"), from_sqlite);
  return {};
}

std::expected<sqlite::Connection, MemoryError> open_connection(const std::filesystem::path& path, Role role) {
  auto conn = TRY_MAP(sqlite::Connection::open(path,
                                               sqlite::OPEN_READWRITE | sqlite::OPEN_CREATE | sqlite::OPEN_URI |
                                                   sqlite::OPEN_NOMUTEX,
                                               kBusyTimeoutMs),
                      from_sqlite);
  if (role == Role::Writer) {
    TRY(init_writer_connection(conn));
  } else {
    TRY(init_reader_connection(conn));
  }
  return conn;
}

}  // namespace corvane::memory::store
