// The embedding backfill, beside an anchor from the same run.
//
// One pass of 64 entries without vectors through sweeper::backfill_pass (candidates read on the blocking
// pool, the contents embedded through the router seam by an embedder that answers at once, quantized,
// then one apply transaction on the blocking pool) beside the same 64 vec_index inserts and entry
// updates in one bare sqlite3_* transaction on the writer connection, the vectors bound as int8 blobs.
// Both run on one 10,000-entry memory.db; the rows are reset outside the timed sections, and the two
// are timed in turns within each iteration, alternating which goes first. Target: at most 1.5x the anchor.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "memory/backfill.h"
#include "memory/memory_store.h"
#include "memory/router_calls.h"
#include "memory/transaction.h"
#include "memory/vector_extension.h"
#include "router/quantize_error.h"

namespace {

namespace fs = std::filesystem;
using corvane::memory::MemoryStore;

constexpr int kEntries = 10'000;
constexpr int kPass = 64;

fs::path bench_dir() {
  static fs::path dir = [] {
    auto d = fs::temp_directory_path() / ("corvane-bench-backfill-" + std::to_string(::getpid()));
    fs::create_directories(d);
    return d;
  }();
  return dir;
}

std::vector<float> vector_for(std::size_t i) {
  std::vector<float> v(1024);
  std::uint32_t x = 12345u + static_cast<std::uint32_t>(i);
  for (auto& f : v) {
    x = x * 1664525u + 1013904223u;
    f = static_cast<float>(static_cast<std::int8_t>(x >> 24)) / 128.0f;
  }
  return v;
}

// Answers at once with vectors made up front: the pass's own work is all that is timed.
class ZeroLatencyCalls final : public corvane::memory::RouterCalls {
 public:
  ZeroLatencyCalls() {
    for (int i = 0; i < kPass; ++i) vectors_.push_back(vector_for(static_cast<std::size_t>(i)));
  }
  asio::awaitable<std::expected<corvane::router::embed::EmbedOutcome, corvane::router::RouterError>> embed(
      std::vector<std::string> inputs, std::string, std::optional<corvane::Uuid>) const override {
    corvane::router::embed::EmbedOutcome out;
    out.vectors.assign(vectors_.begin(), vectors_.begin() + static_cast<std::ptrdiff_t>(inputs.size()));
    out.call_id = "0190a5a4-7b6c-7d8e-9f00-112233445566";
    co_return out;
  }
  asio::awaitable<std::expected<void, corvane::router::writer::EmbedBatchError>> embed_batch(
      std::vector<std::size_t> positions, std::span<const std::string> texts,
      std::span<std::optional<std::vector<std::int8_t>>> vectors, std::span<std::string> call_ids, std::string label,
      std::optional<corvane::Uuid> project) const override {
    std::vector<std::string> inputs;
    for (auto p : positions) inputs.push_back(texts[p]);
    auto call = embed(std::move(inputs), std::move(label), project);
    auto out = co_await std::move(call);
    for (std::size_t i = 0; i < positions.size(); ++i) {
      vectors[positions[i]] = corvane::router::embedding::quantize_int8(out->vectors[i]).value();
      call_ids[positions[i]] = out->call_id;
    }
    co_return std::expected<void, corvane::router::writer::EmbedBatchError>{};
  }
  asio::awaitable<std::expected<corvane::router::rerank::RerankOutcome, corvane::router::RouterError>> rerank(
      corvane::router::rerank::RerankRequest, std::string, std::optional<corvane::Uuid>) const override {
    co_return corvane::router::rerank::RerankOutcome{};
  }
  std::shared_ptr<corvane::Clock> clock() const override { return corvane::Clock::system(); }

