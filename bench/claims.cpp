// The write-claim table under contention: 32 threads each claiming and releasing paths of a 1,000-path
// table, beside the same number of claim/release pairs on one thread with nobody else (the anchor,
// measured in the same iteration). Counters: nanoseconds per pair for both and their ratio.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "runtime/claims.h"

namespace {

using namespace corvane;
using namespace corvane::runtime;
using Steady = std::chrono::steady_clock;

constexpr int kThreads = 32;
constexpr int kPaths = 1000;
constexpr int kPairsPerThread = 2000;

std::vector<std::vector<std::string>> make_paths() {
  std::vector<std::vector<std::string>> out;
  for (int i = 0; i < kPaths; ++i) out.push_back({"src/module" + std::to_string(i) + "/file.cc"});
  return out;
}

void run_pairs(claims::ClaimTable& table, const std::vector<std::vector<std::string>>& paths, const std::string& me,
               std::span<const LineageEntry> roster, int pairs, unsigned seed) {
  for (int i = 0; i < pairs; ++i) {
    seed = seed * 1664525u + 1013904223u;
    const auto& p = paths[(seed >> 8) % kPaths];
    benchmark::DoNotOptimize(table.try_claim(p, me, roster));
    benchmark::DoNotOptimize(table.release(p, me));
  }
}

void BM_ClaimsContendedVsAlone(benchmark::State& state) {
  const auto paths = make_paths();
  std::vector<LineageEntry> roster(kThreads);
  for (int t = 0; t < kThreads; ++t) roster[t].handle = AgentHandle("implementer-" + std::to_string(t));
  double contended_ns = 0, alone_ns = 0;
  std::int64_t rounds = 0;
  for (auto _ : state) {
    auto table = claims::ClaimTable::make(Clock::system());
    auto t0 = Steady::now();
    run_pairs(*table, paths, "implementer-0", roster, kPairsPerThread * kThreads, 1);
    auto t1 = Steady::now();
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        run_pairs(*table, paths, "implementer-" + std::to_string(t), roster, kPairsPerThread, 7u * (t + 1));
      });
    }
    for (auto& th : threads) th.join();
    auto t2 = Steady::now();
    alone_ns += std::chrono::duration<double, std::nano>(t1 - t0).count();
    contended_ns += std::chrono::duration<double, std::nano>(t2 - t1).count();
    ++rounds;
    state.SetIterationTime(std::chrono::duration<double>(t2 - t1).count());
  }
  const double pairs = double(rounds) * kPairsPerThread * kThreads;
  state.counters["contended_ns_per_pair"] = contended_ns / pairs;
  state.counters["alone_ns_per_pair"] = alone_ns / pairs;
  state.counters["ratio_contended_to_alone"] = contended_ns / alone_ns;
  state.SetItemsProcessed(static_cast<std::int64_t>(pairs));
}
BENCHMARK(BM_ClaimsContendedVsAlone)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
