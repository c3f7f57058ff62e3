// The request body of a ~800 KB conversation in each wire dialect beside its anchor, nlohmann's dump() of
// the same conversation's messages array already held as a JSON value, both timed in turns within each
// iteration so that a busy machine slows them alike. Ours builds the whole body from the request, so the
// ratio is what the dialect's rules cost on top of plain serialisation (target: at most 1.5x).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "router/anthropic_messages_body.h"
#include "router/chat_body.h"
#include "router/kimi_chat_body.h"
#include "router/responses_body.h"
#include "settings/document/model_binding.h"
#include "settings/endpoint_kind.h"
#include "settings/plans/plan_catalog.h"

namespace {

using namespace corvane;
using settings::EndpointKind;

enum Dialect { kOpenRouter = 0, kKimi = 1, kResponses = 2, kMessages = 3 };
constexpr const char* kNames[] = {"openrouter", "kimi", "responses", "messages"};

router::ChatRequest build() {
  std::string chunk;
  for (int line = 0; line < 40; ++line) {
    chunk += "    if (value.size() > limit) {\n\treturn \"too long: \" + std::to_string(line); // d\xC3\xA9j\xC3\xA0 vu\n";
    chunk += "The router writes each body with its members in key order, escaping only what JSON requires.\n";
  }
  router::ChatRequest req;
  req.reasoning = true;
  req.session_key = "session-1";
  req.messages.push_back(router::ChatMessage{router::ChatRole::System, {router::MessageContent::Text{"Be brief."}}});
  std::size_t total = 0;
  for (int i = 0; total < 800'000; ++i) {
    router::ChatMessage m;
    m.role = static_cast<router::ChatRole>(1 + i % 3);
    m.content.v = router::MessageContent::Text{chunk};
    if (m.role == router::ChatRole::Assistant) {
      m.tool_calls.push_back(router::ToolCall{"call_" + std::to_string(i), "read_file",
                                              nlohmann::json{{"path", "src/router/x.cpp"}, {"offset", i}, {"limit", 400}}});
    }
    if (m.role == router::ChatRole::Tool) m.tool_call_id = "call_" + std::to_string(i - 1);
    total += chunk.size();
    req.messages.push_back(std::move(m));
  }
  for (int t = 0; t < 20; ++t) {
    req.tools.push_back(router::ToolDefinition{
        "tool_" + std::to_string(t), "Reads a file of the project and returns its numbered lines.",
        nlohmann::json{{"type", "object"}, {"properties", {{"path", {{"type", "string"}}}}}, {"required", {"path"}}}});
  }
  return req;
}

const router::ChatRequest& request() {
  static const router::ChatRequest req = build();
  return req;
}

// The anchor's input: the same messages as a JSON value, in the chat-completions message form.
const nlohmann::json& messages_value() {
  static const nlohmann::json value = [] {
    nlohmann::json arr = nlohmann::json::array();
    const char* roles[] = {"system", "user", "assistant", "tool"};
    for (const router::ChatMessage& m : request().messages) {
      nlohmann::json o = {{"role", roles[static_cast<int>(m.role)]},
                          {"content", std::get<router::MessageContent::Text>(m.content.v).text}};
      for (const router::ToolCall& c : m.tool_calls) {
        o["tool_calls"].push_back({{"id", c.id}, {"type", "function"},
                                   {"function", {{"name", c.name}, {"arguments", c.args.dump()}}}});
      }
      if (m.tool_call_id) o["tool_call_id"] = *m.tool_call_id;
      arr.push_back(std::move(o));
    }
    return arr;
  }();
  return value;
}

std::string body(Dialect d) {
  const settings::ModelBinding binding{"anthropic/claude-sonnet-4.5", "anthropic", "high", EndpointKind::OpenRouter};
  switch (d) {
    case kOpenRouter:
      return router::chat::openrouter_body(binding, request(), false).value();
    case kKimi:
      return router::kimi_chat::build_request("kimi-k2", request()).value();
    case kResponses:
      return router::responses::build_request(EndpointKind::OpenAiPlan, binding, request(),
                                              settings::RequestTraits{true, true})
          .value();
    case kMessages:
      return router::anthropic_messages::build_request("MiniMax-M2", request()).value();
  }
  return {};
}

void BM_body_vs_dump(benchmark::State& state) {
  const auto d = static_cast<Dialect>(state.range(0));
  const nlohmann::json& anchor_value = messages_value();
  // Builds the shared request outside the timed turns and warms both paths.
  benchmark::DoNotOptimize(body(d));
  benchmark::DoNotOptimize(anchor_value.dump());
  std::size_t body_bytes = 0, dump_bytes = 0;
  double ours = 0, anchor = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    std::string b = body(d);
    const auto t1 = std::chrono::steady_clock::now();
    std::string a = anchor_value.dump();
    const auto t2 = std::chrono::steady_clock::now();
    body_bytes = b.size();
    dump_bytes = a.size();
    benchmark::DoNotOptimize(b);
    benchmark::DoNotOptimize(a);
    ours += std::chrono::duration<double>(t1 - t0).count();
    anchor += std::chrono::duration<double>(t2 - t1).count();
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["body_ms"] = ours / n * 1e3;
  state.counters["dump_ms"] = anchor / n * 1e3;
  state.counters["body_KB"] = static_cast<double>(body_bytes) / 1e3;
  state.counters["dump_KB"] = static_cast<double>(dump_bytes) / 1e3;
  state.counters["ratio"] = ours / anchor;
}

BENCHMARK(BM_body_vs_dump)->DenseRange(kOpenRouter, kMessages)->Unit(benchmark::kMillisecond);

class SideBySide : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.error_occurred) continue;
      const std::string name = r.benchmark_name();
      auto& f = figures_[name.back() - '0'];
      for (const auto& [k, v] : r.counters) f[k] = v.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\nrequest body per dialect beside nlohmann dump() of the same messages, in turns (target <= 1.5x)\n");
    for (auto& [d, f] : figures_) {
      std::printf("  %-10s body %6.0f KB in %6.2f ms | dump %6.0f KB in %6.2f ms | ratio %.2fx\n", kNames[d],
                  f["body_KB"], f["body_ms"], f["dump_KB"], f["dump_ms"], f["ratio"]);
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