 private:
  std::vector<std::vector<float>> vectors_;
};

MemoryStore::Ptr& store() {
  static MemoryStore::Ptr s = [] {
    auto opened = MemoryStore::open(bench_dir() / "memory.db");
    if (!opened) std::abort();
    auto w = (*opened)->lock_writer();
    auto& c = w.connection();
    auto tx = corvane::memory::Transaction::begin(c);
    auto ins = c.prepare(
        "INSERT INTO entries(tier, scope, kind, content, session_id, actor_role, created_at, event_ts, "
        "embedding_present) VALUES ('short', 'project:bench', 'text', ?1, 'session', 'worker', ?2, ?2, ?3)");
    for (int i = 0; i < kEntries; ++i) {
      const std::string text = "entry " + std::to_string(i) + " remembers a detail of the bench project";
      (void)ins->bind_text(1, text);
      (void)ins->bind_int64(2, i);
      (void)ins->bind_int64(3, i < kPass ? 0 : 1);  // the first 64 are the pass's candidates
      if (!ins->run_no_rows()) std::abort();
      ins->reset();
    }
    if (!tx->commit()) std::abort();
    return *opened;
  }();
  return s;
}

void reset_candidates(MemoryStore& s) {
  auto w = s.lock_writer();
  w.connection().exec("BEGIN; DELETE FROM vec_index; UPDATE entries SET embedding_present = 0, embed_call_id = NULL "
                      "WHERE id <= 64; COMMIT;");
}

// The bare transaction: 64 inserts of int8 blobs and 64 updates, prepared once each.
void bare_pass(MemoryStore& s, const std::vector<std::vector<std::int8_t>>& vs) {
  auto w = s.lock_writer();
  sqlite3* db = w.connection().raw();
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  sqlite3_stmt* ins = nullptr;
  sqlite3_stmt* upd = nullptr;
  sqlite3_prepare_v2(db,
                     "INSERT INTO vec_index(rowid, embedding, scope, tier, session_id, event_ts)\n"
                     "VALUES (?1, vec_int8(?2), ?3, ?4, ?5, ?6)",
                     -1, &ins, nullptr);
  sqlite3_prepare_v2(db, "UPDATE entries SET embedding_present = 1, embed_call_id = ?1 WHERE id = ?2", -1, &upd,
                     nullptr);
  for (int i = 0; i < kPass; ++i) {
    sqlite3_bind_int64(ins, 1, i + 1);
    sqlite3_bind_blob(ins, 2, vs[static_cast<std::size_t>(i)].data(), 1024, SQLITE_TRANSIENT);
    sqlite3_bind_text(ins, 3, "project:bench", -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(ins, 4, "short", -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(ins, 5, "session", -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(ins, 6, i);
    if (sqlite3_step(ins) != SQLITE_DONE) std::abort();
    sqlite3_reset(ins);
    sqlite3_bind_text(upd, 1, "0190a5a4-7b6c-7d8e-9f00-112233445566", -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(upd, 2, i + 1);
    if (sqlite3_step(upd) != SQLITE_DONE) std::abort();
    sqlite3_reset(upd);
  }
  sqlite3_finalize(ins);
  sqlite3_finalize(upd);
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
}

std::int64_t our_pass(asio::io_context& io, const MemoryStore::Ptr& s,
                      const std::shared_ptr<const corvane::memory::RouterCalls>& calls) {
  std::int64_t embedded = -1;
  bool done = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto op = corvane::memory::sweeper::backfill_pass(s, calls);
        auto r = co_await std::move(op);
        embedded = r ? *r : -1;
        done = true;
      },
      [](std::exception_ptr e) {
        if (e) std::abort();
      });
  // Sleeps while the store work runs on the blocking pool: a spinning loop would take a core from it.
  auto guard = asio::make_work_guard(io);
  io.restart();
  while (!done) io.run_one();
  return embedded;
}

double g_ours = 0, g_anchor = 0;

void BM_backfill_pass_beside_bare_transaction(benchmark::State& state) {
  auto& s = store();
  auto calls = std::make_shared<ZeroLatencyCalls>();
  std::vector<std::vector<std::int8_t>> vs;
  for (int i = 0; i < kPass; ++i)
    vs.push_back(corvane::router::embedding::quantize_int8(vector_for(static_cast<std::size_t>(i))).value());
  asio::io_context io;
  double ours = 0, anchor = 0;
  bool anchor_first = true;
  for (auto _ : state) {
    // Alternating which goes first keeps checkpoints and cache warmth from favouring either side.
    for (int side = 0; side < 2; ++side) {
      reset_candidates(*s);
      const bool anchor_turn = (side == 0) == anchor_first;
      const auto t0 = std::chrono::steady_clock::now();
      if (anchor_turn) {
        bare_pass(*s, vs);
      } else if (our_pass(io, s, calls) != kPass) {
        state.SkipWithError("pass did not embed 64");
      }
      const auto t1 = std::chrono::steady_clock::now();
      (anchor_turn ? anchor : ours) += std::chrono::duration<double, std::micro>(t1 - t0).count();
    }
    anchor_first = !anchor_first;
  }
  const auto n = static_cast<double>(state.iterations());
  g_ours = ours / n;
  g_anchor = anchor / n;
  state.counters["pass_us"] = g_ours;
  state.counters["bare_us"] = g_anchor;
  state.counters["ratio"] = g_anchor > 0 ? g_ours / g_anchor : 0;
}

BENCHMARK(BM_backfill_pass_beside_bare_transaction)->Unit(benchmark::kMillisecond)->Iterations(200);

class SideBySide : public benchmark::ConsoleReporter {
 public:
  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("%-50s %10.1f us   beside   %-22s %10.1f us   (ratio %.2f, target <= 1.5)\n",
                "backfill pass, 64 rows, zero-latency embedder", g_ours, "bare 64 inserts+updates", g_anchor,
                g_anchor > 0 ? g_ours / g_anchor : 0.0);
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (!corvane::memory::store::register_vector_extension()) return 1;
  store();
  SideBySide reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  store().reset();
  std::error_code ec;
  fs::remove_all(bench_dir(), ec);
  return 0;
}
