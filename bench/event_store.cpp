// Appends through a log's writer thread beside raw SQLite measured in the same run: the same schema,
// the same pragmas, one transaction per row (BEGIN, INSERT ... RETURNING seq, COMMIT) from one thread.
// Ours twice: the typed append (the payload encoded on the writer thread) and the raw append of the same
// stored text, so all three write identical rows. Scenarios: one producer awaiting each reply and sixteen
// producers at once, on an empty log and on a log that already holds 1,000,000 rows. Figures: appends per
// second and p50/p99 latency of one append.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <latch>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/async/runtime.h"
#include "base/uuid.h"
#include "events/event_log.h"
#include "events/schema.h"
#include "events/sqlite.h"
#include "events/writer_worker.h"

namespace {

namespace fs = std::filesystem;
using namespace corvane::events;
using Clock = std::chrono::steady_clock;

constexpr int kAppends = 20'000;
constexpr std::int64_t kBigRows = 1'000'000;
constexpr int kRepetitions = 5;
// A typical tool result; its stored text is what the raw append and the anchor write.
const EventPayload& typed_payload() {
  static const EventPayload p{payload::ToolResultAppended{17, "fn main() {\n    println!(\"hello\");\n}\n", {}}};
  return p;
}
const std::string kKind(typed_payload().kind());
const std::string kPayload = typed_payload().to_json().value();

struct Figures {
  double per_sec = 0;
  double p50_us = 0;
  double p99_us = 0;
};
// Every repetition of every scenario; the summary shows medians (the machine may be shared).
std::map<std::string, std::vector<Figures>> g_results;

fs::path root() {
  static fs::path r = [] {
    auto p = fs::temp_directory_path() / ("corvane-bench-events-" + std::to_string(::getpid()));
    fs::create_directories(p);
    return p;
  }();
  return r;
}

// A fresh scope folder holding a stamped log, empty or copied from the 1M-row template.
fs::path fresh_log(bool big) {
  auto id = corvane::ids::new_uuid_v7();
  fs::path db = EventScope::task_log_path(root(), id);
  fs::create_directories(db.parent_path());
  if (big) {
    static fs::path tmpl = [] {
      fs::path t = root() / "template" / "task-template" / "events.db";
      fs::create_directories(t.parent_path());
      auto conn = writer_worker::open_writer_connection(t);
      if (!conn || !schema::ensure_schema(*conn)) std::abort();
      // Bulk load in one transaction: only the file's size matters to the appends measured later.
      if (!conn->exec("BEGIN")) std::abort();
      {
      auto ins = conn->prepare(
          "INSERT INTO events (kind, payload, idempotency_key, actor_id, created_at) VALUES (?1, ?2, ?3, ?4, ?5)");
      for (std::int64_t i = 0; i < kBigRows; ++i) {
        auto key = corvane::ids::new_uuid_v7().bytes;
        (void)ins->bind_text(1, i % 3 ? kKind : "turn.started");
        (void)ins->bind_text(2, kPayload);
        (void)ins->bind_blob(3, key);
        (void)ins->bind_text(4, "agent-bench");
        (void)ins->bind_int64(5, 1'700'000'000'000'000 + i);
        if (!ins->run_no_rows()) std::abort();
        ins->reset();
      }
      }
      if (!conn->exec("COMMIT")) std::abort();
      (void)conn->close();
      return t;
    }();
    fs::copy_file(tmpl, db);
  }
  return db;
}

double percentile(std::vector<double>& v, double q) {
  if (v.empty()) return 0;
  std::size_t k = static_cast<std::size_t>(q * static_cast<double>(v.size() - 1));
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k), v.end());
  return v[k];
}

Figures summarise(std::vector<double>& lat_us, double seconds) {
  Figures f;
  f.per_sec = static_cast<double>(lat_us.size()) / seconds;
  f.p50_us = percentile(lat_us, 0.50);
  f.p99_us = percentile(lat_us, 0.99);
  return f;
}

