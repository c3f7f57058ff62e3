// The candidate lists of a recall, each beside an anchor measured in the same run.
//
// Two memory.db files, 10,000 and 100,000 entries: 70 % short (spread over 20 sessions), 5 scopes, texts
// drawn from a fixed word list, vectors from the tests' fake embedder (trigram buckets, so related texts
// lie near each other). Every figure is the median of 25 timed runs after 3 warm-up runs; our query and
// its anchor are timed in turns within each run.
//
//   - the full-text list (fts_candidates) beside a plain
//     "SELECT rowid FROM fts WHERE fts MATCH ? ORDER BY bm25(fts) LIMIT 50"   target <= 1.5x
//   - each vector pass beside an unfiltered vec0 kNN with k = 50               target <= 2x
//     and a brute-force int8 cosine scan of the same vectors (printed only)
//   - the gather beside the sum of its three queries run one by one            target <= 1.1x
//   - the gather while a 64-row vector backfill commits beside idle            target <= 1.5x
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "side_by_side.h"
#include "memory/candidate_queries.h"
#include "memory/memory_store.h"
#include "memory/transaction.h"
#include "memory/vec_index.h"
#include "memory/vector_extension.h"
#include "router/quantize_error.h"
#include "testkit/fake_embedder.h"

namespace {

namespace fs = std::filesystem;
namespace candidates = corvane::memory::candidates;
using corvane::memory::CandidateFilter;
using corvane::memory::MemoryStore;
using namespace bench_side_by_side;

constexpr int kRuns = 25;
constexpr int kWarmup = 3;
constexpr int kBackfillRows = 64;
const char* const kScopes[] = {"user", "project:alpha", "project:beta", "role:worker", "role:reviewer"};
const char* const kWords[] = {
    "parser",   "cache",    "invalidation", "timeout",  "retry",    "socket",   "buffer",    "thread",
    "mutex",    "deadlock", "schema",       "migration", "index",   "query",    "planner",   "vector",
    "embedding", "token",   "budget",       "router",   "provider", "stream",   "delta",     "frame",
    "session",  "worker",   "leader",       "phase",    "artifact", "snapshot", "rewind",    "worktree",
    "commit",   "branch",   "merge",        "conflict", "lint",     "format",   "compile",   "linker",
    "header",   "module",   "package",      "release",  "version",  "upgrade",  "settings",  "secret",
    "keyring",  "login",    "account",      "billing",  "usage",    "limit",    "quota",     "alert",
    "notice",   "dialog",   "window",       "render",   "layout",   "widget",   "button",    "theme"};
constexpr int kWordCount = static_cast<int>(std::size(kWords));

fs::path bench_dir() {
  static fs::path dir = [] {
    auto d = fs::temp_directory_path() / ("corvane-bench-candidates-" + std::to_string(::getpid()));
    fs::create_directories(d);
    return d;
  }();
  return dir;
}

std::string text_of(std::uint32_t seed) {
  std::string out;
  std::uint32_t x = seed * 2654435761u + 1u;
  for (int w = 0; w < 10; ++w) {
    x = x * 1664525u + 1013904223u;
    if (!out.empty()) out += ' ';
    out += kWords[(x >> 16) % kWordCount];
  }
  return out;
}

std::vector<std::int8_t> int8_of(std::string_view text) {
  return corvane::router::embedding::quantize_int8(corvane::testkit::FakeEmbedder::vector_of(text)).value();
}

MemoryStore::Ptr build(const fs::path& file, int entries) {
  auto opened = MemoryStore::open(file);
  if (!opened) std::abort();
  auto w = (*opened)->lock_writer();
  auto& c = w.connection();
  auto tx = corvane::memory::Transaction::begin(c);
  auto ins = c.prepare(
      "INSERT INTO entries(tier, category, scope, kind, content, content_hash, session_id, actor_role, "
      "created_at, event_ts, active, embedding_present) "
      "VALUES (?1, ?2, ?3, 'text', ?4, randomblob(32), ?5, 'worker', ?6, ?6, 1, 1) RETURNING id");
  for (int i = 0; i < entries; ++i) {
    const bool is_short = i % 10 < 7;
    const std::string tier = is_short ? "short" : "long";
    const std::string scope = kScopes[i % 5];
    const std::string session = "session-" + std::to_string(i % 20);
    const std::string text = text_of(static_cast<std::uint32_t>(i));
    (void)ins->bind_text(1, tier);
    is_short ? (void)ins->bind_null(2) : (void)ins->bind_text(2, i % 50 == 3 ? "rule" : "fact");
    (void)ins->bind_text(3, scope);
    (void)ins->bind_text(4, text);
    (void)ins->bind_text(5, session);
    (void)ins->bind_int64(6, 1'000'000 + i);
    if (!ins->step()) std::abort();
    const auto id = ins->column_int64(0).value();
    ins->reset();
    if (!corvane::memory::vec_index::insert_row(c, id, int8_of(text), scope, tier, session, 1'000'000 + i))
      std::abort();
  }
  // Long entries linked in small rings, so the related list has work to do.
  if (!c.exec("INSERT INTO entry_relations(from_id, to_id, relation, created_at) "
              "SELECT id, id + 10, 'related_to', 1 FROM entries WHERE tier = 'long' AND id + 10 <= "
              "(SELECT max(id) FROM entries)"))
    std::abort();
  if (!tx->commit()) std::abort();
  return *opened;
}

template <class R>
void must(const R& r) {
  if (!r) {
    std::fprintf(stderr, "query failed: %s\n", r.error().message().c_str());
    std::abort();
  }
}

void plain_fts(sqlite3* db, const std::string& expression) {
  sqlite3_stmt* s = nullptr;
  sqlite3_prepare_v2(db, "SELECT rowid FROM fts WHERE fts MATCH ? ORDER BY bm25(fts) LIMIT 50", -1, &s, nullptr);
  sqlite3_bind_text(s, 1, expression.c_str(), -1, SQLITE_TRANSIENT);
  while (sqlite3_step(s) == SQLITE_ROW) benchmark::DoNotOptimize(sqlite3_column_int64(s, 0));
  sqlite3_finalize(s);
}

void plain_knn(sqlite3* db, const std::string& literal) {
  sqlite3_stmt* s = nullptr;
  sqlite3_prepare_v2(db, "SELECT rowid, distance FROM vec_index WHERE embedding MATCH vec_int8(?) AND k = 50", -1,
                     &s, nullptr);
  sqlite3_bind_text(s, 1, literal.c_str(), -1, SQLITE_TRANSIENT);
  while (sqlite3_step(s) == SQLITE_ROW) benchmark::DoNotOptimize(sqlite3_column_int64(s, 0));
  sqlite3_finalize(s);
}

// Cosine distance of every vector to the query, the nearest 50 kept.
void brute_force(const std::vector<std::vector<std::int8_t>>& all, const std::vector<std::int8_t>& q) {
  double qn = 0;
  for (auto v : q) qn += double(v) * v;
  std::vector<std::pair<double, std::size_t>> d(all.size());
  for (std::size_t i = 0; i < all.size(); ++i) {
    std::int32_t dot = 0, n = 0;
    const auto& v = all[i];
    for (std::size_t k = 0; k < v.size(); ++k) {
      dot += std::int32_t(v[k]) * q[k];
      n += std::int32_t(v[k]) * v[k];
    }
    d[i] = {1.0 - dot / std::sqrt(qn * n), i};
  }
  std::partial_sort(d.begin(), d.begin() + 50, d.end());
  benchmark::DoNotOptimize(d.front());
}

void run_size(int entries) {
  const auto file = bench_dir() / ("memory-" + std::to_string(entries) + ".db");
  std::printf("building %d entries...\n", entries);
  std::fflush(stdout);
  auto store = build(file, entries);

  const std::string query = "Why does the parser cache invalidation hit a timeout in the router stream?";
  const std::string query_like = text_of(12345);  // a text shaped like the entries
  const auto qv = int8_of(query_like);
  const std::string literal = corvane::memory::embedding::int8_vector_literal(qv);
  const std::string expression = candidates::match_expression(query).value();
  CandidateFilter filter;
  filter.scopes = {"user", "project:alpha", "role:worker"};
  filter.session_id = "session-3";
  CandidateFilter long_pass = filter;
  long_pass.tier = "long";
  long_pass.session_id.reset();
  CandidateFilter short_pass = filter;
  short_pass.tier = "short";

  std::vector<std::vector<std::int8_t>> all;
  all.reserve(static_cast<std::size_t>(entries));
  for (int i = 0; i < entries; ++i) all.push_back(int8_of(text_of(static_cast<std::uint32_t>(i))));

  // One reader connection serves every query of a run, as the gather runs on one.
  auto run_on = [&](auto fn) { return [&store, fn] { store->with_reader([&](auto& c) { fn(c); return 0; }); }; };
  auto fts = run_on([&](auto& c) { must(candidates::fts_candidates(c, filter, query)); });
  auto anchor_fts = run_on([&](auto& c) { plain_fts(c.raw(), expression); });
  auto vec_long = run_on([&](auto& c) { must(candidates::vector_candidates(c, long_pass, literal)); });
  auto vec_short = run_on([&](auto& c) { must(candidates::vector_candidates(c, short_pass, literal)); });
  auto anchor_knn = run_on([&](auto& c) { plain_knn(c.raw(), literal); });
  auto scan = [&] { brute_force(all, qv); };
  auto gather = run_on([&](auto& c) { must(candidates::gather_lists(c, filter, literal, query)); });
  auto parts = run_on([&](auto& c) {
    auto v = candidates::vector_candidates(c, filter, literal);
    must(v);
    must(candidates::fts_candidates(c, filter, query));
    const auto seeds = candidates::relation_seeds(*v, candidates::RELATION_SEEDS);
    must(candidates::related_expansion(c, seeds, filter.scopes, false, std::nullopt, std::nullopt, 50));
  });

  std::printf("%d entries (70 %% short, 5 scopes), medians of %d runs\n", entries, kRuns);
  auto m = medians({fts, anchor_fts}, kWarmup, kRuns);
  line("full-text list (3 scopes, a session)", m[0], "plain FTS5 MATCH, bm25, LIMIT 50", m[1], "target <= 1.5");
  m = medians({vec_long, anchor_knn, scan}, kWarmup, kRuns);
  line("vector pass (\"long\", 3 scopes)", m[0], "unfiltered vec0 kNN, k = 50", m[1], "target <= 2");
  std::printf("  %-44s %9.1f us\n", "brute-force int8 cosine scan, nearest 50", m[2]);
  m = medians({vec_short, anchor_knn}, kWarmup, kRuns);
  line("vector pass (\"short\", the session)", m[0], "unfiltered vec0 kNN, k = 50", m[1], "target <= 2");
  m = medians({gather, parts}, kWarmup, kRuns);
  line("gather (vector, full text, related)", m[0], "its three queries one by one", m[1], "target <= 1.1");

  // A writer thread commits 64-row vector backfills (vec_index inserts and entry updates, one transaction
  // each) back to back while the reader gathers.
  std::vector<std::vector<std::int8_t>> fill;
  for (int i = 0; i < kBackfillRows; ++i) fill.push_back(int8_of("backfill " + std::to_string(i)));
  std::vector<double> idle, busy;
  for (int i = 0; i < kWarmup; ++i) gather();
  for (int run = 0; run < kRuns; ++run) idle.push_back(micros_of(gather));
  std::atomic<bool> stop{false};
  std::atomic<int> commits{0};
  std::thread writer([&] {
    const std::int64_t base = 10'000'000;
    while (!stop.load()) {
      auto w = store->lock_writer();
      auto& c = w.connection();
      auto tx = corvane::memory::Transaction::begin(c);
      (void)c.exec("DELETE FROM vec_index WHERE rowid >= 10000000");
      for (int i = 0; i < kBackfillRows; ++i)
        (void)corvane::memory::vec_index::insert_row(c, base + i, fill[static_cast<std::size_t>(i)], "user", "long",
                                                     "session-0", 1);
      (void)c.exec("UPDATE entries SET embedding_present = 1 WHERE id <= 64");
      (void)tx->commit();
      ++commits;
    }
  });
  while (commits.load() == 0) std::this_thread::yield();
  for (int run = 0; run < kRuns; ++run) busy.push_back(micros_of(gather));
  stop = true;
  writer.join();
  line("gather while 64-row backfills commit", median(busy), "the same gather, idle", median(idle), "target <= 1.5");
  std::printf("  (%d backfill commits during the busy runs)\n\n", commits.load());
  store.reset();
  std::error_code ec;
  fs::remove(file, ec);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (!corvane::memory::store::register_vector_extension()) return 1;
  run_size(10'000);
  run_size(100'000);
  std::error_code ec;
  fs::remove_all(bench_dir(), ec);
  return 0;
}
