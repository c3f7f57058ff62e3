// Start-up cost recovery over a 1,000,000-row task log, beside a bare SELECT of every row of the same
// file, stepped with its six columns read and nothing decoded, in the same run. Target: the scan takes
// at most three times the bare loop. Both figures are rows of the log per second. Two logs: /50, every
// call started, completed, Pending and resolved (half the rows are cost rows: the worst case, no reply
// reporting its cost); /20, one call in four looked up later (a fifth of the rows).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <utility>
#include <string>

#include "events/reader.h"
#include "events/schema.h"
#include "events/sqlite.h"
#include "router/cost_recovery.h"

namespace {

namespace fs = std::filesystem;
using namespace corvane;
using namespace corvane::events;

constexpr std::int64_t kRows = 1'000'000;

std::string call_id(std::int64_t call) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "0190a1b2-c3d4-7e5f-8a9b-%012lld", static_cast<long long>(call));
  return buf;
}

// The kind and payload of row `s` (from 0): calls come in groups of `group` calls, two rows each, the
// last call of a group also leaving its Pending and its resolution.
std::pair<std::string, std::string> row(std::int64_t s, std::int64_t group) {
  const std::int64_t per_group = 2 * group + 2;
  const std::int64_t g = s / per_group;
  const std::int64_t at = s % per_group;
  const std::int64_t call = g * group + (at < 2 * group ? at / 2 : group - 1);
  const std::string id = call_id(call);
  if (at == 2 * group) {
    return {"call.cost.resolution.pending", R"({"CostResolutionPending":{"call_id":")" + id +
                                                R"(","generation_id":"gen-1765912345-)" + std::to_string(call) +
                                                R"("}})"};
  }
  if (at == 2 * group + 1)
    return {"call.cost.resolved", R"({"CallCostResolved":{"call_id":")" + id + R"(","cost_usd_micros":1234}})"};
  if (at % 2 == 0)
    return {"llm.call.started",
            R"({"LlmCallStarted":{"call_id":")" + id +
                R"(","model":"anthropic/claude-sonnet-4","upstream":"anthropic","request_canonical_hash":"9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08"}})"};
  return {"llm.call.completed",
          R"({"LlmCallCompleted":{"call_id":")" + id +
              R"(","finish_reason":"stop","prompt_tokens":1200,"completion_tokens":300,"reasoning_tokens":0,"cached_tokens":0,"cache_write_tokens":0,"cost_usd_micros":null}})"};
}

fs::path root() {
  static fs::path r = fs::temp_directory_path() / ("corvane-bench-recovery-" + std::to_string(::getpid()));
  return r;
}

// percent 50: groups of one call; percent 20: groups of four.
const fs::path& big_log(std::int64_t percent) {
  static std::map<std::int64_t, fs::path> logs;
  auto& p = logs[percent];
  if (!p.empty()) return p;
  const std::int64_t group = percent == 50 ? 1 : 4;
  p = root() / std::to_string(percent) / "events.db";
  {
    fs::create_directories(p.parent_path());
    auto conn = sqlite::Connection::open(p, sqlite::OPEN_READWRITE | sqlite::OPEN_CREATE, 5000).value();
    (void)conn.exec("PRAGMA journal_mode = WAL;");
    (void)schema::ensure_schema(conn);
    (void)conn.exec("BEGIN");
    auto ins = conn.prepare("INSERT INTO events (seq, kind, payload, idempotency_key, actor_id, created_at) "
                            "VALUES (?1, ?2, ?3, ?4, 'session-0190a1b2', ?5)")
                   .value();
    std::uint8_t key[16] = {};
    for (std::int64_t s = 1; s <= kRows; ++s) {
      auto [kind, payload] = row(s - 1, group);
      std::memcpy(key, &s, sizeof s);
      (void)ins.bind_int64(1, s);
      (void)ins.bind_text(2, kind);
      (void)ins.bind_text(3, payload);
      (void)ins.bind_blob(4, std::span<const std::uint8_t>(key, 16));
      (void)ins.bind_int64(5, 1'700'000'000'000'000 + s);
      (void)ins.run_no_rows();
      ins.reset();
    }
    (void)conn.exec("COMMIT");
  }
  return p;
}

void BM_recovery_scan(benchmark::State& state) {
  auto reader = EventReader::open(big_log(state.range(0))).value();
  std::int64_t rows = 0;
  for (auto _ : state) {
    auto ledger = router::cost_recovery::scan(reader);
    if (!ledger) state.SkipWithError(ledger.error().message().c_str());
    auto open = router::cost_recovery::unresolved(std::move(*ledger), 1'800'000'000'000'000);
    if (!open.empty()) state.SkipWithError("the log should hold no open cost");
    rows += kRows;
  }
  state.counters["rows_per_s"] = benchmark::Counter(static_cast<double>(rows), benchmark::Counter::kIsRate);
}

void BM_recovery_scan_anchor_bare_select(benchmark::State& state) {
  auto conn = sqlite::Connection::open(big_log(state.range(0)), sqlite::OPEN_READONLY, 5000).value();
  std::int64_t rows = 0;
  for (auto _ : state) {
    auto s = conn.prepare("SELECT seq, payload, actor_id, idempotency_key, created_at, kind FROM events ORDER BY seq ASC")
                 .value();
    while (s.step().value() == sqlite::Step::Row) {
      benchmark::DoNotOptimize(s.column_int64(0));
      benchmark::DoNotOptimize(s.column_text(1));
      benchmark::DoNotOptimize(s.column_text(2));
      benchmark::DoNotOptimize(s.column_blob(3));
      benchmark::DoNotOptimize(s.column_int64(4));
      benchmark::DoNotOptimize(s.column_text(5));
      ++rows;
    }
  }
  state.counters["rows_per_s"] = benchmark::Counter(static_cast<double>(rows), benchmark::Counter::kIsRate);
}

BENCHMARK(BM_recovery_scan)->Arg(50)->Arg(20)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_recovery_scan_anchor_bare_select)->Arg(50)->Arg(20)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  big_log(50);
  big_log(20);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  fs::remove_all(root(), ec);
  return 0;
}