void report(benchmark::State& state, const std::string& key, const Figures& f) {
  state.counters["appends_per_s"] = f.per_sec;
  state.counters["p50_us"] = f.p50_us;
  state.counters["p99_us"] = f.p99_us;
  g_results[key].push_back(f);
}

// Ours: `producers` coroutines share kAppends appends, each awaiting its reply before the next.
void BM_writer(benchmark::State& state) {
  const bool big = state.range(0) != 0;
  const int producers = static_cast<int>(state.range(1));
  const bool typed = state.range(2) != 0;
  for (auto _ : state) {
    state.PauseTiming();
    fs::path db = fresh_log(big);
    auto id = EventScope::parse_task_dir_name(db.parent_path().filename().string());
    auto log = EventLog::open(db, EventScope::task(*id));
    if (!log) std::abort();
    WriterHandle h = std::move(*log).into_writer();
    std::vector<std::vector<double>> lat(producers);
    corvane::async::Runtime rt({.worker_threads = 1});
    std::latch done(producers);
    state.ResumeTiming();

    auto t0 = Clock::now();
    for (int p = 0; p < producers; ++p) {
      corvane::async::spawn(rt.make_strand(), "bench", [&, p]() -> asio::awaitable<void> {
        const int n = kAppends / producers;
        lat[p].reserve(n);
        for (int i = 0; i < n; ++i) {
          auto a = Clock::now();
          auto op = typed ? h.append(typed_payload(), "agent-bench")
                          : h.append_raw(RawEvent{kKind, kPayload}, "agent-bench");
          auto r = co_await std::move(op);
          if (!r) std::abort();
          lat[p].push_back(std::chrono::duration<double, std::micro>(Clock::now() - a).count());
        }
        done.count_down();
      });
    }
    done.wait();
    double secs = std::chrono::duration<double>(Clock::now() - t0).count();

    state.PauseTiming();
    std::vector<double> all;
    for (auto& v : lat) all.insert(all.end(), v.begin(), v.end());
    report(state, std::string(big ? "1M" : "empty") + "/" + std::to_string(producers) + (typed ? "/typed" : "/raw"),
           summarise(all, secs));
    rt.shutdown();
    { auto gone = std::move(h); }
    fs::remove_all(db.parent_path());
    state.ResumeTiming();
  }
}

// The anchor: the same work straight on SQLite from one thread.
void BM_raw_sqlite_anchor(benchmark::State& state) {
  const bool big = state.range(0) != 0;
  for (auto _ : state) {
    state.PauseTiming();
    fs::path db = fresh_log(big);
    auto conn = writer_worker::open_writer_connection(db);
    if (!conn || !schema::ensure_schema(*conn)) std::abort();
    std::vector<double> lat;
    lat.reserve(kAppends);
    state.ResumeTiming();

    auto t0 = Clock::now();
    for (int i = 0; i < kAppends; ++i) {
      auto a = Clock::now();
      auto key = corvane::ids::new_uuid_v7().bytes;
      {
        auto begin = conn->cached("BEGIN DEFERRED");
        if (!begin->run_no_rows()) std::abort();
      }
      {
        auto ins = conn->cached(
            "INSERT INTO events (kind, payload, idempotency_key, actor_id, created_at) VALUES (?1, ?2, ?3, ?4, ?5) "
            "RETURNING seq");
        (void)ins->bind_text(1, kKind);
        (void)ins->bind_text(2, kPayload);
        (void)ins->bind_blob(3, key);
        (void)ins->bind_text(4, "agent-bench");
        (void)ins->bind_int64(5, std::chrono::duration_cast<std::chrono::microseconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count());
        if (ins->step().value_or(sqlite::Step::Done) != sqlite::Step::Row) std::abort();
        benchmark::DoNotOptimize(ins->column_int64(0));
        (void)ins->step();
      }
      {
        auto commit = conn->cached("COMMIT");
        if (!commit->run_no_rows()) std::abort();
      }
      lat.push_back(std::chrono::duration<double, std::micro>(Clock::now() - a).count());
    }
    double secs = std::chrono::duration<double>(Clock::now() - t0).count();

    state.PauseTiming();
    report(state, std::string(big ? "1M" : "empty") + "/sqlite", summarise(lat, secs));
    (void)conn->close();
    fs::remove_all(db.parent_path());
    state.ResumeTiming();
  }
}

