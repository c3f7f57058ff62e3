// Event payloads encoded and decoded through the envelope, beside nlohmann::json dump and parse of the very
// same texts, measured in the same run. The mixes are what a busy session log holds:
//  - tool results of 200 B, 4 KiB and 64 KiB (source text with quotes, backslashes, tabs and line breaks,
//    so the string escapes are exercised);
//  - the records of model calls (started, completed with and without cost, cost resolution pending and
//    resolved, one embedding call);
//  - all of the above together, one event each.
// Each figure is printed in MB/s of payload text and in ns per event.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "events/event_payload.h"

namespace {

using namespace corvane;
using events::EventPayload;
namespace payload = events::payload;

// Source-like text of about `size` bytes.
std::string tool_output(std::size_t size) {
  static const std::string line =
      "\tif (path.ends_with(\"\\\\\")) { return fail(\"bad path: \" + path); }  // caller's \"dir\\\" form\n";
  std::string out;
  while (out.size() < size) out += line;
  out.resize(size);
  return out;
}

hash::Digest32 digest(std::uint8_t seed) {
  hash::Digest32 d{};
  for (std::size_t i = 0; i < d.size(); ++i) d[i] = static_cast<std::uint8_t>(seed * 31 + i * 7);
  return d;
}

std::vector<EventPayload> tool_results(std::size_t size) {
  return {EventPayload{payload::ToolResultAppended{4211, tool_output(size), events::ToolStatus{events::ToolStatus::Ok{}}}}};
}

std::vector<EventPayload> model_calls() {
  const Uuid project = *Uuid::parse("0190a5c1-2b3c-7d4e-8f90-a1b2c3d4e5f6");
  const CompactString call = "0190a5c1-2b3c-7d4e-8f90-a1b2c3d4e5f7";
  return {
      EventPayload{payload::LlmCallStarted{call, "implementer", "anthropic/claude-sonnet-4.5", "openrouter", digest(1),
                                           project, events::EndpointKind::OpenRouter}},
      EventPayload{payload::LlmCallCompleted{call, events::FinishReason::ToolCalls, 48211, 912, 256, 40960, 1024,
                                             std::nullopt, std::nullopt}},
      EventPayload{payload::CostResolutionPending{call, "gen-1765912345-AbCdEfGhIjKlMnOp"}},
      EventPayload{payload::CallCostResolved{call, 152334}},
      EventPayload{payload::LlmCallStarted{"0190a5c1-2b3c-7d4e-8f90-a1b2c3d4e5f8", "auto_mode_safety", "openai/gpt-5-mini",
                                           "openai_plan", digest(2), std::nullopt, events::EndpointKind::OpenAiPlan}},
      EventPayload{payload::LlmCallCompleted{"0190a5c1-2b3c-7d4e-8f90-a1b2c3d4e5f8", events::FinishReason::Stop, 3120, 88,
                                             0, 0, 0, 1840, 12000}},
      EventPayload{payload::EmbeddingCallStarted{"0190a5c1-2b3c-7d4e-8f90-a1b2c3d4e5f9", "perplexity/pplx-embed-v1-0.6b",
                                                 12, digest(3), project}},
      EventPayload{payload::EmbeddingCallCompleted{"0190a5c1-2b3c-7d4e-8f90-a1b2c3d4e5f9", 2048, 2048, 41}},
  };
}

enum Mix { k200B, k4KiB, k64KiB, kModelCalls, kAll, kMixCount };
const char* const kMixNames[kMixCount] = {"tool result 200 B", "tool result 4 KiB", "tool result 64 KiB",
                                          "model-call records", "whole mix"};

struct Corpus {
  std::vector<EventPayload> payloads;
  std::vector<std::string> texts;
  std::size_t bytes = 0;
};

const Corpus& corpus(int mix) {
  static const std::vector<Corpus> all = [] {
    std::vector<Corpus> out(kMixCount);
    out[k200B].payloads = tool_results(200);
    out[k4KiB].payloads = tool_results(4096);
    out[k64KiB].payloads = tool_results(65536);
    out[kModelCalls].payloads = model_calls();
    for (int m = 0; m < kAll; ++m) {
      out[kAll].payloads.insert(out[kAll].payloads.end(), out[m].payloads.begin(), out[m].payloads.end());
    }
    for (Corpus& c : out) {
      for (const EventPayload& p : c.payloads) {
        c.texts.push_back(*p.to_json());
        c.bytes += c.texts.back().size();
      }
    }
    return out;
  }();
  return all[static_cast<std::size_t>(mix)];
}

void account(benchmark::State& state, const Corpus& c) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * c.bytes));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * c.payloads.size()));
  state.SetLabel(kMixNames[state.range(0)]);
}

