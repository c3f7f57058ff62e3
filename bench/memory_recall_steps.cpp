// The middle of a recall, each step beside an anchor measured in the same run (medians of 25 runs after
// 3 warm-up runs, the two sides timed in turns):
//
//   - scoring and sorting a pool of 50 candidates (the three weights, the final score, the stable sort
//     under the IEEE total order) beside std::stable_sort of 50 doubles              target <= 3x
//     (each side 1,000 times per timed run, in batches of 20 pools copied just before their batch)
//   - chunk completion of 15 hits in a 100,000-entry memory.db (10,000 prompts of 10 chunks) beside one
//     SELECT of the same rows by primary key                                            target <= 2x
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "side_by_side.h"
#include "memory/completion.h"
#include "memory/memory_store.h"
#include "memory/scoring.h"
#include "memory/transaction.h"
#include "memory/vector_extension.h"

namespace {

namespace fs = std::filesystem;
namespace tempr = corvane::memory::tempr;
using corvane::memory::CandidateRow;
using corvane::memory::MemoryStore;
using namespace bench_side_by_side;

constexpr int kRuns = 25;
constexpr int kWarmup = 3;
constexpr int kRepeat = 1000;
constexpr std::int64_t kNow = 1'700'000'000'000'000;
constexpr std::int64_t kDay = 86'400'000'000;
constexpr int kPrompts = 10'000;
constexpr int kChunks = 10;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "bench failed: %s\n", what);
  std::abort();
}

std::pair<double, double> side_by_side(const std::function<void()>& ours, const std::function<void()>& anchor) {
  const auto m = medians({ours, anchor}, kWarmup, kRuns);
  return {m[0], m[1]};
}

std::vector<CandidateRow> pool_of_50() {
  std::vector<CandidateRow> pool;
  std::uint32_t x = 7;
  for (int i = 0; i < 50; ++i) {
    x = x * 1664525u + 1013904223u;
    CandidateRow r;
    r.id = i + 1;
    r.tier = i % 3 == 0 ? "short" : "long";
    r.content = "entry";
    r.event_ts = kNow - static_cast<std::int64_t>(x % 700) * kDay;
    r.recall_count = static_cast<std::int64_t>(x % 9);
    if (i % 2 == 0) r.last_recalled_at = kNow - static_cast<std::int64_t>(x % 90) * kDay;
    if (i % 4 != 0) r.confidence = (x % 100) / 100.0;
    r.score = 1.0 / (61 + (x % 50));
    pool.push_back(std::move(r));
  }
  return pool;
}

void scoring() {
  const auto pool = pool_of_50();
  tempr::RelevanceMap relevances;
  for (int i = 1; i <= 50; i += 2) relevances[i] = static_cast<float>(i % 7) / 7.0f;
  std::vector<double> doubles;
  for (const auto& r : pool) doubles.push_back(r.score);

  // The pipeline hands its pool over, fresh from fusion: the copies are made before the clock starts, a
  // few at a time so that they are as warm in cache as the pipeline's pool.
  constexpr int kBatch = 20;
  std::vector<std::vector<CandidateRow>> pools;
  auto ours = [&] {
    for (auto& p : pools) {
      auto scored = tempr::score_pool(std::move(p), relevances, kNow);
      benchmark::DoNotOptimize(scored.data());
    }
  };
  auto anchor = [&] {
    for (int i = 0; i < kBatch; ++i) {
      std::vector<double> d = doubles;
      std::stable_sort(d.begin(), d.end(), std::greater<>());
      benchmark::DoNotOptimize(d.data());
    }
  };
  std::vector<double> a_runs, b_runs;
  for (int run = 0; run < kWarmup + kRuns; ++run) {
    double a = 0, b = 0;
    for (int batch = 0; batch < kRepeat / kBatch; ++batch) {
      pools.assign(kBatch, pool);
      a += micros_of(ours);
      b += micros_of(anchor);
    }
    if (run >= kWarmup) {
      a_runs.push_back(a);
      b_runs.push_back(b);
    }
  }
  const double a = median(a_runs), b = median(b_runs);
  // The arithmetic alone (three weights and the product per row, no rows moved), for the breakdown.
  auto factors = [&] {
    double sink = 0;
    for (int i = 0; i < kRepeat; ++i)
      for (const auto& r : pool) sink += tempr::final_score(r, std::nullopt, kNow);
    benchmark::DoNotOptimize(sink);
  };
  std::vector<double> f_runs;
  for (int run = 0; run < kWarmup + kRuns; ++run) {
    const double f = micros_of(factors);
    if (run >= kWarmup) f_runs.push_back(f);
  }
  std::printf("  %-48s %9.2f us   (of which: final scores of 50 rows, x1000, nothing moved)\n", "",
              median(f_runs));
  line("score and sort 50 candidates (x1000)", a, "stable_sort of 50 doubles (x1000)", b, "target <= 3");
}

fs::path bench_dir() {
  static fs::path dir = [] {
    auto d = fs::temp_directory_path() / ("corvane-bench-recall-steps-" + std::to_string(::getpid()));
    fs::create_directories(d);
    return d;
  }();
  return dir;
}