BENCHMARK(BM_raw_sqlite_anchor)->ArgNames({"big"})->Arg(0)->Arg(1)->Iterations(1)->Repetitions(kRepetitions)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_writer)
    ->ArgNames({"big", "producers", "typed"})
    ->ArgsProduct({{0, 1}, {1, 16}, {0, 1}})
    ->Iterations(1)
    ->Repetitions(kRepetitions)
    ->Unit(benchmark::kMillisecond);

Figures median(std::vector<Figures> runs) {
  Figures m;
  auto pick = [&](double Figures::*field) {
    std::vector<double> v;
    for (const auto& r : runs) v.push_back(r.*field);
    return percentile(v, 0.5);
  };
  m.per_sec = pick(&Figures::per_sec);
  m.p50_us = pick(&Figures::p50_us);
  m.p99_us = pick(&Figures::p99_us);
  return m;
}

void print_side_by_side() {
  std::printf("\nappends through the writer beside raw SQLite (same run, same schema and pragmas, identical rows,"
              " %d appends, median of %d interleaved repetitions)\n",
              kAppends, kRepetitions);
  std::printf("%-6s %-5s %-6s %10s %10s %7s %7s %8s %8s %8s %8s\n", "log", "prod", "append", "ours/s", "sqlite/s",
              "/sqlite", "/raw", "p50 us", "p99 us", "sql p50", "sql p99");
  for (const char* log : {"empty", "1M"}) {
    auto anchor_runs = g_results.find(std::string(log) + "/sqlite");
    if (anchor_runs == g_results.end()) continue;
    const Figures anchor = median(anchor_runs->second);
    for (int producers : {1, 16}) {
      const std::string key = std::string(log) + "/" + std::to_string(producers);
      auto raw_runs = g_results.find(key + "/raw");
      const double raw_per_sec = raw_runs == g_results.end() ? 0 : median(raw_runs->second).per_sec;
      for (const char* how : {"raw", "typed"}) {
        auto runs = g_results.find(key + "/" + how);
        if (runs == g_results.end()) continue;
        const Figures ours = median(runs->second);
        const double vs_sqlite = ours.per_sec / anchor.per_sec;
        const double vs_raw = raw_per_sec > 0 ? ours.per_sec / raw_per_sec : 0;
        std::string targets;
        if (producers == 1) targets += vs_sqlite >= 0.85 ? "  sqlite>=85%: met" : "  sqlite>=85%: MISSED";
        if (producers == 16) targets += vs_sqlite >= 0.95 ? "  sqlite>=95%: met" : "  sqlite>=95%: MISSED";
        if (std::string_view(how) == "typed") targets += vs_raw >= 0.9 ? "  raw>=90%: met" : "  raw>=90%: MISSED";
        std::printf("%-6s %-5d %-6s %10.0f %10.0f %6.0f%% %6.0f%% %8.1f %8.1f %8.1f %8.1f%s\n", log, producers, how,
                    ours.per_sec, anchor.per_sec, vs_sqlite * 100, vs_raw * 100, ours.p50_us, ours.p99_us,
                    anchor.p50_us, anchor.p99_us, targets.c_str());
      }
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Interleave the repetitions so that a busy spell on the machine hits ours and the anchor alike.
  std::vector<char*> args(argv, argv + argc);
  std::string interleave = "--benchmark_enable_random_interleaving=true";
  args.push_back(interleave.data());
  argc = static_cast<int>(args.size());
  argv = args.data();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  print_side_by_side();
  std::error_code ec;
  fs::remove_all(root(), ec);
  return 0;
}
