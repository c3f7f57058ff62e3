// The router's shared state: the key slot, the two pools on the manual clock, the clients' limits and
// the hooks.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/async/async_testkit.h"
#include "base/log/log.h"
#include "router/print.h"
#include "router/router_rig.h"

namespace corvane::router::router_state_test {

using namespace std::chrono_literals;
using namespace corvane::router::testing;
using corvane_async_testkit::start;
using corvane_async_testkit::Started;
using Got = std::optional<std::expected<async::SemaphorePermit, RouterError>>;

TEST(RouterKey, ACallKeepsItsKeyAndTheOldKeyGoesWithItsLastHolder) {
  RouterRig rig;
  auto in_call = rig.router->api_key();
  std::weak_ptr<const settings::SecretString> old = in_call;
  rig.router->set_api_key(settings::SecretString("sk-or-second"));

  EXPECT_EQ(in_call->expose(), "sk-or-first") << "a running call must keep the key it took";
  auto next = rig.router->api_key();
  EXPECT_EQ(next->expose(), "sk-or-second");
  EXPECT_FALSE(old.expired()) << "the running call still holds the old key";

  auto another_holder = in_call;
  in_call.reset();
  EXPECT_FALSE(old.expired());
  another_holder.reset();
  // The holder's destructor zeroes the bytes (SecretString); here: nobody keeps them alive any more.
  EXPECT_TRUE(old.expired());
}

TEST(RouterClients, CarryTheirLimitsAndOnlyThePlainPlanClientAUserAgent) {
  RouterRig rig;
  struct Case {
    const net::Client* client;
    std::chrono::milliseconds whole;
    std::optional<std::string> agent;
  };
  for (const Case& c : {Case{&rig.router->general_client(), 120s, std::nullopt},
                        Case{&rig.router->plan_client(), 300s, std::nullopt},
                        Case{&rig.router->plain_plan_client(), 300s, "brisklode/1.2.3"}}) {
    EXPECT_EQ(c.client->config().connect_timeout, 10s);
    EXPECT_EQ(c.client->config().request_timeout, c.whole);
    EXPECT_EQ(c.client->config().user_agent, c.agent);
  }
  EXPECT_EQ(rig.router->api_base(), "https://openrouter.ai");
  EXPECT_EQ(rig.router->api_base().size(), 21u);
}

// Holds every permit of a pool, then lets tests queue behind them.
struct FullPool {
  RouterRig rig;
  Pool pool;
  std::vector<async::SemaphorePermit> held;

  explicit FullPool(Pool p) : pool(p) {
    const std::size_t capacity = p == Pool::Chat ? Router::kChatPermits : Router::kAuxPermits;
    for (std::size_t i = 0; i < capacity; ++i) {
      auto got = std::make_shared<Got>();
      start(rig.io, [this, got]() -> asio::awaitable<void> { got->emplace(co_await rig.router->acquire_permit(pool)); });
      rig.settle();
      EXPECT_TRUE(*got && (*got)->has_value());
      held.push_back(std::move(**got).value());
    }
    EXPECT_EQ(rig.router->available_permits(pool), 0u);
  }

  Started wait_for(std::shared_ptr<Got> got) {
    return start(rig.io, [this, got]() -> asio::awaitable<void> { got->emplace(co_await rig.router->acquire_permit(pool)); });
  }
};

TEST(RouterPools, TheFirstWaiterPastCapacityRunsOutAfter120sWithOneWarning) {
  for (Pool pool : {Pool::Chat, Pool::Aux}) {
    FullPool full(pool);
    log::Capture capture;
    auto got = std::make_shared<Got>();
    full.wait_for(got);
    full.rig.settle();
    full.rig.clock->advance(120s - 1ns);
    full.rig.settle();
    EXPECT_FALSE(got->has_value()) << "gave up before its time";
    full.rig.clock->advance(1ns);
    full.rig.settle();

    ASSERT_TRUE(got->has_value());
    ASSERT_FALSE((*got)->has_value());
    EXPECT_EQ((*got)->error(), RouterError(RouterError::QueueExhausted{120s}));
    auto records = capture.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, log::Level::warn);
    EXPECT_EQ(records[0].target, "corvane_router");
    EXPECT_EQ(records[0].message, "router concurrency pool saturated; permit acquire timed out");
    EXPECT_EQ(*records[0].field("pool"), pool_name(pool));
    EXPECT_EQ(*records[0].field("waited_secs"), "120");
    EXPECT_EQ(full.rig.writer->head_seq(), 0) << "a saturated pool writes no event";
    EXPECT_EQ(full.rig.router->available_permits(pool), 0u) << "the pool is as it was";
  }
}

TEST(RouterPools, WaitersAreServedInArrivalOrder) {
  FullPool full(Pool::Chat);
  std::vector<std::shared_ptr<Got>> waiters;
  for (int i = 0; i < 3; ++i) {
    waiters.push_back(std::make_shared<Got>());
    full.wait_for(waiters.back());
    full.rig.settle();
  }
  for (int freed = 1; freed <= 3; ++freed) {
    full.held.pop_back();
    full.rig.settle();
    for (int i = 0; i < 3; ++i) EXPECT_EQ(waiters[i]->has_value(), i < freed) << "after " << freed << " freed";
  }
}

