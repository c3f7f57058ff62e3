// The plan engine's access path, as the router takes it before every plan call.
//
//   access_fast_path/threads:64   a fresh token handed out (no lock, no request) by 64 threads at once,
//                                 each awaiting refresh_plan_tokens in a loop (our figure)
//   atomic_shared_ptr_load/threads:64   the same threads loading an atomic shared pointer to a token
//                                 set (the anchor: the least a lock-free hand-out can cost)
//   forced_burst_100              100 callers forcing a refresh of an expired token at once: the time
//                                 until all are served; `requests` counts the refresh requests (1)
// Target: the fast path within 3x the anchor.
#include <benchmark/benchmark.h>

#include <asio/io_context.hpp>

#include <atomic>
#include <climits>
#include <memory>

#include "base/async/runtime.h"
#include "base/async/yield.h"
#include "base/clock.h"
#include "platform/secrets/memory_secret_store.h"
#include "settings/plans/plan_engine.h"
#include "settings/plans/plan_refresh.h"

namespace {

using namespace corvane;
using namespace corvane::settings;

keyring::Keychain& memory_keychain() {
  static keyring::Keychain k([] { return std::unexpected(platform::SecretStoreError{}); });
  static const bool installed = [] {
    k.install_default(std::make_shared<platform::MemorySecretStore>());
    return true;
  }();
  (void)installed;
  return k;
}

PlanTokens token_set(std::int64_t expires_at) {
  PlanTokens t;
  t.access_token = SecretString(std::string_view("eyJhbGciOiJub25lIn0.eyJleHAiOjF9.sig-of-a-typical-length-token"));
  t.refresh_token = SecretString(std::string_view("r0"));
  t.account_id = "acc-1";
  t.resource_url = "https://api.example/v1";
  t.expires_at = expires_at;
  return t;
}

std::shared_ptr<PlanEngine> engine_with(std::int64_t expires_at, std::atomic<int>* requests) {
  PlanEngineOptions o;
  o.keychain = &memory_keychain();
  o.refresh_request = [requests](std::shared_ptr<const PlanEngine>, std::shared_ptr<const PlanTokens>)
      -> asio::awaitable<std::expected<PlanTokens, PlanAuthError>> {
    requests->fetch_add(1);
    // Stands in for the network: the other callers get their turn while the request is out.
    co_await async::yield_turn();
    co_return token_set(INT64_MAX);
  };
  PlanStatus first;
  first.state = PlanState::Connected;
  return std::make_shared<PlanEngine>(PlanProviderId::Kimi, std::nullopt, first, token_set(expires_at), o);
}

std::atomic<int> g_requests{0};
std::shared_ptr<PlanEngine> g_engine;

void access_fast_path(benchmark::State& state) {
  if (state.thread_index() == 0) g_engine = engine_with(INT64_MAX, &g_requests);
  // The engine is made by thread 0 before the timed loop; the others wait at the loop's start.
  asio::io_context io;
  std::size_t handed = 0;
  auto body = [&]() -> asio::awaitable<void> {
    for (auto _ : state) {
      auto op = plan::refresh_plan_tokens(g_engine, false);
      auto got = co_await std::move(op);
      handed += got.has_value();
    }
  };
  async::spawn(io.get_executor(), "bench_access", body);
  io.run();
  benchmark::DoNotOptimize(handed);
  if (state.thread_index() == 0) state.counters["requests"] = g_requests.load();
}

std::atomic<std::shared_ptr<const PlanTokens>> g_live;

void atomic_shared_ptr_load(benchmark::State& state) {
  if (state.thread_index() == 0) g_live.store(std::make_shared<const PlanTokens>(token_set(INT64_MAX)));
  std::size_t seen = 0;
  for (auto _ : state) {
    auto p = g_live.load();
    seen += p->expires_at != 0;
  }
  benchmark::DoNotOptimize(seen);
}

void forced_burst_100(benchmark::State& state) {
  std::atomic<int> requests{0};
  int bursts = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto engine = engine_with(0, &requests);
    asio::io_context io;
    int served = 0;
    for (int i = 0; i < 100; ++i) {
      auto body = [engine, &served]() -> asio::awaitable<void> {
        auto op = plan::refresh_plan_tokens(engine, true);
        auto got = co_await std::move(op);
        served += got.has_value();
      };
      async::spawn(io.get_executor(), "bench_forced", body);
    }
    state.ResumeTiming();
    io.run();
    ++bursts;
    if (served != 100) state.SkipWithError("not every caller was served");
  }
  state.counters["requests"] = bursts ? static_cast<double>(requests.load()) / bursts : 0;
}

}  // namespace

BENCHMARK(access_fast_path)->Threads(64)->UseRealTime();
BENCHMARK(atomic_shared_ptr_load)->Threads(64)->UseRealTime();
BENCHMARK(forced_burst_100)->UseRealTime();
BENCHMARK_MAIN();
