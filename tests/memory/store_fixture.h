#pragma once
// Shared helpers of the memory store tests: real files in a temporary folder, raw connections for
// building and inspecting fixtures, and the file's digest for "nothing was written" checks.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "base/hash.h"
#include "events/sqlite.h"
#include "memory/memory_store.h"
#include "memory/vector_extension.h"
#include "testkit/temp_dir.h"

namespace memory_test {

namespace sqlite = corvane::events::sqlite;
using corvane::memory::MemoryStore;

inline void register_vec() { ASSERT_TRUE(corvane::memory::store::register_vector_extension().has_value()); }

// A plain connection (no store settings) for fixtures: WAL, so that the store's own settings change
// nothing in the file.
inline sqlite::Connection raw(const std::filesystem::path& p) {
  auto c = sqlite::Connection::open(p, sqlite::OPEN_READWRITE | sqlite::OPEN_CREATE, 5000);
  EXPECT_TRUE(c.has_value());
  EXPECT_TRUE(c->exec("PRAGMA journal_mode = WAL").has_value());
  return std::move(*c);
}

inline void exec_ok(sqlite::Connection& c, std::string_view sql) {
  auto r = c.exec(sql);
  ASSERT_TRUE(r.has_value()) << sql << ": " << r.error().message();
}

inline std::string file_digest(const std::filesystem::path& p) {
  std::error_code ec;
  if (!std::filesystem::exists(p, ec)) return "missing";
  return corvane::hash::to_hex(corvane::hash::blake3(corvane::testkit::read_file(p)));
}

// The single text value of a one-row query, or nullopt when it returns no row.
inline std::optional<std::string> query_text(sqlite::Connection& c, std::string_view sql) {
  auto s = c.prepare(sql);
  EXPECT_TRUE(s.has_value()) << sql << ": " << s.error().message();
  if (!s) return std::nullopt;
  auto step = s->step();
  EXPECT_TRUE(step.has_value()) << sql << ": " << step.error().message();
  if (!step || *step != sqlite::Step::Row) return std::nullopt;
  return std::string(s->column_text(0));
}

inline std::int64_t query_int(sqlite::Connection& c, std::string_view sql) {
  auto t = query_text(c, sql);
  return t ? std::stoll(*t) : -1;
}

// Opens a store at `p`, failing the test on error.
inline MemoryStore::Ptr open_store(const std::filesystem::path& p) {
  auto s = MemoryStore::open(p);
  EXPECT_TRUE(s.has_value()) << s.error().message();
  return s ? *s : nullptr;
}

}  // namespace memory_test
