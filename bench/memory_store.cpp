// Opening memory.db: the whole MemoryStore::open of an existing 100,000-entry file (extension already
// registered; writer with its settings and the schema check in one transaction, then the reader pool, then
// closing everything) beside the anchor measured in the same run: sqlite3_open_v2 of the same file plus
// one SELECT on it (which loads the schema), then sqlite3_close. Target: at most 3x the anchor.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "memory/memory_store.h"
#include "memory/reader_pool.h"
#include "memory/transaction.h"
#include "memory/vector_extension.h"

namespace {

namespace fs = std::filesystem;
using corvane::memory::MemoryStore;

constexpr int kEntries = 100'000;

const fs::path& db_path() {
  static fs::path p = [] {
    auto dir = fs::temp_directory_path() / ("corvane-bench-memory-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    auto path = dir / "memory.db";
    auto store = MemoryStore::open(path);
    if (!store) std::abort();
    auto w = (*store)->lock_writer();
    auto& c = w.connection();
    auto tx = corvane::memory::Transaction::begin(c);
    auto s = c.prepare(
        "INSERT INTO entries(tier, scope, kind, content, session_id, actor_role, created_at, event_ts) "
        "VALUES ('short', 'project:bench', 'text', ?1, 'session', 'worker', ?2, ?2)");
    for (int i = 0; i < kEntries; ++i) {
      const std::string text = "entry " + std::to_string(i) + " remembers a detail of the bench project";
      (void)s->bind_text(1, text);
      (void)s->bind_int64(2, i);
      if (!s->run_no_rows()) std::abort();
      s->reset();
    }
    if (!tx->commit()) std::abort();
    return path;
  }();
  return p;
}

void BM_sqlite_open_select_anchor(benchmark::State& state) {
  const auto& path = db_path();
  for (auto _ : state) {
    sqlite3* db = nullptr;
    sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX,
                    nullptr);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "SELECT CAST(value AS TEXT) FROM meta WHERE key = 'schema_version'", -1, &st, nullptr);
    benchmark::DoNotOptimize(sqlite3_step(st));
    sqlite3_finalize(st);
    sqlite3_close(db);
  }
}

void BM_memory_store_open(benchmark::State& state) {
  const auto& path = db_path();
  for (auto _ : state) {
    auto store = MemoryStore::open(path);
    if (!store) state.SkipWithError(store.error().message().c_str());
    benchmark::DoNotOptimize(store);
  }
  state.counters["readers"] =
      static_cast<double>(corvane::memory::reader_count_for(corvane::memory::available_processors()));
}

BENCHMARK(BM_sqlite_open_select_anchor)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_memory_store_open)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (!corvane::memory::store::register_vector_extension()) return 1;
  db_path();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  fs::remove_all(db_path().parent_path(), ec);
  return 0;
}
