// Memory store queries, each beside an anchor from the same run.
//
// Listing: one page of 50 active entries, newest first, over a 100,000-entry memory.db, through
// MemoryStore::list_entries_page (pooled reader, one-statement prepare, bound values, strict typed reads into
// owned rows) beside the same SELECT text prepared, bound and stepped bare with sqlite3_* on a reader
// connection of the same file, reading every column, the two timed in turns within each iteration.
// Target: at most 1.5x the anchor.
//
// Vector rows: 10,000 vec_index inserts through vec_index::insert_row (the vector rendered as a text literal
// for vec_int8) beside the same vectors bound as int8 blobs to vec_int8, both inside one rolled-back
// transaction per iteration. Printed only: the stored text form is fixed.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "memory/listing.h"
#include "memory/memory_store.h"
#include "memory/transaction.h"
#include "memory/vec_index.h"
#include "memory/vector_extension.h"

namespace {

namespace fs = std::filesystem;
using corvane::memory::MemoryStore;

constexpr int kEntries = 100'000;
constexpr int kVectors = 10'000;
constexpr const char* kListSql =
    "SELECT id, kind, tier, category, scope, active, event_ts, recall_count, content\n"
    "         FROM entries WHERE 1=1 AND active = ? ORDER BY event_ts DESC, id DESC LIMIT ? OFFSET ?";

fs::path bench_dir() {
  static fs::path dir = [] {
    auto d = fs::temp_directory_path() / ("corvane-bench-memq-" + std::to_string(::getpid()));
    fs::create_directories(d);
    return d;
  }();
  return dir;
}

MemoryStore& store() {
  static MemoryStore::Ptr s = [] {
    auto opened = MemoryStore::open(bench_dir() / "memory.db");
    if (!opened) std::abort();
    auto w = (*opened)->lock_writer();
    auto& c = w.connection();
    auto tx = corvane::memory::Transaction::begin(c);
    auto ins = c.prepare(
        "INSERT INTO entries(tier, scope, kind, content, session_id, actor_role, created_at, event_ts, active) "
        "VALUES ('short', ?3, 'text', ?1, 'session', 'worker', ?2, ?2, ?4)");
    for (int i = 0; i < kEntries; ++i) {
      const std::string text = "entry " + std::to_string(i) + " remembers a detail of the bench project";
      const std::string scope = i % 3 == 0 ? "user" : "project:bench";
      (void)ins->bind_text(1, text);
      (void)ins->bind_int64(2, i / 2);  // pairs of equal times: the id breaks the tie
      (void)ins->bind_text(3, scope);
      (void)ins->bind_int64(4, i % 10 == 0 ? 0 : 1);
      if (!ins->run_no_rows()) std::abort();
      ins->reset();
    }
    if (!tx->commit()) std::abort();
    return *opened;
  }();
  return *s;
}

// The bare SELECT of one page: prepared, bound, stepped, every column read; the rows it saw.
int bare_select_page(sqlite3* db) {
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, kListSql, -1, &st, nullptr);
  sqlite3_bind_int64(st, 1, 1);
  sqlite3_bind_int64(st, 2, 50);
  sqlite3_bind_int64(st, 3, 0);
  int rows = 0;
  while (sqlite3_step(st) == SQLITE_ROW) {
    for (int col = 0; col < 9; ++col) {
      if (col == 1 || col == 2 || col == 3 || col == 4 || col == 8) {
        benchmark::DoNotOptimize(sqlite3_column_text(st, col));
      } else {
        benchmark::DoNotOptimize(sqlite3_column_int64(st, col));
      }
    }
    ++rows;
  }
  sqlite3_finalize(st);
  return rows;
}

// Timed in turns within each iteration, so that a busy machine slows both alike; the figures go to the
// reporter's side-by-side lines.
std::map<std::string, double>& turn_figures() {
  static std::map<std::string, double> figures;
  return figures;
}

