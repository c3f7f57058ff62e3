// Retrieve in pattern mode over a 100 MiB offloaded result, beside anchors measured in the same run:
//  - the verified load of the same blob alone (read plus BLAKE3 check), which every call pays; the whole
//    call (load, decode, scan of every line) is meant to stay within twice its time;
//  - `grep -c` over the same bytes as a file, for a feel of a plain line scan.
#include <benchmark/benchmark.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "events/offload.h"
#include "tools/retrieve.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
namespace core = corvane::core;
namespace offload = corvane::events::offload;

fs::path root() {
  static fs::path r = [] {
    auto p = fs::temp_directory_path() / ("corvane-bench-retrieve-" + std::to_string(::getpid()));
    fs::create_directories(p);
    return p;
  }();
  return r;
}

// 100 MiB of log-like lines of about 80 bytes; every 997th names the needle.
struct Blob {
  std::string bytes;
  std::string ref;
  fs::path file;
};

const Blob& blob() {
  static Blob b = [] {
    Blob out;
    const std::size_t size = std::size_t{100} << 20;
    out.bytes.reserve(size + 128);
    for (std::size_t n = 1; out.bytes.size() < size; ++n) {
      out.bytes += "2026-12-17T11:00:00Z worker-";
      out.bytes += std::to_string(n % 64);
      out.bytes += n % 997 == 0 ? " ERROR needle reached at step " : " info processed batch number ";
      out.bytes += std::to_string(n);
      out.bytes += " of the nightly run\n";
    }
    out.bytes.resize(size);
    auto ref = offload::store_bytes(root(), out.bytes);
    if (!ref) std::abort();
    out.ref = ref->offload_ref;
    out.file = root() / "plain.txt";
    std::ofstream(out.file, std::ios::binary) << out.bytes;
    return out;
  }();
  return b;
}

void BM_anchor_offload_load_100MiB(benchmark::State& state) {
  const Blob& b = blob();
  for (auto _ : state) {
    auto bytes = offload::load(root(), b.ref);
    if (!bytes) state.SkipWithError("load failed");
    benchmark::DoNotOptimize(bytes);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(b.bytes.size()));
}

void BM_anchor_grep_c_100MiB(benchmark::State& state) {
  const Blob& b = blob();
  const std::string command = "grep -c 'ERROR needle' '" + b.file.string() + "' > /dev/null";
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) state.SkipWithError("grep failed");
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(b.bytes.size()));
}

void BM_retrieve_pattern_100MiB(benchmark::State& state) {
  const Blob& b = blob();
  const corvane::tools::Retrieve tool;
  core::ToolContext ctx;
  ctx.offload_scope = root();
  const json args{{"offload_ref", b.ref}, {"pattern", "ERROR needle"}, {"max_matches", 100}};
  for (auto _ : state) {
    asio::io_context io;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          core::ToolResult r = co_await tool.call(args, ctx, corvane::async::CancellationToken());
          if (!r || r->is_failure()) state.SkipWithError("retrieve failed");
          benchmark::DoNotOptimize(r);
        },
        asio::detached);
    io.run();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(b.bytes.size()));
}

BENCHMARK(BM_anchor_offload_load_100MiB)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_retrieve_pattern_100MiB)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_anchor_grep_c_100MiB)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  fs::remove_all(root(), ec);
  return 0;
}
