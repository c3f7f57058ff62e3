// Handing out a fresh access token beside the FIFO mutex it queues on, measured in the same run: 64
// coroutines on two threads each ask the account service for a token (the session lock taken and
// released, the expiry checked, the token copied) beside 64 coroutines that only take and release an
// async mutex of the same kind. The target: the token path within twice the bare lock's time.
#include <benchmark/benchmark.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include <functional>
#include <memory>
#include <thread>

#include "account/account_service.h"
#include "base/async/semaphore.h"
#include "platform/secrets/memory_secret_store.h"
#include "settings/keyring.h"

namespace {

using namespace corvane;

constexpr int kCallers = 64;
constexpr int kCallsEach = 200;

// Runs `kCallers` copies of `task` on an io_context served by two threads, to the end.
void run_callers(const std::function<asio::awaitable<void>()>& task) {
  asio::io_context io;
  for (int c = 0; c < kCallers; ++c) asio::co_spawn(io, task, [](std::exception_ptr) {});
  std::thread helper([&io] { io.run(); });
  io.run();
  helper.join();
}

std::shared_ptr<account::AccountService> fresh_service(settings::keyring::Keychain& keychain) {
  const std::string text =
      R"({"access_token":"eyJhbGciOiJIUzI1NiJ9.payload-of-a-typical-length-access-token.signature","refresh_token":"r",)"
      R"("expires_at":9000000000,"user_id":"u","email":"bench@example.test"})";
  auto store = std::make_shared<platform::MemorySecretStore>();
  store->plant("brisklode-auth", "session.v1", text, platform::MemorySecretStore::EntryKind::Blob);
  keychain.install_default(store);
  account::AccountServiceOptions options;
  options.backend.base_url = "https://account.example.test";
  options.keychain = &keychain;
  return account::AccountService::restore(std::move(options));
}

void BM_access_token_64_callers(benchmark::State& state) {
  settings::keyring::Keychain keychain([] {
    return std::unexpected(platform::SecretStoreError{platform::SecretStoreErrorKind::Unavailable, "unused"});
  });
  auto service = fresh_service(keychain);
  for (auto _ : state) {
    run_callers([service]() -> asio::awaitable<void> {
      for (int i = 0; i < kCallsEach; ++i) {
        auto token = co_await service->access_token();
        benchmark::DoNotOptimize(token);
      }
    });
  }
  state.SetItemsProcessed(state.iterations() * kCallers * kCallsEach);
}

void BM_fifo_mutex_64_callers_anchor(benchmark::State& state) {
  auto mutex = std::make_shared<async::Mutex>();
  for (auto _ : state) {
    run_callers([mutex]() -> asio::awaitable<void> {
      for (int i = 0; i < kCallsEach; ++i) {
        auto guard = co_await mutex->lock();
        benchmark::DoNotOptimize(guard);
      }
    });
  }
  state.SetItemsProcessed(state.iterations() * kCallers * kCallsEach);
}

}  // namespace

BENCHMARK(BM_access_token_64_callers)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_fifo_mutex_64_callers_anchor)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_MAIN();
