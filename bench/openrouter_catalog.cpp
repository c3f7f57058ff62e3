// The OpenRouter models reply at its caps (4,096 models in close to 16 MiB, rows shaped like the real
// catalog's, with long descriptions and members the catalog skips) read into catalog entries, beside
// anchors measured in the same run on the same bytes: nlohmann::json::parse (generic value only) and
// simdjson's DOM parser (its parser made once, outside the timing, as it is meant to be reused).
// Beside it: a model page's data-policy scan on a benign page and on a hostile one (records nested in
// records, never closed) at 1 and 4 MiB, next to one memchr pass over the same page.
//
// Counters: bytes_per_second; peak_alloc_MiB = the most heap held at once above the starting point
// during one parse (operator new / new[]; the input bytes are allocated before and not counted).
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <new>
#include <string>

#include <nlohmann/json.hpp>
#include <simdjson.h>

#include "settings/openrouter/data_policy.h"
#include "settings/openrouter/openrouter_models.h"

namespace {
std::atomic<long long> g_live{0};
std::atomic<long long> g_peak{0};
void note_alloc(void* p) {
  if (!p) return;
  const long long size = static_cast<long long>(malloc_usable_size(p));
  const long long now = g_live.fetch_add(size) + size;
  long long peak = g_peak.load(std::memory_order_relaxed);
  while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
  }
}
}  // namespace

void* operator new(std::size_t n) {
  void* p = std::malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  note_alloc(p);
  return p;
}
void* operator new[](std::size_t n) { return operator new(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  void* p = std::malloc(n ? n : 1);
  note_alloc(p);
  return p;
}
void* operator new[](std::size_t n, const std::nothrow_t& t) noexcept { return operator new(n, t); }
void operator delete(void* p) noexcept {
  if (!p) return;
  g_live.fetch_sub(static_cast<long long>(malloc_usable_size(p)));
  std::free(p);
}
void operator delete[](void* p) noexcept { operator delete(p); }
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }
void operator delete[](void* p, std::size_t) noexcept { operator delete(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { operator delete(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { operator delete(p); }

namespace {

namespace settings = corvane::settings;
constexpr std::size_t kModels = 4096;
constexpr std::size_t kCap = 16u << 20;

std::string model_row(std::size_t i, std::size_t description_bytes) {
  const std::string n = std::to_string(i);
  std::string row = R"({"id":"provider)" + std::to_string(i % 97) + "/model-" + n + R"(","canonical_slug":"provider/model-)" + n +
                    R"(-20260101","hugging_face_id":"org/model-)" + n + R"(","name":"Provider: Model )" + n +
                    R"(","created":1767225600,"description":")";
  row.append(description_bytes, 'd');
  row += R"(","context_length":)" + std::to_string(8192 + i) +
         R"(,"architecture":{"modality":"text+image->text","input_modalities":["text","image"],)"
         R"("output_modalities":["text"],"tokenizer":"Other","instruct_type":null},)"
         R"("pricing":{"prompt":"0.0000003","completion":"0.0000012","request":"0","image":"0",)"
         R"("web_search":"0","internal_reasoning":"0","input_cache_read":"0.00000003"},)"
         R"("top_provider":{"context_length":131072,"max_completion_tokens":16384,"is_moderated":false},)"
         R"("per_request_limits":null,"supported_parameters":["frequency_penalty","include_reasoning",)"
         R"("max_tokens","presence_penalty","reasoning","response_format","seed","stop","structured_outputs",)"
         R"("temperature","tool_choice","tools","top_k","top_p"],)"
         R"("reasoning":{"mandatory":false,"supported_efforts":["low","medium","high"],"default_effort":"medium"},)"
         R"("default_parameters":{"temperature":null,"top_p":null,"frequency_penalty":null}})";
  return row;
}

struct Corpus {
  std::string text;
  simdjson::padded_string padded;
};

const Corpus& corpus() {
  static const Corpus c = [] {
    Corpus out;
    auto build = [](std::size_t description) {
      std::string text = R"({"data":[)";
      for (std::size_t i = 0; i < kModels; ++i) {
        if (i) text += ',';
        text += model_row(i, description);
      }
      return text + "]}";
    };
    // The largest reply of equal rows that the 16 MiB read cap lets through whole.
    const std::size_t frames = build(0).size();
    out.text = build((kCap - frames) / kModels);
    out.padded = simdjson::padded_string(out.text);
    return out;
  }();
  return c;
}

void start_peak() { g_peak.store(g_live.load()); }
double peak_mib(long long base) { return static_cast<double>(g_peak.load() - base) / (1 << 20); }

void BM_models_reply_ours(benchmark::State& state) {
  const Corpus& c = corpus();
  double peak = 0;
  for (auto _ : state) {
    const long long base = g_live.load();
    start_peak();
    auto list = settings::models_catalog::parse_models_response(c.text);
    if (!list || list->size() != kModels) state.SkipWithError("the reply did not read");
    peak = std::max(peak, peak_mib(base));
    benchmark::DoNotOptimize(list);
  }
  state.counters["peak_alloc_MiB"] = peak;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * c.text.size()));
}

void BM_models_reply_nlohmann_anchor(benchmark::State& state) {
  const Corpus& c = corpus();
  double peak = 0;
  for (auto _ : state) {
    const long long base = g_live.load();
    start_peak();
    auto v = nlohmann::json::parse(c.text);
    peak = std::max(peak, peak_mib(base));
    benchmark::DoNotOptimize(v);
  }
  state.counters["peak_alloc_MiB"] = peak;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * c.text.size()));
}

