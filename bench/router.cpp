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
#include "settings/model_binding.h"

namespace {

using namespace corvane;

// A session-like request: source files and prose with line breaks, quotes, tabs and some non-ASCII text,
// tool calls with arguments, and tool schemas.
const router::ChatRequest& request() {
  static const router::ChatRequest r = [] {
    router::ChatRequest req;
    req.max_tokens = 32000;
    req.reasoning = true;
    std::string chunk;
    for (int line = 0; line < 40; ++line) {
      chunk += "    if (value.size() > limit) {\n\treturn \"too long: \" + std::to_string(line); // d\xC3\xA9j\xC3\xA0 vu\n";
      chunk += "The quick brown fox jumps over the lazy dog; the router hashes what was asked, not how it was sent.\n";
    }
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
  }();
  return r;
}

const settings::ModelBinding kBinding{"anthropic/claude-sonnet-4.5", "anthropic", "high",
                                      settings::EndpointKind::OpenRouter};

const std::string& canonical_text() {
  static const std::string text = router::chat::canonical_request_text(kBinding, request()).value();
  return text;
}

void BM_canonical_request_hash(benchmark::State& state) {
  const auto& req = request();
  for (auto _ : state) {
    auto d = router::chat::canonical_request_hash(kBinding, req);
    benchmark::DoNotOptimize(d);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * canonical_text().size()));
}

void BM_blake3_anchor(benchmark::State& state) {
  const std::string& text = canonical_text();
  for (auto _ : state) {
    auto d = hash::blake3(text);
    benchmark::DoNotOptimize(d);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// Both in turns within each iteration, so that a busy machine slows both alike: the fairest ratio.
void BM_interleaved_ratio(benchmark::State& state) {
  const auto& req = request();
  const std::string& text = canonical_text();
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

BENCHMARK(BM_canonical_request_hash)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_blake3_anchor)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_interleaved_ratio)->Unit(benchmark::kMicrosecond);

class SideBySide : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.error_occurred) continue;
      auto it = r.counters.find("bytes_per_second");
      if (it != r.counters.end()) mbps_[r.benchmark_name()] = it->second.value / 1e6;
      for (const char* name : {"hash_MBps", "blake3_MBps", "ratio"}) {
        if (auto c = r.counters.find(name); c != r.counters.end()) interleaved_[name] = c->second.value;
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    const double ours = mbps_["BM_canonical_request_hash"], anchor = mbps_["BM_blake3_anchor"];
    std::printf("\ncanonical text %.2f MiB: canonical hash %.0f MB/s, raw BLAKE3 %.0f MB/s, time ratio %.2fx (target <= 2x)\n",
                static_cast<double>(canonical_text().size()) / (1 << 20), ours, anchor, ours > 0 ? anchor / ours : 0.0);
    std::printf("interleaved: canonical hash %.0f MB/s, raw BLAKE3 %.0f MB/s, time ratio %.2fx (target <= 2x)\n",
                interleaved_["hash_MBps"], interleaved_["blake3_MBps"], interleaved_["ratio"]);
  }

 private:
  std::map<std::string, double> mbps_;
  std::map<std::string, double> interleaved_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  SideBySide reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
