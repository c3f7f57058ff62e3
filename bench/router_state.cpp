// A context-window lookup that hits the endpoint cache, beside its anchor measured in the same run: one
// unordered_map lookup of the same model id. The lookup sits on the paths of session registration and
// of every model view, so it must stay a map probe plus a little (target: at most 10x the anchor).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <unordered_map>

#include "base/uuid.h"
#include "events/event_log.h"
#include "events/event_scope.h"
#include "router/router.h"
#include "settings/document/settings.h"
#include "settings/openrouter/catalog_cache.h"

namespace {

using namespace corvane;

const settings::ModelBinding kBinding{"anthropic/claude-sonnet-4.5", "Google-Vertex", std::nullopt,
                                      settings::EndpointKind::OpenRouter};

struct Fixture {
  std::filesystem::path dir;
  std::shared_ptr<settings::CatalogCache> cache = std::make_shared<settings::CatalogCache>(Clock::system());
  std::unique_ptr<router::Router> router;
  std::unordered_map<std::string, std::uint32_t> anchor;

  Fixture() {
    char tmpl[] = "/tmp/corvane-bench-router-XXXXXX";
    dir = ::mkdtemp(tmpl);
    const auto task = ids::new_uuid_v7();
    std::filesystem::create_directories(dir / ("task-" + task.to_string()));
    auto log = events::EventLog::open(dir / ("task-" + task.to_string()) / "events.db", events::EventScope::task(task));
    router::RouterOptions options;
    options.endpoint_cache = cache;
    router = std::move(*router::Router::make(std::make_shared<const settings::Settings>(), std::move(*log).into_writer(),
                                             settings::SecretString("k"), std::move(options)));
    // A model with a typical handful of providers; the bound one is matched ignoring case.
    settings::EndpointList rows;
    for (const char* tag : {"anthropic", "amazon-bedrock", "google-vertex", "google-vertex/global"}) {
      settings::CatalogEndpoint e;
      e.tag = tag;
      e.context_length = 200'000;
      rows.push_back(e);
    }
    cache->insert(kBinding.model, std::make_shared<const settings::EndpointList>(rows), Clock::system()->now_steady());
    // The anchor's map holds as many models as a busy catalog cache.
    for (int i = 0; i < 64; ++i) anchor.emplace("vendor/model-" + std::to_string(i), 1000u + i);
    anchor.emplace(kBinding.model, 200'000u);
  }
  ~Fixture() {
    router.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_context_window_hit(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    auto w = f.router->context_window(kBinding);
    benchmark::DoNotOptimize(w);
  }
}

void BM_unordered_map_anchor(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    auto it = f.anchor.find(kBinding.model);
    benchmark::DoNotOptimize(it->second);
  }
}

// Both in turns, batches of 64 each, so that a busy machine slows both alike.
double g_ratio = 0;
void BM_interleaved_ratio(benchmark::State& state) {
  auto& f = fixture();
  double ours = 0, anchor = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < 64; ++i) {
      auto w = f.router->context_window(kBinding);
      benchmark::DoNotOptimize(w);
    }
    const auto t1 = std::chrono::steady_clock::now();
    for (int i = 0; i < 64; ++i) {
      auto it = f.anchor.find(kBinding.model);
      benchmark::DoNotOptimize(it->second);
    }
    const auto t2 = std::chrono::steady_clock::now();
    ours += std::chrono::duration<double>(t1 - t0).count();
    anchor += std::chrono::duration<double>(t2 - t1).count();
  }
  const double n = 64.0 * static_cast<double>(state.iterations());
  state.counters["lookup_ns"] = ours / n * 1e9;
  state.counters["map_ns"] = anchor / n * 1e9;
  state.counters["ratio"] = g_ratio = ours / anchor;
}

BENCHMARK(BM_context_window_hit);
BENCHMARK(BM_unordered_map_anchor);
BENCHMARK(BM_interleaved_ratio);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::printf("\ncontext_window hit vs unordered_map lookup of the same key, in turns: %.2fx (target: <= 10x)\n",
              g_ratio);
  return 0;
}
