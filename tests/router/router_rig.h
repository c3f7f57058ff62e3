#pragma once
// A router on a manual clock, with catalog caches of its own and an io_context on the test thread that
// runs its warm-ups; and fakes of the hooks.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/uuid.h"
#include "events/event_log.h"
#include "events/event_scope.h"
#include "router/router.h"
#include "settings/document/settings.h"
#include "settings/openrouter/alias.h"
#include "settings/openrouter/catalog_cache.h"
#include "settings/plans/plan_catalog.h"
#include "testkit/temp_dir.h"

namespace corvane::router::testing {

using settings::EndpointKind;
using settings::ModelBinding;
using settings::ModelRole;
using settings::PlanProviderId;

inline ModelBinding binding(std::string model, std::string upstream = "",
                            EndpointKind kind = EndpointKind::OpenRouter) {
  return ModelBinding{std::move(model), std::move(upstream), std::nullopt, kind};
}

inline settings::CatalogEndpoint endpoint(std::string tag, std::uint64_t window) {
  settings::CatalogEndpoint e;
  e.tag = std::move(tag);
  e.context_length = window;
  return e;
}

struct RouterRig {
  testkit::TempDir dir{"corvane-router"};
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  asio::io_context io;
  std::shared_ptr<settings::CatalogCache> endpoints = std::make_shared<settings::CatalogCache>(clock);
  std::shared_ptr<settings::AliasCache> aliases = settings::alias::make_cache(clock);
  std::shared_ptr<settings::ModelsCatalog> models = std::make_shared<settings::ModelsCatalog>(clock);
  std::shared_ptr<settings::PlanCatalogs> plans = std::make_shared<settings::PlanCatalogs>(clock, models);
  std::optional<events::WriterHandle> writer;
  std::unique_ptr<Router> router;

  // `with_runtime` false: the router has nowhere to run warm-ups.
  explicit RouterRig(settings::Settings s = {}, bool with_runtime = true, std::string key = "sk-or-first") {
    const auto task = ids::new_uuid_v7();
    const auto folder = dir / ("task-" + task.to_string());
    std::filesystem::create_directories(folder);
    auto log = events::EventLog::open(folder / "events.db", events::EventScope::task(task));
    EXPECT_TRUE(log.has_value()) << log.error().message();
    writer = std::move(*log).into_writer();
    RouterOptions options;
    options.clock = clock;
    if (with_runtime) options.executor = io.get_executor();
    options.endpoint_cache = endpoints;
    options.aliases = aliases;
    options.plan_catalogs = plans;
    auto made = Router::make(std::make_shared<const settings::Settings>(std::move(s)), *writer,
                             settings::SecretString(key), std::move(options));
    EXPECT_TRUE(made.has_value());
    router = std::move(*made);
  }
  ~RouterRig() {
    // Warm-ups still parked go with the io_context, before the caches they point at.
    router.reset();
  }

  // Puts `rows` in the endpoint cache as if fetched now.
  void cache_endpoints(const std::string& model, std::vector<settings::CatalogEndpoint> rows) {
    endpoints->insert(model, std::make_shared<const settings::EndpointList>(std::move(rows)), clock->now_steady());
  }
  // Puts a plan catalog listing `rows` in the plan's slot as if fetched now.
  void cache_plan(PlanProviderId plan, std::vector<settings::CatalogModel> rows) {
    auto catalog = std::make_shared<settings::PlanCatalog>();
    catalog->models = std::move(rows);
    auto& slot = plans->slot(plan);
    ASSERT_TRUE(slot.store(settings::PlanCatalogResult(std::move(catalog)), slot.generation()));
  }

  // Runs handlers until none is ready.
  void settle() {
    io.restart();
    io.poll();
  }
  // Runs until no work is left (warm-ups waiting on the network included).
  void drain() {
    io.restart();
    io.run();
  }
  template <class T>
  T await(std::function<asio::awaitable<T>()> fn) {
    std::optional<T> out;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> { out.emplace(co_await fn()); }, [](std::exception_ptr e) {
      if (e) ADD_FAILURE() << "coroutine threw";
    });
    drain();
    EXPECT_TRUE(out.has_value());
    return std::move(*out);
  }
};

inline settings::CatalogModel plan_model(std::string id, std::optional<std::uint64_t> window) {
  settings::CatalogModel m;
  m.id = std::move(id);
  m.context_length = window;
  return m;
}

// A token source that hands out fixed credentials (or a fixed error) and counts the asks.
class FakeTokenSource final : public PlanTokenSource {
 public:
  explicit FakeTokenSource(std::string api_base) : api_base_(std::move(api_base)) {}
  std::optional<RouterError> failure;
  int asks = 0;
  asio::awaitable<std::expected<PlanCredentials, RouterError>> current() override { return give(); }
  asio::awaitable<std::expected<PlanCredentials, RouterError>> refresh() override { return give(); }

 private:
  asio::awaitable<std::expected<PlanCredentials, RouterError>> give() {
    ++asks;
    if (failure) co_return std::unexpected(*failure);
    co_return PlanCredentials{settings::SecretString("plan-token"), std::nullopt, api_base_};
  }
  std::string api_base_;
};

class FakeUsage final : public PlanUsageObserver {
 public:
  void observe_rate_limits(RateLimitSnapshot&&) override {}
  std::optional<std::uint64_t> observe_balance(std::optional<std::uint64_t>) override { return std::nullopt; }
};

class FakeWakeSink final : public WakeBindingSink {
 public:
  std::vector<std::string> settled_keys;
  void settled(std::string session_key, settings::WakeBindingDirective) override {
    settled_keys.push_back(std::move(session_key));
  }
};

class FakeCredit final : public CreditObserver {
 public:
  void on_out_of_credits() override {}
  void on_call_succeeded() override {}
};

}  // namespace corvane::router::testing
