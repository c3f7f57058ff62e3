// The read side of an event log on a 1,000,000-event log, each figure beside the same raw SQLite query
// stepped and its columns read, without decoding, in the same run (the `_raw` twin of each benchmark):
// read by kind for a 1% and a 10% kind, latest of a kind, one 32-seq window, and a subscription catching
// up from seq 1 (windows of 32 on the blocking pool) beside the same windows read raw.
// Commit-to-wake: p50/p99 from issuing an append to (a) the append's reply, (b) a bare receiver of the
// head-seq watch waking, (c) a waiting subscription yielding the decoded event.
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <asio/io_context.hpp>

#include <algorithm>
#include <cstring>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/async/runtime.h"
#include "base/async/watch.h"
#include "base/uuid.h"
#include "events/event_log.h"
#include "events/reader.h"
#include "events/schema.h"
#include "events/sqlite.h"
#include "events/subscription.h"

namespace {

namespace fs = std::filesystem;
using namespace corvane::events;
using SteadyClock = std::chrono::steady_clock;

constexpr std::int64_t kRows = 1'000'000;
const std::string kPayload = R"({"SessionTitleSet":{"session":"session-1","title":"a title of moderate length"}})";

fs::path root() {
  static fs::path r = [] {
    auto p = fs::temp_directory_path() / ("corvane-bench-reader-" + std::to_string(::getpid()));
    fs::create_directories(p);
    return p;
  }();
  return r;
}

// Every 100th row is "k.one" (1%), every 10th other row "k.ten" (about 10%), the rest "k.rest".
std::string_view kind_of(std::int64_t seq) {
  if (seq % 100 == 0) return "k.one";
  if (seq % 10 == 0) return "k.ten";
  return "k.rest";
}

const fs::path& big_log() {
  static fs::path db = [] {
    fs::path p = root() / "task-big" / "events.db";
    fs::create_directories(p.parent_path());
    auto conn = sqlite::Connection::open(p, sqlite::OPEN_READWRITE | sqlite::OPEN_CREATE, 5000).value();
    (void)conn.exec("PRAGMA journal_mode = WAL;");
    (void)schema::ensure_schema(conn);
    (void)conn.exec("BEGIN");
    auto ins = conn.prepare("INSERT INTO events (seq, kind, payload, idempotency_key, actor_id, created_at) "
                            "VALUES (?1, ?2, ?3, ?4, 'actor', ?5)")
                   .value();
    std::uint8_t key[16] = {};
    for (std::int64_t s = 1; s <= kRows; ++s) {
      std::memcpy(key, &s, sizeof s);
      (void)ins.bind_int64(1, s);
      (void)ins.bind_text(2, kind_of(s));
      (void)ins.bind_text(3, kPayload);
      (void)ins.bind_blob(4, std::span<const std::uint8_t>(key, 16));
      (void)ins.bind_int64(5, 1'700'000'000'000'000 + s);
      (void)ins.run_no_rows();
      ins.reset();
    }
    (void)conn.exec("COMMIT");
    return p;
  }();
  return db;
}

// The raw twin: the same SQL prepared, bound and stepped, every column read, nothing decoded.
std::int64_t raw_rows(sqlite::Connection& conn, std::string_view sql, std::string_view kind, std::int64_t a,
                      std::int64_t b) {
  auto s = conn.prepare(sql).value();
  int i = 0;
  if (!kind.empty()) (void)s.bind_text(++i, kind);
  if (a != 0 || b != 0) {
    (void)s.bind_int64(++i, a);
    if (b != 0) (void)s.bind_int64(++i, b);
  }
  std::int64_t n = 0;
  while (s.step().value() == sqlite::Step::Row) {
    benchmark::DoNotOptimize(s.column_int64(0));
    benchmark::DoNotOptimize(s.column_text(1));
    benchmark::DoNotOptimize(s.column_text(2));
    benchmark::DoNotOptimize(s.column_blob(3));
    benchmark::DoNotOptimize(s.column_int64(4));
    benchmark::DoNotOptimize(s.column_text(5));
    ++n;
  }
  return n;
}

constexpr std::string_view kKindSql =
    "SELECT seq, payload, actor_id, idempotency_key, created_at, kind FROM events\n"
    "             WHERE kind = ?1 AND seq BETWEEN ?2 AND ?3\n"
    "             ORDER BY seq ASC";
constexpr std::string_view kLatestSql =
    "SELECT seq, payload, actor_id, idempotency_key, created_at, kind FROM events\n"
    "             WHERE kind = ?1\n"
    "             ORDER BY seq DESC\n"
    "             LIMIT 1";
constexpr std::string_view kBetweenSql =
    "SELECT seq, payload, actor_id, idempotency_key, created_at, kind FROM events\n"
    "             WHERE seq BETWEEN ?1 AND ?2\n"
    "             ORDER BY seq ASC";

sqlite::Connection raw_conn() {
  return sqlite::Connection::open(big_log(), sqlite::OPEN_READONLY, 5000).value();
}

const char* kind_arg(std::int64_t a) { return a == 1 ? "k.one" : "k.ten"; }

void BM_read_kind(benchmark::State& state) {
  auto reader = EventReader::open(big_log()).value();
  std::int64_t rows = 0;
  for (auto _ : state) rows += static_cast<std::int64_t>(reader.read_kind_between(1, kRows, kind_arg(state.range(0)))->size());
  state.counters["rows_per_s"] = benchmark::Counter(static_cast<double>(rows), benchmark::Counter::kIsRate);
}
void BM_read_kind_raw(benchmark::State& state) {
  auto conn = raw_conn();
  std::int64_t rows = 0;
  for (auto _ : state) rows += raw_rows(conn, kKindSql, kind_arg(state.range(0)), 1, kRows);
  state.counters["rows_per_s"] = benchmark::Counter(static_cast<double>(rows), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_read_kind)->ArgName("pct")->Arg(1)->Arg(10)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_read_kind_raw)->ArgName("pct")->Arg(1)->Arg(10)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_latest_of_kind(benchmark::State& state) {
  auto reader = EventReader::open(big_log()).value();
  for (auto _ : state) benchmark::DoNotOptimize(reader.latest_of_kind("k.one"));
}
void BM_latest_of_kind_raw(benchmark::State& state) {
  auto conn = raw_conn();
  for (auto _ : state) benchmark::DoNotOptimize(raw_rows(conn, kLatestSql, "k.one", 0, 0));
}
BENCHMARK(BM_latest_of_kind)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_latest_of_kind_raw)->Unit(benchmark::kMicrosecond);

void BM_window32(benchmark::State& state) {
  auto reader = EventReader::open(big_log()).value();
  std::mt19937_64 rng(7);
  std::vector<RowOutcome> out;
  out.reserve(SUBSCRIBE_BATCH);
  for (auto _ : state) {
    std::int64_t from = 1 + static_cast<std::int64_t>(rng() % (kRows - 32));
    out.clear();
    (void)reader.read_between_outcomes(from, from + 31, out);
    benchmark::DoNotOptimize(out.data());
  }
}
void BM_window32_raw(benchmark::State& state) {
  auto conn = raw_conn();
  std::mt19937_64 rng(7);
  for (auto _ : state) {
    std::int64_t from = 1 + static_cast<std::int64_t>(rng() % (kRows - 32));
    benchmark::DoNotOptimize(raw_rows(conn, kBetweenSql, "", from, from + 31));
  }
}
BENCHMARK(BM_window32)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_window32_raw)->Unit(benchmark::kMicrosecond);