void BM_models_reply_simdjson_anchor(benchmark::State& state) {
  const Corpus& c = corpus();
  simdjson::dom::parser parser;
  // The parser's buffers are sized on first use; the peak counts them, the timing does not.
  const long long base = g_live.load();
  start_peak();
  (void)parser.parse(c.padded);
  double peak = peak_mib(base);
  for (auto _ : state) {
    auto doc = parser.parse(c.padded);
    benchmark::DoNotOptimize(doc);
  }
  state.counters["peak_alloc_MiB"] = peak;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * c.text.size()));
}

// Pages of state.range(0) MiB.
std::string benign_page(std::size_t bytes) {
  std::string page;
  const std::string record =
      R"(\"provider_name\":\"Deep Infra\",\"description\":\"lorem ipsum dolor sit amet\",\"data_policy\":{\"training\":false,\"retainsPrompts\":true},)";
  while (page.size() + record.size() < bytes) page += record;
  page.resize(bytes, ' ');
  return page;
}
std::string hostile_page(std::size_t bytes) {
  std::string page;
  const std::string record = R"("provider_name":"P","data_policy":{"x":)";
  while (page.size() + record.size() < bytes) page += record;
  page.resize(bytes, ' ');
  return page;
}

template <std::string (*Make)(std::size_t)>
void BM_page_scan(benchmark::State& state) {
  const std::string page = Make(static_cast<std::size_t>(state.range(0)) << 20);
  for (auto _ : state) {
    auto rows = settings::data_policy::parse_page(page);
    benchmark::DoNotOptimize(rows);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * page.size()));
}

void BM_page_memchr_anchor(benchmark::State& state) {
  const std::string page = hostile_page(static_cast<std::size_t>(state.range(0)) << 20);
  for (auto _ : state) {
    const void* hit = std::memchr(page.data(), '\x01', page.size());
    benchmark::DoNotOptimize(hit);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * page.size()));
}

BENCHMARK(BM_models_reply_ours)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_models_reply_nlohmann_anchor)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_models_reply_simdjson_anchor)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_page_scan<benign_page>)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_page_scan<hostile_page>)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_page_memchr_anchor)->Arg(4)->Unit(benchmark::kMillisecond);

class SideBySide : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name != "mean") continue;
      if (r.error_occurred) continue;
      const std::string name = r.run_name.str();
      if (auto it = r.counters.find("bytes_per_second"); it != r.counters.end()) mbps_[name] = it->second.value / 1e6;
      if (auto it = r.counters.find("peak_alloc_MiB"); it != r.counters.end()) peak_[name] = it->second.value;
      ms_[name] = r.GetAdjustedCPUTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    const char* ours = "BM_models_reply_ours";
    const char* nl = "BM_models_reply_nlohmann_anchor";
    const char* sj = "BM_models_reply_simdjson_anchor";
    std::printf("\nmodels reply: %zu models, %zu bytes (read cap %zu)\n", kModels, corpus().text.size(), kCap);
    std::printf("%-34s %12s %16s %16s\n", "", "ours (typed)", "nlohmann parse", "simdjson DOM");
    std::printf("%-34s %12.1f %16.1f %16.1f\n", "parse CPU time (ms)", ms_[ours], ms_[nl], ms_[sj]);
    std::printf("%-34s %12.1f %16.1f %16.1f\n", "throughput (MB/s)", mbps_[ours], mbps_[nl], mbps_[sj]);
    std::printf("%-34s %12.1f %16.1f %16.1f\n", "peak heap above start (MiB)", peak_[ours], peak_[nl], peak_[sj]);
    std::printf("\ndata-policy page scan (CPU ms)         1 MiB      4 MiB   4 MiB/1 MiB\n");
    for (const char* kind : {"benign", "hostile"}) {
      const std::string base = std::string("BM_page_scan<") + kind + "_page>/";
      const double one = ms_[base + "1"], four = ms_[base + "4"];
      std::printf("%-34s %8.2f %10.2f %10.2fx\n", kind, one, four, one > 0 ? four / one : 0.0);
    }
    std::printf("%-34s %8s %10.2f\n", "anchor: one memchr pass", "", ms_["BM_page_memchr_anchor/4"]);
  }

 private:
  std::map<std::string, double> mbps_, peak_, ms_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  SideBySide reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
