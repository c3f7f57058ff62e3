// Read of a 100 MB text file: the whole pass a call makes (BLAKE3, UTF-8 check, line count, a window of
// 2000 lines rendered), beside anchors measured in the same run on the same file:
//  - `cat file >/dev/null` (reading the bytes; Read should stay within 3x of it);
//  - `b3sum file` plus `wc -l file` (the digest and the count done by two separate tools).
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "tools/read.h"

namespace {

namespace fs = std::filesystem;
namespace core = corvane::core;
namespace tools = corvane::tools;

constexpr std::size_t kFileBytes = 100u * 1000u * 1000u;

// One file for the whole run, removed at exit. Times are wall-clock: the anchors run in child processes.
struct BigFile {
  fs::path dir;
  fs::path file;
  BigFile() {
    char tmpl[] = "/tmp/brisklode-bench-read-XXXXXX";
    dir = ::mkdtemp(tmpl);
    file = dir / "big.txt";
    std::ofstream out(file, std::ios::binary);
    const std::string line = "let value_\u00E9 = compute(42, \"text with \u4E2D\u6587\"); // a line of ordinary code\n";
    std::string block;
    while (block.size() < (1u << 20)) block += line;
    for (std::size_t written = 0; written < kFileBytes; written += block.size()) out << block;
  }
  ~BigFile() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

const BigFile& big() {
  static const BigFile f;
  return f;
}

void run_shell(benchmark::State& state, const std::string& command) {
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) state.SkipWithError(("failed: " + command).c_str());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * fs::file_size(big().file)));
}

void BM_read_tool_100mb(benchmark::State& state) {
  core::ToolContext ctx;
  ctx.working_directory = big().dir;
  const nlohmann::json args{{"file_path", "big.txt"}};
  for (auto _ : state) {
    auto r = tools::read::execute(args, ctx, corvane::async::CancellationToken());
    if (!r || r->is_failure()) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * fs::file_size(big().file)));
}

void BM_cat_anchor(benchmark::State& state) { run_shell(state, "cat '" + big().file.native() + "' >/dev/null"); }

void BM_b3sum_and_wc_anchor(benchmark::State& state) {
  run_shell(state, "b3sum '" + big().file.native() + "' >/dev/null && wc -l '" + big().file.native() + "' >/dev/null");
}

BENCHMARK(BM_read_tool_100mb)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_cat_anchor)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_b3sum_and_wc_anchor)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace
BENCHMARK_MAIN();
