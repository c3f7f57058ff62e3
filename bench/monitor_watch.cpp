// A command watch of the Monitor: `seq 1 1000000` run contained under bash, its standard output read in
// 16 KiB reads, every chunk written to the capture file, cut into lines and queued as events (all but the
// newest 2,000 evicted and counted), then reaped and its closing notice delivered (our figure), beside a
// bare read-and-count-newlines loop on the same kind of pipe from the same command (the anchor), and
// `seq 1 1000000 | wc -l` for scale. Target: the watch within 3x the anchor's time.
#include <benchmark/benchmark.h>

#include <asio/io_context.hpp>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "base/async/runtime.h"
#include "events/offload_staging.h"
#include "bench_shell.h"
#include "tools/bash.h"
#include "tools/monitor_registry.h"
#include "tools/monitor_watch.h"
#include "tools/shell_discovery.h"

namespace {

namespace tools = corvane::tools;
using corvane::ManualClock;

constexpr std::int64_t kLines = 1000000;
const char* const kCommand = "seq 1 1000000";

class CountingSink final : public tools::SelfPromptSink {
 public:
  std::size_t deliveries = 0;
  tools::SelfPromptResult deliver(std::string_view, corvane::events::WakeReason, std::string) override {
    ++deliveries;
    return {};
  }
};

// One watch to its end. The clock never moves, so the only tick is the first: every line goes through the
// splitter into the feed, as when a source runs far ahead of delivery.
bool run_watch(const std::filesystem::path& staging) {
  asio::io_context io;
  auto clock = std::make_shared<ManualClock>();
  auto registry = std::make_shared<tools::MonitorRegistry>(io.get_executor(), clock);
  auto sink = std::make_shared<CountingSink>();
  registry->wire_sink(sink);
  auto child = tools::spawn_bash_child(kCommand, "/tmp");
  if (!child) return false;
  auto reg = registry->register_monitor("bench", "seq", std::nullopt);
  auto capture = corvane::events::offload::create_staging_file(staging);
  if (!reg || !capture) return false;
  const std::filesystem::path capture_path = capture->path();
  tools::monitor::CommandWatch watch{tools::MonitorFeed(reg->id, corvane::CompactString("bench"), "seq", capture_path),
                                     std::move(*child),
                                     corvane::Fd(),
                                     corvane::Fd(),
                                     std::nullopt,
                                     registry,
                                     reg->stop,
                                     reg->finished,
                                     tools::monitor::CaptureWriter(corvane::Fd(capture->release()))};
  watch.stdout_pipe = watch.child->take_stdout();
  watch.stderr_pipe = watch.child->take_stderr();
  corvane::async::TaskFn task = [watch = std::move(watch)]() mutable {
    return tools::monitor::run_command_watch(std::move(watch));
  };
  corvane::async::spawn(io.get_executor(), "bench_watch", std::move(task));
  auto finished = reg->finished;
  while (!finished.is_cancelled()) {
    io.restart();
    if (io.run_one() == 0) return false;
  }
  std::error_code ignored;
  std::filesystem::remove(capture_path, ignored);
  return sink->deliveries == 1;
}

// The same command's standard output read in 16 KiB reads, its line feeds counted.
bool run_bare() {
  auto child = tools::spawn_bash_child(kCommand, "/tmp");
  if (!child) return false;
  corvane::Fd out = (*child)->take_stdout();
  char buf[16384];
  std::int64_t lines = 0;
  for (;;) {
    const ssize_t n = ::read(out.get(), buf, sizeof buf);
    if (n <= 0) break;
    for (const char* p = buf; (p = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(n) - (p - buf)))); ++p)
      ++lines;
  }
  (void)(*child)->wait();
  return lines == kLines;
}

using corvane::bench_shell::spawn_bash;

void BM_monitor_watch_1m_lines(benchmark::State& state) {
  const std::filesystem::path staging = std::filesystem::temp_directory_path() / "corvane-bench-monitor";
  for (auto _ : state)
    if (!run_watch(staging)) state.SkipWithError("watch failed");
  std::error_code ignored;
  std::filesystem::remove_all(staging, ignored);
  state.counters["events/s"] = benchmark::Counter(static_cast<double>(state.iterations() * kLines),
                                                  benchmark::Counter::kIsRate);
}

void BM_bare_read_count_1m_lines_anchor(benchmark::State& state) {
  for (auto _ : state)
    if (!run_bare()) state.SkipWithError("read failed");
  state.counters["lines/s"] = benchmark::Counter(static_cast<double>(state.iterations() * kLines),
                                                 benchmark::Counter::kIsRate);
}

void BM_seq_to_wc_l_1m_lines(benchmark::State& state) {
  for (auto _ : state)
    if (!spawn_bash(std::string(kCommand) + " | wc -l >/dev/null")) state.SkipWithError("spawn failed");
  state.counters["lines/s"] = benchmark::Counter(static_cast<double>(state.iterations() * kLines),
                                                 benchmark::Counter::kIsRate);
}

}  // namespace

BENCHMARK(BM_monitor_watch_1m_lines)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_bare_read_count_1m_lines_anchor)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_seq_to_wc_l_1m_lines)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

BENCHMARK_MAIN();