// CPU seconds used by every thread of the process so far: on a busy machine the wall clock of a catch-up
// (which reads on the blocking pool while the subscriber runs on another thread) says little on its own.
double process_cpu_s() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return secs(u.ru_utime) + secs(u.ru_stime);
}

// A subscription from seq 1 on the 1M-event log, the head already at its end: every event through next().
void BM_subscription_catch_up(benchmark::State& state) {
  (void)big_log();
  const double cpu0 = process_cpu_s();
  for (auto _ : state) {
    auto [tx, rx] = corvane::async::watch<std::int64_t>(kRows);
    asio::io_context io;
    auto sub = std::make_shared<EventSubscription>(big_log(), rx, 1, false);
    std::atomic<std::int64_t> seen{0};
    corvane::async::spawn(io.get_executor(), "bench-catch-up", [sub, &seen]() -> asio::awaitable<void> {
      while (seen.load() < kRows) {
        auto op = sub->next();
        auto next = co_await std::move(op);
        if (!next || !*next || !**next) break;
        seen = (**next)->seq;
      }
    });
    io.run();
    if (seen.load() != kRows) state.SkipWithError("subscription did not reach the head");
  }
  state.counters["all_threads_cpu_ms"] = (process_cpu_s() - cpu0) * 1e3 / static_cast<double>(state.iterations());
  state.counters["events_per_s"] = benchmark::Counter(static_cast<double>(kRows) * state.iterations(), benchmark::Counter::kIsRate);
}
void BM_subscription_catch_up_raw(benchmark::State& state) {
  auto conn = raw_conn();
  const double cpu0 = process_cpu_s();
  for (auto _ : state) {
    std::int64_t n = 0;
    for (std::int64_t from = 1; from <= kRows; from += 32) n += raw_rows(conn, kBetweenSql, "", from, std::min(kRows, from + 31));
    benchmark::DoNotOptimize(n);
  }
  state.counters["all_threads_cpu_ms"] = (process_cpu_s() - cpu0) * 1e3 / static_cast<double>(state.iterations());
  state.counters["events_per_s"] = benchmark::Counter(static_cast<double>(kRows) * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_subscription_catch_up)->Iterations(1)->Repetitions(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_subscription_catch_up_raw)->Iterations(1)->Repetitions(3)->UseRealTime()->Unit(benchmark::kMillisecond);

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

// Issue an append, then time its reply, a bare watch receiver's wake and a subscription's item.
void BM_commit_to_wake(benchmark::State& state) {
  constexpr int kSamples = 2000;
  for (auto _ : state) {
    auto id = corvane::ids::new_uuid_v7();
    fs::path db = EventScope::task_log_path(root(), id);
    fs::create_directories(db.parent_path());
    auto handle = EventLog::open(db, EventScope::task(id)).value().into_writer();
    corvane::async::Runtime rt({.worker_threads = 3});
    struct Sample {
      std::atomic<std::int64_t> issued{0}, reply{0}, watch{0}, item{0};
    };
    auto samples = std::make_shared<std::vector<Sample>>(kSamples + 1);
    auto now = [] { return SteadyClock::now().time_since_epoch().count(); };
    std::atomic<int> ready{0};
    corvane::async::spawn(rt.make_strand(), "bench-watch", [rx = handle.head_watch(), samples, now, &ready]() mutable -> asio::awaitable<void> {
      ++ready;
      for (;;) {
        auto op = rx.changed();
        auto v = co_await std::move(op);
        if (!v) break;
        if (v->value <= kSamples) (*samples)[v->value].watch = now();
      }
    });
    corvane::async::spawn(rt.make_strand(), "bench-sub", [sub = std::make_shared<EventSubscription>(handle.subscribe(1, false)), samples, now, &ready]() -> asio::awaitable<void> {
      ++ready;
      for (;;) {
        auto op = sub->next();
        auto v = co_await std::move(op);
        if (!v || !*v || !**v) break;
        auto seq = (**v)->seq;
        if (seq <= kSamples) (*samples)[seq].item = now();
        if (seq >= kSamples) break;
      }
    });
    while (ready.load() < 2) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::atomic<bool> done{false};
    corvane::async::spawn(rt.make_strand(), "bench-producer", [handle, samples, now, &done]() -> asio::awaitable<void> {
      for (int i = 1; i <= kSamples; ++i) {
        auto& s = (*samples)[i];
        s.issued = now();
        auto op = handle.append_raw(RawEvent{"session.title.set", kPayload}, "bench");
        auto r = co_await std::move(op);
        s.reply = now();
        // Let the subscriber catch up before the next commit, so each sample is a wake from waiting.
        while (s.item.load() == 0) {
          auto op2 = corvane::async::run_blocking([] { std::this_thread::sleep_for(std::chrono::microseconds(50)); });
          co_await std::move(op2);
        }
        (void)r;
      }
      done = true;
    });
    while (!done.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::vector<double> reply, watch, item;
    for (int i = 1; i <= kSamples; ++i) {
      const auto& s = (*samples)[i];
      reply.push_back((s.reply - s.issued) / 1e3);
      watch.push_back((s.watch - s.issued) / 1e3);
      item.push_back((s.item - s.issued) / 1e3);
    }
    state.counters["reply_p50_us"] = percentile(reply, 0.5);
    state.counters["reply_p99_us"] = percentile(reply, 0.99);
    state.counters["watch_p50_us"] = percentile(watch, 0.5);
    state.counters["watch_p99_us"] = percentile(watch, 0.99);
    state.counters["sub_p50_us"] = percentile(item, 0.5);
    state.counters["sub_p99_us"] = percentile(item, 0.99);
    rt.shutdown();
  }
}
BENCHMARK(BM_commit_to_wake)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  big_log();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  fs::remove_all(root(), ec);
  return 0;
}
