// Decoding a queued relay frame with 1 MiB and 16 MiB of ciphertext, beside the anchor measured in the
// same run: libsodium's sodium_base642bin on the frame's base64 text alone. The frame's decode does that
// same base64 work plus reading the JSON around it; the target is at most 1.5 times the anchor's time.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <sodium.h>

#include "relay/frames.h"

namespace {

using corvane::relay::RelayToClient;

struct Sample {
  std::string frame;   // the whole websocket message
  std::string base64;  // the ciphertext's text alone
};

const Sample& sample(std::size_t size) {
  static std::map<std::size_t, Sample> samples;
  Sample& s = samples[size];
  if (s.frame.empty()) {
    corvane::relay::Bytes ciphertext(size);
    for (std::size_t i = 0; i < size; ++i) ciphertext[i] = static_cast<std::uint8_t>(i * 131 + 7);
    RelayToClient frame{RelayToClient::Queued{*corvane::Uuid::parse("0190f5a2-7c3e-7a10-9b2c-5d4e3f2a1b0c"),
                                              123456789, std::move(ciphertext)}};
    s.frame = frame.encode();
    const std::size_t start = s.frame.find("\"ciphertext\":\"") + 14;
    s.base64 = s.frame.substr(start, s.frame.find('"', start) - start);
  }
  return s;
}

void BM_decode_queued_frame(benchmark::State& state) {
  const Sample& s = sample(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto frame = RelayToClient::decode(s.frame);
    if (!frame) state.SkipWithError("the frame does not decode");
    benchmark::DoNotOptimize(frame);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(s.frame.size()));
}

void BM_sodium_base642bin_anchor(benchmark::State& state) {
  const Sample& s = sample(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    // Sized and filled the way the frame's decoder does it, so only the JSON around it differs.
    std::vector<unsigned char> out(s.base64.size() / 4 * 3);
    std::size_t got = 0;
    if (sodium_base642bin(out.data(), out.size(), s.base64.data(), s.base64.size(), nullptr, &got, nullptr,
                          sodium_base64_VARIANT_ORIGINAL) != 0) {
      state.SkipWithError("the anchor does not decode");
    }
    out.resize(got);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(s.base64.size()));
}

constexpr std::int64_t kMiB = 1 << 20;
BENCHMARK(BM_decode_queued_frame)->Arg(kMiB)->Arg(16 * kMiB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_sodium_base642bin_anchor)->Arg(kMiB)->Arg(16 * kMiB)->Unit(benchmark::kMillisecond);

// Prints the usual table, then one line per ciphertext size: both times and their ratio.
class SideBySide : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.error_occurred) continue;
      const std::string name = r.benchmark_name();
      const std::size_t slash = name.find('/');
      ms_[name.substr(slash + 1)][name.substr(0, slash)] = r.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\n%-12s %16s %22s %8s %8s\n", "ciphertext", "frame decode ms", "sodium_base642bin ms", "ratio",
                "target");
    for (auto& [size, m] : ms_) {
      const double frame = m["BM_decode_queued_frame"], anchor = m["BM_sodium_base642bin_anchor"];
      std::printf("%-12s %16.3f %22.3f %8.2f %8s\n", (std::to_string(std::stoll(size) / kMiB) + " MiB").c_str(),
                  frame, anchor, anchor > 0 ? frame / anchor : 0.0, "<=1.50");
    }
  }

 private:
  std::map<std::string, std::map<std::string, double>> ms_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  SideBySide reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
