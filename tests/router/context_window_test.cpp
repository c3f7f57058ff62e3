// Context windows: the lookup in the cached catalogs, the background warm-up that never makes a caller
// wait, and the awaited lookup, against the fake HTTPS provider standing in for OpenRouter and a plan.
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>
#include <thread>

#include "base/async/async_testkit.h"
#include "base/log/log.h"
#include "router/router_rig.h"
#include "testkit/fake_https.h"
#include "testkit/http_support.h"

namespace corvane::router::context_window_test {

using namespace corvane::router::testing;
using testkit::FakeHttps;
using testkit::FakeReply;
using testkit::FakeRequest;

constexpr const char* kPlanBase = "https://plan.example.test/v1";
constexpr std::string_view kWarmFailed = "catalog warm failed";
constexpr std::string_view kResolveFailed = "catalog warm failed; context window unresolved this turn";

std::string endpoints_body(std::uint64_t window) {
  return R"({"data":{"endpoints":[{"tag":"deepinfra","provider_name":"DeepInfra","context_length":)" +
         std::to_string(window) + R"(,"supported_parameters":[]}]}})";
}

struct Windows : ::testing::Test {
  FakeHttps fake{{.hosts = {"openrouter.ai", "plan.example.test"}}};
  net::ScopedTransportOverride route{{"127.0.0.1", fake.port(), fake.ca_pem()}};
  RouterRig rig;
  Router& r = *rig.router;

