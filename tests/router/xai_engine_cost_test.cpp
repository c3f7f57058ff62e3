// The xAI plan's call cost with the real plan engine behind the router's hooks: the engine's credit mark
// is the seated baseline that observations lower and usage reads raise.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cost_rig.h"
#include "events/event_payload.h"
#include "platform/secrets/memory_secret_store.h"
#include "print.h"
#include "router/chat_cost.h"
#include "router/plan_engine_adapter.h"
#include "settings/plans/endpoints.h"
#include "settings/plans/plan_engine.h"
#include "settings/plans/plan_usage_read.h"

namespace corvane::router::xai_engine_cost_test {

using namespace cost_testing;
using events::EventPayload;
namespace payload = events::payload;
namespace platform = corvane::platform;

constexpr std::string_view kNoDelta = "xAI billing read had no prepaid balance delta or no seated baseline";

std::string billing(std::int64_t prepaid_cents, std::int64_t cap_cents = 0) {
  return R"({"config":{"prepaidBalance":{"val":)" + std::to_string(prepaid_cents) + R"(},"onDemandCap":{"val":)" +
         std::to_string(cap_cents) + "}}}";
}

EventPayload resolved(std::string call_id, std::uint64_t micros) {
  return EventPayload{payload::CallCostResolved{call_id, micros}};
}
EventPayload abandoned(std::string call_id, std::string reason) {
  return EventPayload{payload::CostResolutionAbandoned{call_id, reason}};
}

struct EngineRig : CostRig {
  settings::Endpoints endpoints =
      settings::Endpoints::from_text(R"({"xai": {"api_base": "https://api.x.ai/v1", "chat_base": "https://api.x.ai/v1"}})");
  std::shared_ptr<platform::MemorySecretStore> store = std::make_shared<platform::MemorySecretStore>();
  settings::keyring::Keychain keychain{[] { return std::unexpected(platform::SecretStoreError{}); }};
  std::shared_ptr<settings::PlanEngine> engine;

  EngineRig() {
    keychain.install_default(store);
    settings::PlanEngineOptions o;
    o.keychain = &keychain;
    o.clock = clock;
    o.endpoints = &endpoints;
    settings::PlanTokens t;
    t.access_token = settings::SecretString(std::string_view("plan-token"));
    t.refresh_token = settings::SecretString(std::string_view("r0"));
    t.expires_at = clock->now_millis() / 1000 + 86'400;
    settings::PlanStatus first;
    first.state = settings::PlanState::Connected;
    engine = std::make_shared<settings::PlanEngine>(settings::PlanProviderId::Xai, std::nullopt, first, std::move(t), o);
  }

  EventPayload settle(std::string call_id) {
    const auto before = rows().size();
    Router::XaiPlanHandles handles{std::make_shared<EnginePlanTokenSource>(engine),
                                   std::make_shared<EnginePlanUsageObserver>(engine)};
    run([&]() -> asio::awaitable<void> {
      auto op = chat::resolve_xai_cost(handles, call_id, "actor-x", *writer);
      co_await std::move(op);
    });
    const auto all = rows();
    EXPECT_EQ(all.size(), before + 1);
    return all.back().payload;
  }

  void read_usage() {
    run([&]() -> asio::awaitable<void> {
      auto op = settings::plan::read_usage(engine);
      co_await std::move(op);
    });
  }
};

TEST(XaiEngineCost, TheFirstCallSeatsTheBaselineAndLaterOnesPayTheDrop) {
  EngineRig rig;
  rig.fake.on("GET", "/v1/user", FakeReply::json(200, R"({"userId":"u-1"})"));
  rig.fake.on("GET", "/v1/billing", FakeReply::json(200, billing(1250)), 1);
  rig.fake.on("GET", "/v1/billing", FakeReply::json(200, billing(1234)), 1);
  EXPECT_EQ(rig.settle("c0"), abandoned("c0", std::string(kNoDelta)));
  EXPECT_EQ(rig.engine->credit_mark(), 12'500'000u);
  EXPECT_EQ(rig.settle("c1"), resolved("c1", 160'000));
  EXPECT_EQ(rig.engine->credit_mark(), 12'340'000u);
}

TEST(XaiEngineCost, ARiseIsFreeAndOnlyAUsageReadLiftsTheMark) {
  EngineRig rig;
  rig.fake.on("GET", "/v1/user", FakeReply::json(200, R"({"userId":"u-1"})"));
  for (const std::int64_t cents : {500, 2000, 1900, 2000, 1900})
    rig.fake.on("GET", "/v1/billing", FakeReply::json(200, billing(cents)), 1);
  EXPECT_EQ(rig.settle("c0"), abandoned("c0", std::string(kNoDelta)));
  EXPECT_EQ(rig.settle("c1"), resolved("c1", 0));
  EXPECT_EQ(rig.engine->credit_mark(), 5'000'000u) << "a rise never lifts the baseline";
  EXPECT_EQ(rig.settle("c2"), resolved("c2", 0));
  // The usage read sees the top-up and raises the mark, so the next drop is counted from it.
  rig.read_usage();
  EXPECT_EQ(rig.engine->credit_mark(), 20'000'000u);
  EXPECT_EQ(rig.settle("c3"), resolved("c3", 1'000'000));
}

TEST(XaiEngineCost, AccountsWithoutABalance) {
  {
    EngineRig rig;
    rig.fake.on("GET", "/v1/user", FakeReply::json(200, R"({"userId":"u-1"})"));
    rig.fake.on("GET", "/v1/billing", FakeReply::json(200, billing(0)));
    EXPECT_EQ(rig.settle("c0"), resolved("c0", 0));
    EXPECT_EQ(rig.engine->credit_mark(), 0u) << "seated at 0";
    EXPECT_EQ(rig.settle("c1"), resolved("c1", 0));
  }
  {
    EngineRig rig;
    rig.fake.on("GET", "/v1/user", FakeReply::json(200, R"({"userId":"u-1"})"));
    rig.fake.on("GET", "/v1/billing", FakeReply::json(200, billing(0, 1000)));
    EXPECT_EQ(rig.settle("c0"), abandoned("c0", std::string(kNoDelta)));
    EXPECT_EQ(rig.settle("c1"), abandoned("c1", std::string(kNoDelta)));
    EXPECT_EQ(rig.engine->credit_mark(), std::nullopt);
  }
}

TEST(XaiEngineCost, FailedReadsAreAbandonedWithTheirReason) {
  const std::string prefix = "xAI billing read failed: Brisklode could not read your xAI plan usage: ";
  std::string euros;
  for (int i = 0; i < 100; ++i) euros += "€";
  // "xAI billing read failed: " is 25 bytes; 57 three-byte characters fit in the next 172, then "…".
  std::string cut = "xAI billing read failed: ";
  for (int i = 0; i < 57; ++i) cut += "€";
  cut += "…";
  struct Case {
    const char* name;
    std::string user;
    std::optional<FakeReply> bill;
    std::string reason;
    std::size_t requests;
  };
  const Case cases[] = {
      {"no config", R"({"userId":"u"})", FakeReply::json(200, "{}"), prefix + "no config in the billing response", 2},
      {"no userId", R"({"subscriptionTier":"SuperGrok"})", FakeReply::json(200, billing(100)),
       prefix + "the user read named no userId", 1},
      {"a long reason", R"({"userId":"u"})", FakeReply::json(503, R"({"error":{"message":")" + euros + R"("}})"), cut,
       2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EngineRig rig;
    rig.fake.on("GET", "/v1/user", FakeReply::json(200, c.user));
    if (c.bill) rig.fake.on("GET", "/v1/billing", *c.bill);
    EXPECT_EQ(rig.settle("c"), abandoned("c", c.reason));
    EXPECT_LE(c.reason.size(), 200u);
    EXPECT_EQ(rig.fake.requests().size(), c.requests);
    EXPECT_EQ(rig.engine->credit_mark(), std::nullopt);
  }
}

}  // namespace corvane::router::xai_engine_cost_test