void BM_list_page_beside_bare_select(benchmark::State& state) {
  auto& s = store();
  sqlite3* db = nullptr;
  sqlite3_open_v2((bench_dir() / "memory.db").c_str(), &db,
                  SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr);
  sqlite3_exec(db, "PRAGMA query_only = ON; PRAGMA cache_size = -8000;", nullptr, nullptr, nullptr);
  corvane::memory::EntryListFilter filter;
  filter.active = true;
  double ours = 0, anchor = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    if (bare_select_page(db) != 50) state.SkipWithError("short page");
    const auto t1 = std::chrono::steady_clock::now();
    auto page = s.list_entries_page(filter, 50, 0);
    const auto t2 = std::chrono::steady_clock::now();
    if (!page || page->size() != 50) state.SkipWithError("short page");
    benchmark::DoNotOptimize(page);
    anchor += std::chrono::duration<double, std::nano>(t1 - t0).count();
    ours += std::chrono::duration<double, std::nano>(t2 - t1).count();
  }
  sqlite3_close(db);
  const auto n = static_cast<double>(state.iterations());
  turn_figures()["list_ours"] = ours / n;
  turn_figures()["list_anchor"] = anchor / n;
  state.counters["list_entries_page_ns"] = ours / n;
  state.counters["bare_select_ns"] = anchor / n;
  state.counters["ratio"] = anchor > 0 ? ours / anchor : 0;
}

std::vector<std::vector<std::int8_t>> vectors() {
  std::vector<std::vector<std::int8_t>> out(kVectors, std::vector<std::int8_t>(1024));
  std::uint32_t x = 12345;
  for (auto& v : out) {
    for (auto& b : v) {
      x = x * 1664525u + 1013904223u;
      b = static_cast<std::int8_t>(x >> 24);
    }
  }
  return out;
}

void BM_vec_index_insert_blob_anchor(benchmark::State& state) {
  auto& s = store();
  const auto vs = vectors();
  for (auto _ : state) {
    auto w = s.lock_writer();
    sqlite3* db = w.connection().raw();
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db,
                       "INSERT INTO vec_index(rowid, embedding, scope, tier, session_id, event_ts)\n"
                       "VALUES (?1, vec_int8(?2), ?3, ?4, ?5, ?6)",
                       -1, &st, nullptr);
    for (int i = 0; i < kVectors; ++i) {
      sqlite3_bind_int64(st, 1, 1'000'000 + i);
      sqlite3_bind_blob(st, 2, vs[i].data(), 1024, SQLITE_TRANSIENT);
      sqlite3_bind_text(st, 3, "project:bench", -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(st, 4, "long", -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(st, 5, "session", -1, SQLITE_TRANSIENT);
      sqlite3_bind_int64(st, 6, i);
      if (sqlite3_step(st) != SQLITE_DONE) state.SkipWithError(sqlite3_errmsg(db));
      sqlite3_reset(st);
    }
    sqlite3_finalize(st);
    sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
  }
  state.SetItemsProcessed(state.iterations() * kVectors);
}

void BM_vec_index_insert_text_literal(benchmark::State& state) {
  auto& s = store();
  const auto vs = vectors();
  for (auto _ : state) {
    auto w = s.lock_writer();
    auto tx = corvane::memory::Transaction::begin(w.connection());
    for (int i = 0; i < kVectors; ++i) {
      auto r = corvane::memory::vec_index::insert_row(w.connection(), 1'000'000 + i, vs[i], "project:bench", "long",
                                                      "session", i);
      if (!r) state.SkipWithError(r.error().message().c_str());
    }
    tx->rollback();
  }
  state.SetItemsProcessed(state.iterations() * kVectors);
}

BENCHMARK(BM_list_page_beside_bare_select)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_vec_index_insert_blob_anchor)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_vec_index_insert_text_literal)->Unit(benchmark::kMillisecond)->Iterations(3);

// Prints the usual table, then each figure beside its anchor.
class SideBySide : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      auto it = r.counters.find("items_per_second");
      if (it == r.counters.end() || r.error_occurred || r.run_type == Run::RT_Aggregate) continue;
      ns_per_item_[r.run_name.str()] = 1e9 / it->second.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    print("list_entries_page, 50 of 100,000 (target <= 1.5x)", turn_figures()["list_ours"], "bare SELECT",
          turn_figures()["list_anchor"]);
    line("vec_index insert, text literal (printed only)", "BM_vec_index_insert_text_literal/iterations:3",
         "int8 blob", "BM_vec_index_insert_blob_anchor/iterations:3");
  }

 private:
  void line(const char* ours, const std::string& ours_key, const char* anchor, const std::string& anchor_key) {
    print(ours, ns_per_item_[ours_key], anchor, ns_per_item_[anchor_key]);
  }
  static void print(const char* ours, double a, const char* anchor, double b) {
    std::printf("%-50s %10.0f ns   beside   %-12s %10.0f ns   (ratio %.2f)\n", ours, a, anchor, b, b > 0 ? a / b : 0.0);
  }
  std::map<std::string, double> ns_per_item_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (!corvane::memory::store::register_vector_extension()) return 1;
  store();
  SideBySide reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  std::error_code ec;
  fs::remove_all(bench_dir(), ec);
  return 0;
}
