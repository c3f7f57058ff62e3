// Opening memory.db: the whole MemoryStore::open of an existing 100,000-entry file (extension already
// registered; writer with its settings and the schema check, which only reads a current file, then the
// reader pool, then closing everything) beside the anchor measured in the same run: sqlite3_open_v2 of the
// same file plus one SELECT on it (which loads the schema), then sqlite3_close. Target: at most 3x the
// anchor. For the record, the same open followed by one read on every reader: each reader loads the
// schema and takes its cache size on its first read, which the open no longer pays for.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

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

void sqlite_open_select(const fs::path& path) {
  sqlite3* db = nullptr;
  sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX,
                  nullptr);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, "SELECT CAST(value AS TEXT) FROM meta WHERE key = 'schema_version'", -1, &st, nullptr);
  benchmark::DoNotOptimize(sqlite3_step(st));
  sqlite3_finalize(st);
  sqlite3_close(db);
}

bool read_every_reader(MemoryStore& store) {
  std::vector<corvane::memory::ReaderPool::Lease> leases;
  for (std::size_t i = 0; i < store.reader_count(); ++i) leases.push_back(store.readers().checkout());
  for (auto& lease : leases) {
    auto st = lease.connection().prepare("SELECT CAST(value AS TEXT) FROM meta WHERE key = 'schema_version'");
    if (!st || !st->step()) return false;
  }
  return true;
}

struct Figures {
  double anchor = 0, open = 0, open_read = 0;
};
Figures g_figures;

// Timed in turns within each iteration, so that a busy machine slows all three alike.
void BM_open(benchmark::State& state) {
  using clock = std::chrono::steady_clock;
  const auto& path = db_path();
  Figures total;
  for (auto _ : state) {
    const auto t0 = clock::now();
    sqlite_open_select(path);
    const auto t1 = clock::now();
    {
      auto store = MemoryStore::open(path);
      if (!store) {
        state.SkipWithError(store.error().message().c_str());
        break;
      }
    }
    const auto t2 = clock::now();
    {
      auto store = MemoryStore::open(path);
      if (!store || !read_every_reader(**store)) {
        state.SkipWithError("open or read failed");
        break;
      }
    }
    const auto t3 = clock::now();
    total.anchor += std::chrono::duration<double, std::micro>(t1 - t0).count();
    total.open += std::chrono::duration<double, std::micro>(t2 - t1).count();
    total.open_read += std::chrono::duration<double, std::micro>(t3 - t2).count();
  }
  const double n = static_cast<double>(state.iterations());
  g_figures = {total.anchor / n, total.open / n, total.open_read / n};
  state.counters["anchor_us"] = g_figures.anchor;
  state.counters["open_us"] = g_figures.open;
  state.counters["open_read_us"] = g_figures.open_read;
  state.counters["ratio"] = g_figures.open / g_figures.anchor;
  state.counters["readers"] =
      static_cast<double>(corvane::memory::reader_count_for(corvane::memory::available_processors()));
}
BENCHMARK(BM_open)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (!corvane::memory::store::register_vector_extension()) return 1;
  db_path();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  const Figures& f = g_figures;
  std::printf("\nopen of an existing %d-entry memory.db beside sqlite3_open_v2 + one SELECT (target <= 3x)\n", kEntries);
  std::printf("  %-36s ours %8.0f us | anchor %8.0f us | ratio %.2fx\n", "MemoryStore::open", f.open, f.anchor,
              f.open / f.anchor);
  std::printf("  %-36s ours %8.0f us | anchor %8.0f us | ratio %.2fx\n", "open, then one read on every reader",
              f.open_read, f.anchor, f.open_read / f.anchor);
  std::error_code ec;
  fs::remove_all(db_path().parent_path(), ec);
  return 0;
}