  std::size_t hits(std::string_view path) const {
    std::size_t n = 0;
    for (const auto& q : fake.requests()) n += q.path == path;
    return n;
  }
  std::uint32_t resolve(ModelBinding b) {
    return rig.await<std::uint32_t>([this, b]() { return r.resolve_context_window(b); });
  }
};

TEST_F(Windows, ConcurrentColdLookupsShareOneWarmUpAndThenHit) {
  fake.on("GET", "/api/v1/models/a/one/endpoints", FakeReply::json(200, endpoints_body(64'000)));
  log::Capture capture;
  for (int i = 0; i < 8; ++i) EXPECT_EQ(r.context_window(binding("a/one", "deepinfra")), 0u) << "lookup " << i;
  EXPECT_EQ(r.endpoint_warm_lock("a/one")->available(), 0u) << "one warm-up holds the model's lock";
  rig.drain();

  EXPECT_EQ(hits("/api/v1/models/a/one/endpoints"), 1u);
  EXPECT_EQ(r.endpoint_warm_lock("a/one")->available(), 1u);
  EXPECT_EQ(r.context_window(binding("a/one", "deepinfra")), 64'000u);
  EXPECT_EQ(resolve(binding("a/one", "deepinfra")), 64'000u);
  EXPECT_EQ(hits("/api/v1/models/a/one/endpoints"), 1u) << "the awaited lookup hit the cache";
  EXPECT_EQ(capture.count("corvane_router::router", kWarmFailed), 0u);
}

TEST_F(Windows, AnAwaitedLookupFetchesOnce) {
  fake.on("GET", "/api/v1/models/a/one/endpoints", FakeReply::json(200, endpoints_body(32'000)));
  EXPECT_EQ(resolve(binding("a/one", "")), 32'000u);
  EXPECT_EQ(resolve(binding("a/one", "")), 32'000u);
  EXPECT_EQ(hits("/api/v1/models/a/one/endpoints"), 1u);
}

TEST_F(Windows, FailuresLogOnceAndFreeTheLock) {
  fake.on("GET", "/api/v1/models/a/broken/endpoints", FakeReply::json(500, R"({"error":{"message":"down"}})"));
  {
    log::Capture capture;
    EXPECT_EQ(r.context_window(binding("a/broken", "x")), 0u);
    EXPECT_EQ(r.context_window(binding("a/broken", "x")), 0u);
    rig.drain();
    auto records = capture.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, log::Level::warn);
    EXPECT_EQ(records[0].target, "corvane_router::router");
    EXPECT_EQ(records[0].message, kWarmFailed);
    EXPECT_EQ(*records[0].field("endpoint"), "openrouter");
    EXPECT_EQ(*records[0].field("model"), "a/broken");
    EXPECT_FALSE(records[0].field("error")->empty());
    EXPECT_EQ(r.endpoint_warm_lock("a/broken")->available(), 1u);
  }
  {
    log::Capture capture;
    EXPECT_EQ(resolve(binding("a/broken", "x")), 0u);
    EXPECT_EQ(capture.count("corvane_router::router", kResolveFailed), 1u);
    EXPECT_EQ(r.endpoint_warm_lock("a/broken")->available(), 1u) << "free for the next attempt";
  }
  EXPECT_EQ(hits("/api/v1/models/a/broken/endpoints"), 2u) << "no memory of the failure: each attempt fetches";
}

TEST_F(Windows, AnAbandonedAwaitedLookupFreesTheLock) {
  auto hold = std::make_shared<std::promise<void>>();
  auto held = hold->get_future().share();
  FakeReply reply = FakeReply::json(200, endpoints_body(1'000));
  fake.on("GET", "/api/v1/models/a/slow/endpoints", [held, reply](const FakeRequest&) {
    held.wait();
    return reply;
  });
  std::optional<std::uint32_t> got;
  auto waiter = corvane_async_testkit::start(rig.io, [&]() -> asio::awaitable<void> {
    got = co_await r.resolve_context_window(binding("a/slow", ""));
  });
  while (fake.requests().empty()) {
    rig.settle();
    std::this_thread::yield();
  }
  EXPECT_EQ(r.endpoint_warm_lock("a/slow")->available(), 0u);
  log::Capture capture;
  waiter.cancel();
  rig.settle();
  EXPECT_EQ(got, std::optional<std::uint32_t>(0u)) << "a caller that gives up answers 0";
  EXPECT_TRUE(capture.records().empty()) << "giving up is not a failed fetch";
  EXPECT_EQ(r.endpoint_warm_lock("a/slow")->available(), 1u);
  hold->set_value();
  rig.drain();
}

TEST_F(Windows, EndpointChoiceByUpstream) {
  rig.cache_endpoints("m/multi", {endpoint("novita/fp8", 100'000), endpoint("DeepInfra", 64'000),
                                  endpoint("together", 200'000)});
  rig.cache_endpoints("m/none", {});
  rig.cache_endpoints("m/huge", {endpoint("big", 1ull << 40)});
  struct Case {
    ModelBinding b;
    std::optional<std::uint32_t> want;
  };
  for (const Case& c : {
           Case{binding("m/multi", "deepinfra"), 64'000},     // tag matched ignoring ASCII case
           Case{binding("m/multi", "NOVITA/FP8"), 100'000},
           Case{binding("m/multi", "nobody"), 64'000},        // no match: the smallest
           Case{binding("m/multi", ""), 200'000},             // no upstream: the largest
           Case{binding("m/none", "x"), 0},                   // an empty list is known: 0
           Case{binding("m/huge", "big"), 4'294'967'295u},    // capped
           Case{binding("m/cold", "x"), std::nullopt},        // not cached
       }) {
    EXPECT_EQ(r.cached_context_window(c.b), c.want) << c.b.model << " / " << c.b.upstream;
  }
  EXPECT_EQ(r.context_window(binding("", "x")), 0u);
  rig.settle();
  EXPECT_TRUE(fake.requests().empty());
}

TEST_F(Windows, APlanModelWithoutAWindowIsAHit) {
  auto source = std::make_shared<FakeTokenSource>(kPlanBase);
  r.with_plan_credentials(PlanProviderId::Kimi, source);
  rig.cache_plan(PlanProviderId::Kimi, {plan_model("kimi-nowin", std::nullopt), plan_model("kimi-k2", 262'144)});
  EXPECT_EQ(r.context_window(binding("kimi-nowin", "", EndpointKind::KimiPlan)), 0u);
  EXPECT_EQ(r.context_window(binding("kimi-k2", "", EndpointKind::KimiPlan)), 262'144u);
  rig.drain();
  EXPECT_TRUE(fake.requests().empty()) << "a listed model starts no fetch";
  EXPECT_EQ(source->asks, 0);
}

TEST_F(Windows, APlanWarmUpAsksItsSourceAndFillsThePlanCatalog) {
  fake.on("GET", "/v1/models", FakeReply::json(200, R"({"data":[{"id":"kimi-k2","context_length":262144}]})"));
  auto source = std::make_shared<FakeTokenSource>(kPlanBase);
  r.with_plan_credentials(PlanProviderId::Kimi, source);
  EXPECT_EQ(r.context_window(binding("kimi-k2", "", EndpointKind::KimiPlan)), 0u);
  rig.drain();
  EXPECT_EQ(source->asks, 1);
  EXPECT_EQ(hits("/v1/models"), 1u);
  ASSERT_FALSE(fake.requests().empty());
  EXPECT_EQ(fake.requests()[0].header("Authorization"), "Bearer plan-token");
  EXPECT_EQ(r.context_window(binding("kimi-k2", "", EndpointKind::KimiPlan)), 262'144u);
}

TEST_F(Windows, APlanWithoutASourceFailsWithItsName) {
  const std::string text = "this router has no MiniMax-plan credential source, so a plan-bound call cannot be made";
  log::Capture capture;
  EXPECT_EQ(resolve(binding("MiniMax-M2", "", EndpointKind::MinimaxPlan)), 0u);
  EXPECT_EQ(r.context_window(binding("MiniMax-M2", "", EndpointKind::MinimaxPlan)), 0u);
  rig.drain();
  auto records = capture.records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].message, kResolveFailed);
  EXPECT_EQ(records[1].message, kWarmFailed);
  for (const auto& rec : records) {
    EXPECT_EQ(*rec.field("endpoint"), "minimax_plan");
    EXPECT_EQ(*rec.field("error"), text);
  }
  EXPECT_TRUE(fake.requests().empty());
}

TEST(WindowsWithoutRuntime, AMissAnswersZeroAndStartsNothing) {
  RouterRig rig({}, /*with_runtime=*/false);
  EXPECT_EQ(rig.router->context_window(binding("a/one", "x")), 0u);
  EXPECT_EQ(rig.router->endpoint_warm_lock("a/one")->available(), 1u);
}

}  // namespace corvane::router::context_window_test
