// A background job's pump: `head -c 1G /dev/zero` run as a job, its stdout read in 16 KiB reads into the
// job's 1 MiB ring (everything but the newest mebibyte dropped and counted), beside the anchor
// `head -c 1G /dev/zero | cat >/dev/null` measured in the same run. The pump should keep at least half the
// anchor's throughput (its time at most 2x).
#include <benchmark/benchmark.h>

#include <asio/io_context.hpp>
#include <spawn.h>
#include <sys/wait.h>

#include <memory>
#include <string>

#include "bench_shell.h"
#include "tools/background.h"
#include "tools/bash.h"
#include "tools/shell_discovery.h"

namespace {

namespace tools = corvane::tools;

constexpr std::int64_t kGiB = 1 << 30;
const char* const kCommand = "head -c 1G /dev/zero";

// One job to its end: the watcher has let go of the child and every byte has passed through the ring.
bool run_job() {
  asio::io_context io;
  auto jobs = std::make_shared<tools::BackgroundJobs>();
  auto child = tools::spawn_bash_child(kCommand, "/tmp");
  if (!child) return false;
  auto id = tools::background::spawn_job(io.get_executor(), *jobs, kCommand, std::move(*child), std::nullopt);
  if (!id) return false;
  auto done = tools::background::watcher_done(*jobs, *id);
  while (!done->is_cancelled()) {
    io.restart();
    if (io.run_one() == 0) return false;
  }
  auto snap = tools::background::read_new_output(*jobs, *id);
  return snap && snap->stdout_bytes.size() == tools::kJobOutputLimit &&
         snap->stdout_dropped == static_cast<std::uint64_t>(kGiB) - tools::kJobOutputLimit;
}

using corvane::bench_shell::spawn_bash;

void BM_background_job_pump_1g(benchmark::State& state) {
  for (auto _ : state)
    if (!run_job()) state.SkipWithError("job failed");
  state.SetBytesProcessed(state.iterations() * kGiB);
}

void BM_pipe_to_cat_1g_anchor(benchmark::State& state) {
  for (auto _ : state)
    if (!spawn_bash(std::string(kCommand) + " | cat >/dev/null")) state.SkipWithError("spawn failed");
  state.SetBytesProcessed(state.iterations() * kGiB);
}

}  // namespace

BENCHMARK(BM_background_job_pump_1g)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_pipe_to_cat_1g_anchor)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

BENCHMARK_MAIN();