TEST(RouterPools, APermitFreedAtTheDeadlineIsTaken) {
  FullPool full(Pool::Chat);
  log::Capture capture;
  auto got = std::make_shared<Got>();
  full.wait_for(got);
  full.rig.settle();
  // Both happen before the waiter runs again: the deadline is reached and a permit comes back.
  full.rig.clock->advance(120s);
  full.held.pop_back();
  full.rig.settle();
  ASSERT_TRUE(got->has_value());
  EXPECT_TRUE((*got)->has_value()) << (*got)->error().message();
  EXPECT_EQ(capture.count("corvane_router", "router concurrency pool saturated; permit acquire timed out"), 0u);
}

TEST(RouterPools, CancelledWaitersLeaveNothingBehind) {
  FullPool full(Pool::Aux);
  for (int i = 0; i < 10'000; ++i) {
    auto got = std::make_shared<Got>();
    Started waiter = full.wait_for(got);
    full.rig.settle();
    waiter.cancel();
    full.rig.settle();
    ASSERT_TRUE(got->has_value());
    ASSERT_EQ((*got)->error(), RouterError(RouterError::QueueExhausted{})) << "cycle " << i;
  }
  full.held.clear();
  EXPECT_EQ(full.rig.router->available_permits(Pool::Aux), Router::kAuxPermits);
  EXPECT_EQ(full.rig.router->available_permits(Pool::Chat), Router::kChatPermits);
}

TEST(RouterHooks, TheObserverRoleMayAlwaysFallBack) {
  for (bool allowed : {false, true}) {
    settings::Settings s;
    s.allow_provider_fallback = allowed;
    RouterRig rig(s);
    EXPECT_TRUE(rig.router->provider_fallback_allowed(ModelRole::Observer));
    EXPECT_EQ(rig.router->provider_fallback_allowed(ModelRole::Leader), allowed);
  }
}

TEST(RouterHooks, TheFirstWakeSinkStays) {
  RouterRig rig;
  auto first = std::make_shared<FakeWakeSink>();
  auto second = std::make_shared<FakeWakeSink>();
  EXPECT_TRUE(rig.router->set_wake_binding_sink(first));
  EXPECT_FALSE(rig.router->set_wake_binding_sink(second));
  EXPECT_EQ(rig.router->wake_binding_sink(), first);
  EXPECT_EQ(second.use_count(), 1) << "the refused sink is not kept";
}

TEST(RouterHooks, AMissingPlanSourceNamesThePlan) {
  RouterRig rig;
  auto kimi = std::make_shared<FakeTokenSource>("https://plan.example.test/v1");
  rig.router->with_plan_credentials(PlanProviderId::Kimi, kimi);
  struct Case {
    PlanProviderId plan;
    const char* text;
  };
  for (const Case& c : {
           Case{PlanProviderId::ChatGpt,
                "this router has no ChatGPT-plan credential source, so a plan-bound call cannot be made"},
           Case{PlanProviderId::Xai, "this router has no xAI-plan credential source, so a plan-bound call cannot be made"},
           Case{PlanProviderId::MiniMax,
                "this router has no MiniMax-plan credential source, so a plan-bound call cannot be made"},
       }) {
    auto got = rig.router->require_plan_credentials(c.plan);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), RouterError(RouterError::ConfigError{c.text}));
  }
  auto got = rig.router->require_plan_credentials(PlanProviderId::Kimi);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, kimi);
  EXPECT_EQ(rig.router->plan_credentials_for(EndpointKind::KimiPlan), kimi);
  EXPECT_EQ(rig.router->plan_credentials_for(EndpointKind::OpenRouter), nullptr);
}

TEST(RouterHooks, PerKindHandlesFollowTheBindingsEndpoint) {
  RouterRig rig;
  auto credit = std::make_shared<FakeCredit>();
  auto xai_tokens = std::make_shared<FakeTokenSource>("https://plan.example.test/v1");
  rig.router->with_credit_observer(credit).with_plan_credentials(PlanProviderId::Xai, xai_tokens);
  EXPECT_EQ(rig.router->credit_observer_for(binding("a/one", "x")), credit);
  EXPECT_EQ(rig.router->credit_observer_for(binding("grok-4", "", EndpointKind::XaiPlan)), nullptr);

  EXPECT_FALSE(rig.router->xai_plan_handles(EndpointKind::XaiPlan)) << "both hooks or none";
  auto usage = std::make_shared<FakeUsage>();
  rig.router->with_plan_usage_sink(PlanProviderId::Xai, usage);
  auto handles = rig.router->xai_plan_handles(EndpointKind::XaiPlan);
  ASSERT_TRUE(handles);
  EXPECT_EQ(handles->tokens, xai_tokens);
  EXPECT_EQ(handles->usage, usage);
  EXPECT_FALSE(rig.router->xai_plan_handles(EndpointKind::KimiPlan));
}

}  // namespace corvane::router::router_state_test
