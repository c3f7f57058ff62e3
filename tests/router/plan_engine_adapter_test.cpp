// A plan engine seen through the router's hooks: the two failure kinds the router tells apart, the
// credentials of a call, and what a rate-limit snapshot and a balance do to the engine.
#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include <memory>
#include <optional>

#include "base/async/runtime.h"
#include "base/clock.h"
#include "platform/secrets/memory_secret_store.h"
#include "router/plan_engine_adapter.h"
#include "router/rate_limits.h"
#include "settings/endpoint_kind.h"
#include "settings/plans/plan_engine.h"

namespace corvane_router_testing {
namespace {

using namespace corvane::settings;
using corvane::router::PlanCredentials;
using corvane::router::RouterError;
using Got = std::expected<PlanCredentials, RouterError>;

class AdapterTest : public testing::Test {
 protected:
  AdapterTest() : keychain_([] { return std::unexpected(corvane::platform::SecretStoreError{}); }) {
    keychain_.install_default(store_);
  }
  std::shared_ptr<PlanEngine> engine(std::optional<PlanAuthError> failure) {
    PlanEngineOptions o;
    o.keychain = &keychain_;
    o.clock = clock_;
    o.refresh_request = [failure](std::shared_ptr<const PlanEngine>, std::shared_ptr<const PlanTokens>)
        -> asio::awaitable<std::expected<PlanTokens, PlanAuthError>> {
      if (failure) co_return std::unexpected(*failure);
      PlanTokens t;
      t.access_token = SecretString(std::string_view("fresh"));
      t.refresh_token = SecretString(std::string_view("r1"));
      t.account_id = "acc";
      t.resource_url = "https://api.example/v1";
      t.expires_at = INT64_MAX;
      co_return t;
    };
    PlanTokens t;
    t.refresh_token = SecretString(std::string_view("r0"));
    t.resource_url = "https://api.example/v1";
    PlanStatus first;
    first.state = PlanState::Connected;
    return std::make_shared<PlanEngine>(PlanProviderId::Kimi, std::nullopt, first, std::move(t), o);
  }
  Got current(std::shared_ptr<PlanEngine> e) {
    auto source = std::make_shared<corvane::router::EnginePlanTokenSource>(e);
    std::optional<Got> out;
    auto body = [source, &out]() -> asio::awaitable<void> {
      auto op = source->current();
      out.emplace(co_await std::move(op));
    };
    asio::io_context io;
    corvane::async::spawn(io.get_executor(), "current", body);
    io.run();
    return std::move(*out);
  }

  std::shared_ptr<corvane::platform::MemorySecretStore> store_ =
      std::make_shared<corvane::platform::MemorySecretStore>();
  keyring::Keychain keychain_;
  std::shared_ptr<corvane::ManualClock> clock_ = std::make_shared<corvane::ManualClock>();
};

TEST_F(AdapterTest, TransientAndDeadTokenFailuresReachTheRouterAsItsTwoKinds) {
  const Got transient = current(engine(PlanAuthError::with_text(PlanAuthError::Kind::Network, "reset")));
  ASSERT_FALSE(transient);
  EXPECT_EQ(transient.error(), RouterError(RouterError::Network{"network error reaching the plan endpoint: reset"}));

  const Got dead = current(engine(PlanAuthError::of(PlanAuthError::Kind::Expired)));
  ASSERT_FALSE(dead);
  EXPECT_EQ(dead.error(),
            RouterError(RouterError::Auth{EndpointKind::KimiPlan, "your sign-in has expired — connect the account again"}));

  const Got ok = current(engine(std::nullopt));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->access_token.expose(), "fresh");
  EXPECT_EQ(ok->account_id, "acc");
  EXPECT_EQ(ok->api_base, "https://api.example/v1");
}

TEST_F(AdapterTest, SnapshotsAndBalancesReachTheEngine) {
  auto e = engine(std::nullopt);
  corvane::router::EnginePlanUsageObserver observer(e);
  corvane::router::RateLimitSnapshot snapshot;
  snapshot.plan_type = "pro";
  snapshot.reached_type.v = corvane::router::ReachedTypeUpdate::Set{"primary"};
  snapshot.limits = {{"codex", std::nullopt, corvane::router::RateLimitWindow{300, 1700000000, 42.0}, std::nullopt}};
  snapshot.credits = corvane::router::CreditsSnapshot{true, false, 1'500'000};
  observer.observe_rate_limits(std::move(snapshot));
  const auto usage = e->status().usage;
  ASSERT_TRUE(usage);
  EXPECT_EQ(usage->plan_type, "pro");
  EXPECT_EQ(usage->limit_reached_type, "primary");
  EXPECT_EQ(usage->primary, (UsageWindow{42.0, 300, 1700000000}));
  EXPECT_EQ(usage->credits.balance, 1.5);

  EXPECT_EQ(observer.observe_balance(500), std::nullopt);
  EXPECT_EQ(observer.observe_balance(300), 200u);
}

}  // namespace
}  // namespace corvane_router_testing
