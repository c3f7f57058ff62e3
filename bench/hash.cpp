// BLAKE3 throughput beside two anchors measured in the same run on the same buffers: memcpy (the memory
// bandwidth ceiling) and OpenSSL's SHA-256 (the other hash we ship).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "base/hash.h"

namespace {

std::vector<std::uint8_t>& buffer(std::size_t size) {
  static std::map<std::size_t, std::vector<std::uint8_t>> buffers;
  auto& b = buffers[size];
  if (b.size() != size) {
    b.resize(size);
    for (std::size_t i = 0; i < size; ++i) b[i] = static_cast<std::uint8_t>(i * 131 + 7);
  }
  return b;
}

void BM_blake3(benchmark::State& state) {
  auto& in = buffer(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto d = corvane::hash::blake3(in.data(), in.size());
    benchmark::DoNotOptimize(d);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void BM_memcpy_anchor(benchmark::State& state) {
  auto& in = buffer(static_cast<std::size_t>(state.range(0)));
  std::vector<std::uint8_t> out(in.size());
  for (auto _ : state) {
    std::memcpy(out.data(), in.data(), in.size());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void BM_sha256_openssl_anchor(benchmark::State& state) {
  auto& in = buffer(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto d = corvane::hash::sha256(in.data(), in.size());
    benchmark::DoNotOptimize(d);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

constexpr std::int64_t kMiB = 1 << 20;
BENCHMARK(BM_blake3)->Arg(kMiB)->Arg(64 * kMiB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_memcpy_anchor)->Arg(kMiB)->Arg(64 * kMiB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_sha256_openssl_anchor)->Arg(kMiB)->Arg(64 * kMiB)->Unit(benchmark::kMillisecond);

// Prints the usual table, then one line per buffer size with the three figures side by side.
class SideBySide : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      auto it = r.counters.find("bytes_per_second");
      if (it == r.counters.end() || r.error_occurred) continue;
      const std::string name = r.benchmark_name();
      const std::size_t slash = name.find('/');
      gbps_[name.substr(slash + 1)][name.substr(0, slash)] = it->second.value / 1e9;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\n%-10s %14s %14s %20s %16s %16s\n", "buffer", "BLAKE3 GB/s", "memcpy GB/s", "OpenSSL SHA-256 GB/s",
                "BLAKE3/memcpy", "BLAKE3/SHA-256");
    for (auto& [size, m] : gbps_) {
      double b3 = m["BM_blake3"], mc = m["BM_memcpy_anchor"], sh = m["BM_sha256_openssl_anchor"];
      const long long bytes = std::stoll(size);
      std::printf("%-10s %14.2f %14.2f %20.2f %16.2f %16.2f\n",
                  (std::to_string(bytes / kMiB) + " MiB").c_str(), b3, mc, sh, mc > 0 ? b3 / mc : 0.0,
                  sh > 0 ? b3 / sh : 0.0);
    }
  }

 private:
  std::map<std::string, std::map<std::string, double>> gbps_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  SideBySide reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