void BM_encode(benchmark::State& state) {
  const Corpus& c = corpus(static_cast<int>(state.range(0)));
  std::string out;
  for (auto _ : state) {
    for (const EventPayload& p : c.payloads) {
      out.clear();
      if (!p.write_json(out)) state.SkipWithError("encode failed");
      benchmark::DoNotOptimize(out.data());
    }
  }
  account(state, c);
}

void BM_nlohmann_dump_anchor(benchmark::State& state) {
  const Corpus& c = corpus(static_cast<int>(state.range(0)));
  std::vector<nlohmann::json> trees;
  for (const std::string& t : c.texts) trees.push_back(nlohmann::json::parse(t));
  for (auto _ : state) {
    for (const nlohmann::json& tree : trees) {
      std::string out = tree.dump();
      benchmark::DoNotOptimize(out.data());
    }
  }
  account(state, c);
}

void BM_decode(benchmark::State& state) {
  const Corpus& c = corpus(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    for (const std::string& t : c.texts) {
      auto p = EventPayload::from_json(t);
      if (!p) state.SkipWithError("decode failed");
      benchmark::DoNotOptimize(p);
    }
  }
  account(state, c);
}

void BM_nlohmann_parse_anchor(benchmark::State& state) {
  const Corpus& c = corpus(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    for (const std::string& t : c.texts) {
      auto tree = nlohmann::json::parse(t);
      benchmark::DoNotOptimize(tree);
    }
  }
  account(state, c);
}

BENCHMARK(BM_encode)->DenseRange(0, kMixCount - 1);
BENCHMARK(BM_nlohmann_dump_anchor)->DenseRange(0, kMixCount - 1);
BENCHMARK(BM_decode)->DenseRange(0, kMixCount - 1);
BENCHMARK(BM_nlohmann_parse_anchor)->DenseRange(0, kMixCount - 1);

// Prints the usual table, then each of our figures beside its anchor in MB/s and ns per event.
class SideBySide : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (!r.error_occurred) ns_[r.benchmark_name()] = r.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\n%-28s %10s %10s %14s %10s %10s %7s\n", "case", "ours MB/s", "ns/event", "anchor", "MB/s",
                "ns/event", "speedup");
    for (int m = 0; m < kMixCount; ++m) {
      const std::string arg = "/" + std::to_string(m);
      row(std::string("encode ") + kMixNames[m], m, "BM_encode" + arg, "nlohmann dump", "BM_nlohmann_dump_anchor" + arg);
      row(std::string("decode ") + kMixNames[m], m, "BM_decode" + arg, "nlohmann parse",
          "BM_nlohmann_parse_anchor" + arg);
    }
  }

 private:
  void row(const std::string& label, int mix, const std::string& ours, const char* anchor_label,
           const std::string& anchor) {
    const Corpus& c = corpus(mix);
    const double ns_ours = ns_[ours], ns_anchor = ns_[anchor];
    auto mbps = [&](double ns) { return ns > 0 ? static_cast<double>(c.bytes) / ns * 1e9 / 1e6 : 0.0; };
    const double events = static_cast<double>(c.payloads.size());
    std::printf("%-28s %10.1f %10.0f %14s %10.1f %10.0f %7.2f\n", label.c_str(), mbps(ns_ours), ns_ours / events,
                anchor_label, mbps(ns_anchor), ns_anchor / events, ns_ours > 0 ? ns_anchor / ns_ours : 0.0);
  }
  std::map<std::string, double> ns_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  SideBySide reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
