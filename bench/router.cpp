// The canonical request hash of a chat call of about 1 MiB beside its anchor, raw BLAKE3 of the very same
// canonical bytes, measured in the same run, apart and in turns. The hash writes the canonical text and hashes it, so the
// ratio is what writing and escaping cost on top of hashing (target: at most 2x).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "base/hash.h"
#include "router/canonical_request.h"
#include "settings/document/model_binding.h"

namespace {

using namespace corvane;

// Two session-like requests of about 1 MiB. Code: source lines with line breaks, quotes, tabs and some
// non-ASCII text in comments, which makes one byte in about 24 need care. Prose: paragraphs of English
// with a line break and a few quotes each.
enum Flavour { kCode = 0, kProse = 1 };

std::string chunk_of(Flavour flavour) {
  std::string chunk;
  for (int line = 0; line < 40; ++line) {
    if (flavour == kCode) {
      chunk += "    if (value.size() > limit) {\n\treturn \"too long: \" + std::to_string(line); // d\xC3\xA9j\xC3\xA0 vu\n";
      chunk += "The quick brown fox jumps over the lazy dog; the router hashes what was asked, not how it was sent.\n";
    } else {
      chunk += "The router records what a call asked for, independently of the wire dialect that carried it, so "
               "that two calls can be compared after the fact. A \"canonical\" text is written for this: fixed "
               "members in a fixed order, strings escaped only as JSON requires, and nothing else.\n";
    }
  }
  return chunk;
}

router::ChatRequest build(Flavour flavour) {
  router::ChatRequest req;
  req.max_tokens = 32000;
  req.reasoning = true;
  const std::string chunk = chunk_of(flavour);
  int i = 0;
  std::size_t total = 0;
  while (total < (1u << 20)) {
    router::ChatMessage m;
    m.role = static_cast<router::ChatRole>(1 + i % 3);
    m.content.v = router::MessageContent::Text{chunk};
    if (m.role == router::ChatRole::Assistant) {
      m.tool_calls.push_back(router::ToolCall{"call_" + std::to_string(i), "read_file",
                                              nlohmann::json{{"path", "src/router/x.cpp"}, {"offset", i}, {"limit", 400}}});
    }
    total += chunk.size() + 64;
    req.messages.push_back(std::move(m));
    ++i;
  }
  for (int t = 0; t < 20; ++t) {
    req.tools.push_back(router::ToolDefinition{
        "tool_" + std::to_string(t), "Reads a file of the project and returns its numbered lines.",
        nlohmann::json{{"type", "object"},
                       {"properties", {{"path", {{"type", "string"}}}, {"limit", {{"type", "integer"}}}}},
                       {"required", {"path"}}}});
  }
  return req;
}

const router::ChatRequest& request(Flavour flavour) {
  static const router::ChatRequest requests[2] = {[] { return build(kCode); }(), [] { return build(kProse); }()};
  return requests[flavour];
}

const settings::ModelBinding kBinding{"anthropic/claude-sonnet-4.5", "anthropic", "high",
                                      settings::EndpointKind::OpenRouter};

const std::string& canonical_text(Flavour flavour) {
  static const std::string texts[2] = {router::chat::canonical_request_text(kBinding, request(kCode)).value(),
                                       router::chat::canonical_request_text(kBinding, request(kProse)).value()};
  return texts[flavour];
}

void BM_canonical_request_hash(benchmark::State& state) {
  const auto flavour = static_cast<Flavour>(state.range(0));
  const auto& req = request(flavour);
  for (auto _ : state) {
    auto d = router::chat::canonical_request_hash(kBinding, req);
    benchmark::DoNotOptimize(d);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * canonical_text(flavour).size()));
}

void BM_blake3_anchor(benchmark::State& state) {
  const std::string& text = canonical_text(static_cast<Flavour>(state.range(0)));
  for (auto _ : state) {
    auto d = hash::blake3(text);
    benchmark::DoNotOptimize(d);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// Both in turns within each iteration, so that a busy machine slows both alike: the fairest ratio.
void BM_interleaved_ratio(benchmark::State& state) {
  const auto flavour = static_cast<Flavour>(state.range(0));
  const auto& req = request(flavour);
  const std::string& text = canonical_text(flavour);
  double ours = 0, anchor = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    auto d1 = router::chat::canonical_request_hash(kBinding, req);
    const auto t1 = std::chrono::steady_clock::now();
    auto d2 = hash::blake3(text);
    const auto t2 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(d1);
    benchmark::DoNotOptimize(d2);
    ours += std::chrono::duration<double>(t1 - t0).count();
    anchor += std::chrono::duration<double>(t2 - t1).count();
  }
  const double bytes = static_cast<double>(text.size()) * static_cast<double>(state.iterations());
  state.counters["hash_MBps"] = bytes / ours / 1e6;
  state.counters["blake3_MBps"] = bytes / anchor / 1e6;
  state.counters["ratio"] = ours / anchor;
}

// Argument 0: code, 1: prose.
BENCHMARK(BM_canonical_request_hash)->Arg(kCode)->Arg(kProse)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_blake3_anchor)->Arg(kCode)->Arg(kProse)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_interleaved_ratio)->Arg(kCode)->Arg(kProse)->Unit(benchmark::kMicrosecond);

class SideBySide : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.error_occurred) continue;
      // "BM_x/<flavour>"
      const std::string name = r.benchmark_name();
      const int flavour = name.back() - '0';
      auto& f = figures_[flavour];
      if (auto it = r.counters.find("bytes_per_second"); it != r.counters.end()) {
        f[name.substr(0, name.find('/'))] = it->second.value / 1e6;
      }
      for (const char* counter : {"hash_MBps", "blake3_MBps", "ratio"}) {
        if (auto c = r.counters.find(counter); c != r.counters.end()) f[counter] = c->second.value;
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    for (int flavour : {kCode, kProse}) {
      auto& f = figures_[flavour];
      const double ours = f["BM_canonical_request_hash"], anchor = f["BM_blake3_anchor"];
      std::printf("\n%s request, canonical text %.2f MiB (target: time ratio <= 2x)\n", flavour == kCode ? "code" : "prose",
                  static_cast<double>(canonical_text(static_cast<Flavour>(flavour)).size()) / (1 << 20));
      std::printf("  apart:       canonical hash %5.0f MB/s, raw BLAKE3 %5.0f MB/s, time ratio %.2fx\n", ours, anchor,
                  ours > 0 ? anchor / ours : 0.0);
      std::printf("  in turns:    canonical hash %5.0f MB/s, raw BLAKE3 %5.0f MB/s, time ratio %.2fx\n", f["hash_MBps"],
                  f["blake3_MBps"], f["ratio"]);
    }
  }

 private:
  std::map<int, std::map<std::string, double>> figures_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  SideBySide reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
