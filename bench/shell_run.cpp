// The foreground shell run, beside anchors measured in the same run:
//  - calls of the Bash tool running `true`, one after another, beside posix_spawn + waitpid of
//    `bash -c true` (the launcher, the capture and the async hops should cost at most 1.5x);
//  - capturing `head -c 1G /dev/zero` (spilled whole to a staging file) beside the same command
//    redirected to a file by bash itself (at most 1.5x).
#include <benchmark/benchmark.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <nlohmann/json.hpp>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

#include "bench_shell.h"
#include "tools/bash.h"
#include "tools/shell_discovery.h"

namespace {

namespace fs = std::filesystem;
namespace core = corvane::core;
namespace tools = corvane::tools;

struct Scratch {
  fs::path dir;
  Scratch() {
    char tmpl[] = "/tmp/brisklode-bench-shell-XXXXXX";
    dir = ::mkdtemp(tmpl);
  }
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

const Scratch& scratch() {
  static const Scratch s;
  return s;
}

// One Bash call to its end; the result's spill file (if any) is removed.
bool bash_call(const tools::Bash& tool, const core::ToolContext& ctx, const std::string& command) {
  static asio::io_context io;
  io.restart();
  std::optional<core::ToolResult> out;
  nlohmann::json args{{"command", command}};
  auto body = [&]() -> asio::awaitable<void> {
    auto call = tool.call(std::move(args), ctx, corvane::async::CancellationToken());
    core::ToolResult r = co_await std::move(call);
    out.emplace(std::move(r));
  };
  asio::co_spawn(io, std::move(body), [](std::exception_ptr) {});
  io.run();
  if (!out || !*out || (*out)->is_failure()) return false;
  if (auto* file = std::get_if<core::ToolBody::Spilled>(&(*out)->body.value)) fs::remove(file->path);
  return true;
}

using corvane::bench_shell::spawn_bash;

core::ToolContext context() {
  core::ToolContext ctx;
  ctx.working_directory = scratch().dir;
  ctx.offload_staging = scratch().dir / "staging";
  return ctx;
}

void BM_bash_tool_true(benchmark::State& state) {
  const tools::Bash tool;
  const core::ToolContext ctx = context();
  for (auto _ : state)
    if (!bash_call(tool, ctx, "true")) state.SkipWithError("call failed");
  state.counters["calls/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_spawn_waitpid_bash_true_anchor(benchmark::State& state) {
  for (auto _ : state)
    if (!spawn_bash("true")) state.SkipWithError("spawn failed");
  state.counters["calls/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

constexpr std::int64_t kGiB = 1 << 30;

void BM_bash_tool_capture_1g(benchmark::State& state) {
  const tools::Bash tool;
  const core::ToolContext ctx = context();
  for (auto _ : state)
    if (!bash_call(tool, ctx, "head -c 1G /dev/zero")) state.SkipWithError("call failed");
  state.SetBytesProcessed(state.iterations() * kGiB);
}

void BM_redirect_to_file_1g_anchor(benchmark::State& state) {
  const std::string target = (scratch().dir / "redirected").string();
  for (auto _ : state) {
    if (!spawn_bash("head -c 1G /dev/zero > '" + target + "'")) state.SkipWithError("spawn failed");
    fs::remove(target);
  }
  state.SetBytesProcessed(state.iterations() * kGiB);
}

}  // namespace

BENCHMARK(BM_bash_tool_true)->Unit(benchmark::kMillisecond)->Iterations(300)->UseRealTime();
BENCHMARK(BM_spawn_waitpid_bash_true_anchor)->Unit(benchmark::kMillisecond)->Iterations(300)->UseRealTime();
BENCHMARK(BM_bash_tool_capture_1g)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_redirect_to_file_1g_anchor)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

BENCHMARK_MAIN();
