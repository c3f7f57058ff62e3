// Snapshot capture and restore on a 5,000-file tree, each printed beside plain git on the same tree and
// the same changes: "git status --porcelain" and "git add -A && git write-tree" in the project's own
// repository. Times are milliseconds per iteration (counters ours_ms, git_status_ms, git_add_write_tree_ms).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/process/process.h"
#include "snapshot/engine.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using corvane::snapshot::SnapshotEngine;

constexpr int kDirs = 50;
constexpr int kFilesPerDir = 100;  // 5,000 files

std::string file_name(int i) { return "d" + std::to_string(i % kDirs) + "/f" + std::to_string(i) + ".txt"; }

void write(const fs::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << bytes;
}

std::string body(int i, int generation) {
  std::string s;
  for (int line = 0; line < 8; ++line) {
    s += "file " + std::to_string(i) + " line " + std::to_string(line) + " generation " + std::to_string(generation) + "\n";
  }
  return s;
}

double run_ms(const fs::path& cwd, const std::string& script) {
  corvane::platform::ProcessSpec spec;
  spec.program = "/bin/sh";
  spec.args = {"-c", script};
  spec.cwd = cwd;
  const auto start = Clock::now();
  auto r = corvane::platform::run_process(spec);
  const auto end = Clock::now();
  if (!r || r->exit_code != 0) std::abort();
  return std::chrono::duration<double, std::milli>(end - start).count();
}

// A 5,000-file project with its own repository (one commit) and a snapshot store captured once.
struct Tree {
  fs::path top;
  fs::path wt;
  std::unique_ptr<SnapshotEngine> engine;
  std::string t0;
  int generation = 0;

  Tree() {
    char tmpl[] = "/tmp/corvane-bench-snapshot-XXXXXX";
    top = ::mkdtemp(tmpl);
    ::setenv("HOME", top.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (top / ".config").c_str(), 1);
    ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
    wt = top / "wt";
    for (int d = 0; d < kDirs; ++d) fs::create_directories(wt / ("d" + std::to_string(d)));
    for (int i = 0; i < kDirs * kFilesPerDir; ++i) write(wt / file_name(i), body(i, 0));
    run_ms(wt, "git init -q . && git add -A && git -c user.name=b -c user.email=b@b commit -qm init");
    engine = std::make_unique<SnapshotEngine>(top / "data");
    t0 = **engine->capture(wt, "bench");
  }
  ~Tree() { fs::remove_all(top); }

  void change(int n) {
    ++generation;
    // Spread over the tree, not one folder.
    for (int k = 0; k < n; ++k) {
      const int i = (k * 97) % (kDirs * kFilesPerDir);
      write(wt / file_name(i), body(i, generation));
    }
  }
};

Tree& tree() {
  static Tree t;
  return t;
}

void report(benchmark::State& state, double ours, double status, double add_wt) {
  const double n = static_cast<double>(state.iterations());
  state.counters["ours_ms"] = ours / n;
  state.counters["git_status_ms"] = status / n;
  state.counters["git_add_write_tree_ms"] = add_wt / n;
  state.counters["ours_vs_add_write_tree"] = ours / add_wt;
}

void BM_Capture5000Files(benchmark::State& state) {
  auto& t = tree();
  const int changed = static_cast<int>(state.range(0));
  double ours = 0, status = 0, add_wt = 0;
  for (auto _ : state) {
    t.change(changed);
    const auto start = Clock::now();
    auto r = t.engine->capture(t.wt, "bench");
    const auto end = Clock::now();
    if (!r || !r->has_value()) std::abort();
    const double ms = std::chrono::duration<double, std::milli>(end - start).count();
    state.SetIterationTime(ms / 1000.0);
    ours += ms;
    status += run_ms(t.wt, "git status --porcelain >/dev/null");
    add_wt += run_ms(t.wt, "git add -A && git write-tree >/dev/null");
  }
  report(state, ours, status, add_wt);
}
BENCHMARK(BM_Capture5000Files)->Arg(1)->Arg(500)->UseManualTime()->Iterations(8)->Unit(benchmark::kMillisecond);

void BM_Restore500Of5000Files(benchmark::State& state) {
  auto& t = tree();
  double ours = 0, status = 0, add_wt = 0;
  for (auto _ : state) {
    t.change(500);
    status += run_ms(t.wt, "git status --porcelain >/dev/null");
    add_wt += run_ms(t.wt, "git add -A && git write-tree >/dev/null");
    const auto start = Clock::now();
    auto r = t.engine->restore(t.wt, t.t0, std::nullopt);
    const auto end = Clock::now();
    if (!r || r->size() != 500) std::abort();
    const double ms = std::chrono::duration<double, std::milli>(end - start).count();
    state.SetIterationTime(ms / 1000.0);
    ours += ms;
  }
  report(state, ours, status, add_wt);
}
BENCHMARK(BM_Restore500Of5000Files)->UseManualTime()->Iterations(8)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
