// The settings document's reading and writing roads on the bindings part of settings.json (an applied
// preset with its bindings and a dismissed version: 58 bindings, indented), beside anchors measured in
// the same run on the same text: nlohmann::json::parse (generic value only) and nlohmann's dump(2).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "base/json/roads.h"
#include "settings/document/presets.h"

namespace {

using corvane::settings::AppliedPreset;
using corvane::settings::PresetId;
namespace json = corvane::json;
namespace presets = corvane::settings::presets;

struct Corpus {
  AppliedPreset preset;
  std::string text;  // indented, as settings.json holds it
  nlohmann::json value;
};

const Corpus& corpus() {
  static const Corpus c = [] {
    Corpus out;
    out.preset = AppliedPreset{PresetId::Balanced, presets::bindings(PresetId::Balanced),
                               presets::bindings(PresetId::Better)};
    out.text = json::to_pretty_json(out.preset);
    out.value = nlohmann::json::parse(out.text);
    return out;
  }();
  return c;
}

void BM_document_road(benchmark::State& state) {
  const Corpus& c = corpus();
  for (auto _ : state) {
    auto p = json::from_document<AppliedPreset>(c.text);
    benchmark::DoNotOptimize(p);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * c.text.size()));
}

void BM_reply_road(benchmark::State& state) {
  const Corpus& c = corpus();
  for (auto _ : state) {
    auto p = json::from_json<AppliedPreset>(c.text);
    benchmark::DoNotOptimize(p);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * c.text.size()));
}

void BM_nlohmann_parse_anchor(benchmark::State& state) {
  const Corpus& c = corpus();
  for (auto _ : state) {
    auto v = nlohmann::json::parse(c.text);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * c.text.size()));
}

void BM_indented_writer(benchmark::State& state) {
  const Corpus& c = corpus();
  for (auto _ : state) {
    auto s = json::to_pretty_json(c.preset);
    benchmark::DoNotOptimize(s);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * c.text.size()));
}

void BM_nlohmann_dump2_anchor(benchmark::State& state) {
  const Corpus& c = corpus();
  for (auto _ : state) {
    auto s = c.value.dump(2);
    benchmark::DoNotOptimize(s);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * c.text.size()));
}

BENCHMARK(BM_document_road);
BENCHMARK(BM_reply_road);
BENCHMARK(BM_nlohmann_parse_anchor);
BENCHMARK(BM_indented_writer);
BENCHMARK(BM_nlohmann_dump2_anchor);

class SideBySide : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name != "mean") continue;
      auto it = r.counters.find("bytes_per_second");
      if (it != r.counters.end() && !r.error_occurred) mbps_[r.run_name.function_name] = it->second.value / 1e6;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
    const double doc = mbps_["BM_document_road"], reply = mbps_["BM_reply_road"];
    const double parse = mbps_["BM_nlohmann_parse_anchor"];
    const double pretty = mbps_["BM_indented_writer"], dump = mbps_["BM_nlohmann_dump2_anchor"];
    std::printf("\nsettings bindings text: %zu bytes, 58 bindings\n", corpus().text.size());
    std::printf("%-40s %10s %22s\n", "reading (MB/s)", "ours", "nlohmann parse only");
    std::printf("%-40s %10.1f %22.1f   ours/anchor %.2fx\n", "document road (parse, value, typed)", doc, parse,
                ratio(doc, parse));
    std::printf("%-40s %10.1f %22.1f   ours/anchor %.2fx\n", "reply road (typed, straight from text)", reply, parse,
                ratio(reply, parse));
    std::printf("%-40s %10s %22s\n", "writing (MB/s)", "ours", "nlohmann dump(2)");
    std::printf("%-40s %10.1f %22.1f   ours/anchor %.2fx\n", "indented writer", pretty, dump, ratio(pretty, dump));
  }

 private:
  std::map<std::string, double> mbps_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  SideBySide reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
