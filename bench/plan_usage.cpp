// The plan usage readers on 256 KiB replies beside a plain parse of the same bytes into a JSON tree
// (nlohmann::json::parse), timed alternately in the same run. The Kimi reply is all limit rows with
// nested details, numbers as text and RFC 3339 resets (the reader keeps every row's values as JSON
// values, so a tree parse is its floor); the ChatGPT reply is all additional limits with two windows.
// Target: each reader within 2x of the tree parse.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include <nlohmann/json.hpp>

#include "settings/plans/plan_usage_readers.h"

namespace {

using SteadyClock = std::chrono::steady_clock;
constexpr std::size_t kSize = 256 << 10;

std::string rows_body(std::string head, const std::string& row, std::string tail) {
  std::string body = std::move(head);
  for (std::size_t i = 0; body.size() + row.size() + tail.size() + 1 < kSize; ++i) {
    if (i) body += ',';
    body += row;
  }
  body += tail;
  return body;
}

std::string kimi_body() {
  return rows_body(R"({"usage":{"limit":"1000","used":"250","resetTime":"2025-01-01T00:00:00Z"},"limits":[)",
                   R"({"window":{"duration":300,"timeUnit":"TIME_UNIT_MINUTE"},"detail":{"limit":"100","used":"25",)"
                   R"("remaining":75,"name":"Five hours","resetTime":"2025-01-01T05:00:00+01:00"}})",
                   "]}");
}

std::string chatgpt_body() {
  return rows_body(
      R"({"plan_type":"pro","rate_limit":{"allowed":true,"limit_reached":false,"primary_window":{"used_percent":12.5,)"
      R"("limit_window_seconds":18000,"reset_at":1735689600}},"credits":{"has_credits":true,"balance":"12.34"},)"
      R"("additional_rate_limits":[)",
      R"({"limit_name":"GPT-5-Codex","metered_feature":"codex","rate_limit":{"allowed":true,"limit_reached":false,)"
      R"("primary_window":{"used_percent":"42.5","limit_window_seconds":18000,"reset_at":1735689600},)"
      R"("secondary_window":{"used_percent":3,"limit_window_seconds":604800,"reset_at":1736294400}}})",
      "]}");
}

template <class Read>
void beside_tree(benchmark::State& state, const std::string& body, Read read) {
  double reader_seconds = 0;
  double tree_seconds = 0;
  for (auto _ : state) {
    const auto t0 = SteadyClock::now();
    auto usage = read(body);
    const auto t1 = SteadyClock::now();
    auto tree = nlohmann::json::parse(body);
    const auto t2 = SteadyClock::now();
    if (!usage) state.SkipWithError(usage.error().message().c_str());
    benchmark::DoNotOptimize(usage);
    benchmark::DoNotOptimize(tree);
    reader_seconds += std::chrono::duration<double>(t1 - t0).count();
    tree_seconds += std::chrono::duration<double>(t2 - t1).count();
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
  }
  const double bytes = static_cast<double>(body.size()) * static_cast<double>(state.iterations());
  state.counters["reader_MiB/s"] = bytes / reader_seconds / (1024.0 * 1024.0);
  state.counters["tree_MiB/s"] = bytes / tree_seconds / (1024.0 * 1024.0);
  state.counters["reader/tree"] = reader_seconds / tree_seconds;
}

void BM_ParseKimi(benchmark::State& state) {
  const std::string body = kimi_body();
  beside_tree(state, body, [](const std::string& b) { return corvane::settings::plan_usage::parse_kimi(b, 1'700'000'000); });
}
BENCHMARK(BM_ParseKimi)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_ParseChatGpt(benchmark::State& state) {
  const std::string body = chatgpt_body();
  beside_tree(state, body, [](const std::string& b) { return corvane::settings::plan_usage::parse_chatgpt(b); });
}
BENCHMARK(BM_ParseChatGpt)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