MemoryStore::Ptr build() {
  auto opened = MemoryStore::open(bench_dir() / "memory.db");
  if (!opened) fail(opened.error().message().c_str());
  auto w = (*opened)->lock_writer();
  auto& c = w.connection();
  auto tx = corvane::memory::Transaction::begin(c);
  auto ins = c.prepare(
      "INSERT INTO entries(tier, scope, kind, content, content_hash, session_id, actor_role, created_at, event_ts, "
      "chunk_ordinal) VALUES ('short', ?1, 'prompt', ?2, randomblob(32), ?3, 'worker', 1, 1, ?4) RETURNING id");
  auto rel = c.prepare("INSERT INTO entry_relations(from_id, to_id, relation, created_at) VALUES (?1, ?2, 'chunk_of', 1)");
  const char* const scopes[] = {"user", "project:alpha", "project:beta", "role:worker", "role:reviewer"};
  for (int p = 0; p < kPrompts; ++p) {
    std::int64_t root = 0;
    for (int k = 0; k < kChunks; ++k) {
      const std::string scope = scopes[p % 5];
      const std::string text = "prompt " + std::to_string(p) + " chunk " + std::to_string(k);
      const std::string session = "session-" + std::to_string(p % 20);
      (void)ins->bind_text(1, scope);
      (void)ins->bind_text(2, text);
      (void)ins->bind_text(3, session);
      (void)ins->bind_int64(4, k);
      if (auto st = ins->step(); !st) fail(st.error().message().c_str());
      const auto id = ins->column_int64(0).value();
      ins->reset();
      if (k == 0) {
        root = id;
        continue;
      }
      (void)rel->bind_int64(1, id);
      (void)rel->bind_int64(2, root);
      if (auto st = rel->run_no_rows(); !st) fail(st.error().message().c_str());
      rel->reset();
    }
  }
  if (!tx->commit()) fail("commit");
  return *opened;
}

void completion() {
  std::printf("building %d entries...\n", kPrompts * kChunks);
  std::fflush(stdout);
  auto store = build();
  // 15 hits: chunk 2 of prompts 0, 5, 10, ... of session 0 in scope "user" (ids follow the ordinals).
  std::vector<corvane::memory::RecallHit> hits;
  for (int i = 0; i < 15; ++i) {
    corvane::memory::RecallHit h;
    h.entry_id = static_cast<std::int64_t>(i) * 20 * kChunks + 3;
    hits.push_back(h);
  }
  const std::vector<std::string> scopes = {"user", "role:worker"};
  const std::optional<std::string> session = "session-0";

  std::vector<std::int64_t> found;
  store->with_reader([&](auto& c) {
    auto r = corvane::memory::completion::complete_chunks(c, hits, scopes, session, false);
    if (!r) fail(r.error().message().c_str());
    for (const auto& f : *r) found.push_back(f.row.id);
    return 0;
  });
  std::string in;
  for (auto id : found) in += (in.empty() ? "" : ",") + std::to_string(id);
  const std::string anchor_sql =
      "SELECT e.id, e.content, e.kind, e.tier, e.scope, e.event_ts, e.recall_count, e.prompt_source, "
      "e.last_recalled_at, e.confidence, e.actor_role, e.category FROM entries e WHERE e.id IN (" + in + ")";

  auto ours = [&] {
    store->with_reader([&](auto& c) {
      auto r = corvane::memory::completion::complete_chunks(c, hits, scopes, session, false);
      if (!r || r->size() != found.size()) fail("completion rows");
      return 0;
    });
  };
  auto anchor = [&] {
    store->with_reader([&](auto& c) {
      sqlite3_stmt* s = nullptr;
      sqlite3_prepare_v2(c.raw(), anchor_sql.c_str(), -1, &s, nullptr);
      int n = 0;
      while (sqlite3_step(s) == SQLITE_ROW) {
        for (int k = 0; k < 12; ++k) benchmark::DoNotOptimize(sqlite3_column_text(s, k));
        ++n;
      }
      sqlite3_finalize(s);
      if (n != static_cast<int>(found.size())) fail("anchor rows");
      return 0;
    });
  };
  const auto [a, b] = side_by_side(ours, anchor);
  std::printf("%d entries, 15 hits, %zu completion rows\n", kPrompts * kChunks, found.size());
  line("chunk completion (4 statements)", a, "one SELECT of the same rows by id", b, "target <= 2");
  store.reset();
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // The application runs on mimalloc, which keeps freed pages; glibc would hand the heap's top back to the
  // kernel after every batch and fault it in again, and that is not what is measured here.
  mallopt(M_TRIM_THRESHOLD, 256 << 20);
  mallopt(M_TOP_PAD, 16 << 20);
  if (!corvane::memory::store::register_vector_extension()) return 1;
  std::printf("medians of %d runs\n", kRuns);
  scoring();
  completion();
  std::error_code ec;
  fs::remove_all(bench_dir(), ec);
  return 0;
}
