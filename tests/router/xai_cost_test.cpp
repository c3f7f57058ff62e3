// The xAI plan's cost, from the fall of its prepaid balance between calls: two reads against a fake xAI
// API on loopback, an observer that keeps the lowest balance seen, and every way the path gives up.
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/log/log.h"
#include "cost_rig.h"
#include "events/event_payload.h"
#include "print.h"
#include "router/chat_cost.h"
#include "router_rig.h"

namespace corvane::router::xai_cost_test {

using namespace cost_testing;
using events::EventPayload;
namespace payload = events::payload;

constexpr std::string_view kNoDelta = "xAI billing read had no prepaid balance delta or no seated baseline";

// The plan engine's balance rule: the first reading seats the baseline; each later one answers how far
// it lies below the baseline (0 when above) and keeps the lower of the two.
class BaselineObserver final : public PlanUsageObserver {
 public:
  void observe_rate_limits(RateLimitSnapshot&&) override {}
  std::optional<std::uint64_t> observe_balance(std::optional<std::uint64_t> reading) override {
    std::lock_guard lk(mu_);
    readings.push_back(reading);
    if (!reading) return std::nullopt;
    if (!baseline_) {
      baseline_ = reading;
      return std::nullopt;
    }
    const std::uint64_t drop = *reading <= *baseline_ ? *baseline_ - *reading : 0;
    baseline_ = std::min(*baseline_, *reading);
    return drop;
  }
  std::vector<std::optional<std::uint64_t>> readings;

 private:
  std::mutex mu_;
  std::optional<std::uint64_t> baseline_;
};

std::string billing(std::int64_t prepaid_cents, std::int64_t cap_cents = 0) {
  return R"({"config":{"prepaidBalance":{"val":)" + std::to_string(prepaid_cents) + R"(},"onDemandCap":{"val":)" +
         std::to_string(cap_cents) + "}}}";
}

struct XaiRig : CostRig {
  std::shared_ptr<testing::FakeTokenSource> tokens =
      std::make_shared<testing::FakeTokenSource>("https://api.x.ai/v1");
  std::shared_ptr<BaselineObserver> observer = std::make_shared<BaselineObserver>();

  // Settles one xai_plan call; its records are what the log gained.
  std::vector<events::EventRecord> settle(std::string call_id, bool with_handles = true) {
    const auto before = rows().size();
    run([&]() -> asio::awaitable<void> {
      chat::CostSettlement s{settings::EndpointKind::XaiPlan,
                             std::unexpected(RouterError(RouterError::ConfigError{"ignored"})),
                             call_id,
                             "actor-x",
                             *writer,
                             with_handles ? std::optional<Router::XaiPlanHandles>({tokens, observer}) : std::nullopt,
                             "gen-ignored"};
      auto op = chat::settle_call_cost(std::move(s));
      co_await std::move(op);
    });
    auto all = rows();
    return std::vector<events::EventRecord>(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
  }
};

EventPayload resolved(std::string call_id, std::uint64_t micros) {
  return EventPayload{payload::CallCostResolved{call_id, micros}};
}
EventPayload abandoned(std::string call_id, std::string reason) {
  return EventPayload{payload::CostResolutionAbandoned{call_id, reason}};
}

TEST(XaiCost, EachCallIsChargedTheDropBelowTheLowestBalanceSeen) {
  XaiRig rig;
  rig.fake.on("GET", "/v1/user", FakeReply::json(200, R"({"userId":"u-42","subscriptionTier":"SuperGrok"})"));
  const std::int64_t balances[] = {1234, 1200, 5000, 4990, 1100};
  for (auto cents : balances) rig.fake.on("GET", "/v1/billing", FakeReply::json(200, billing(cents)), 1);
  const EventPayload expected[] = {abandoned("c0", std::string(kNoDelta)), resolved("c1", 340'000), resolved("c2", 0),
                                   resolved("c3", 0), resolved("c4", 1'000'000)};
  for (std::size_t i = 0; i < std::size(balances); ++i) {
    const auto got = rig.settle("c" + std::to_string(i));
    ASSERT_EQ(got.size(), 1u) << i;
    EXPECT_EQ(got[0].payload, expected[i]) << i;
    EXPECT_EQ(got[0].actor_id.view(), "actor-x");
  }
  EXPECT_EQ(rig.observer->readings,
            (std::vector<std::optional<std::uint64_t>>{12'340'000, 12'000'000, 50'000'000, 49'900'000, 11'000'000}));

  const auto requests = rig.fake.requests();
  ASSERT_EQ(requests.size(), 10u);
  for (std::size_t i = 0; i < requests.size(); i += 2) {
    EXPECT_EQ(requests[i].path, "/v1/user");
    EXPECT_EQ(requests[i].query, "include=subscription");
    EXPECT_EQ(requests[i].header("x-userid"), std::nullopt);
    EXPECT_EQ(requests[i + 1].path, "/v1/billing");
    EXPECT_EQ(requests[i + 1].query, "format=credits");
    EXPECT_EQ(requests[i + 1].header("x-userid"), "u-42");
    for (const auto* r : {&requests[i], &requests[i + 1]}) {
      EXPECT_EQ(r->header("Authorization"), "Bearer plan-token");
      EXPECT_EQ(r->header("User-Agent"), "brisklode/1.2.3");
    }
  }
}

TEST(XaiCost, AnUnmeteredAccountCostsNothingAndAnOnDemandOneWithoutBalanceIsAbandoned) {
  XaiRig rig;
  rig.fake.on("GET", "/v1/user", FakeReply::json(200, R"({"userId":""})"));
  rig.fake.on("GET", "/v1/billing", FakeReply::json(200, billing(0)), 2);
  rig.fake.on("GET", "/v1/billing", FakeReply::json(200, billing(0, 500)), 1);
  EXPECT_EQ(rig.settle("c0").at(0).payload, resolved("c0", 0));
  EXPECT_EQ(rig.settle("c1").at(0).payload, resolved("c1", 0));
  EXPECT_EQ(rig.observer->readings, (std::vector<std::optional<std::uint64_t>>{0, 0}));
  EXPECT_EQ(rig.settle("c2").at(0).payload, abandoned("c2", std::string(kNoDelta)));
  EXPECT_EQ(rig.observer->readings.size(), 2u);  // not asked without a balance on a metered account
  // An empty userId is no reason to stop: the billing read is made with it.
  EXPECT_EQ(rig.fake.requests().size(), 6u);
}

TEST(XaiCost, EveryFailureIsAbandonedWithItsReason) {
  struct Case {
    std::string name;
    std::optional<FakeReply> user;
    std::optional<FakeReply> bill;
    bool token_fails;
    bool with_handles;
    std::string reason;
    std::size_t requests;
  };
  const Case cases[] = {
      {"no handles", std::nullopt, std::nullopt, false, false,
       "xAI cost resolver is missing its token source or usage observer", 0},
      {"token", std::nullopt, std::nullopt, true, true,
       "xAI billing authentication failed: configuration error: no xAI token", 0},
      {"401", FakeReply::text(401, ""), std::nullopt, false, true,
       "xAI billing read failed: the plan endpoint returned status 401", 1},
      {"null user", FakeReply::json(200, R"({"userId":null})"), std::nullopt, false, true,
       "xAI billing read failed: Brisklode could not read your xAI plan usage: the user read named no userId", 1},
      {"control byte", FakeReply::json(200, R"({"userId":"a\u0001b"})"), std::nullopt, false, true,
       "xAI billing read failed: network error reaching the plan endpoint: the user read named a userId that cannot "
       "be sent as a header",
       1},
      {"no config", FakeReply::json(200, R"({"userId":"u"})"), FakeReply::json(200, "{}"), false, true,
       "xAI billing read failed: Brisklode could not read your xAI plan usage: no config in the billing response", 2},
      {"billing 503", FakeReply::json(200, R"({"userId":"u"})"),
       FakeReply::json(503, R"({"error":{"message":"billing is down"}})"), false, true,
       "xAI billing read failed: billing is down", 2},
  };
  for (const auto& c : cases) {
    XaiRig rig;
    if (c.user) rig.fake.on("GET", "/v1/user", *c.user);
    if (c.bill) rig.fake.on("GET", "/v1/billing", *c.bill);
    if (c.token_fails) rig.tokens->failure = RouterError(RouterError::ConfigError{"no xAI token"});
    const auto got = rig.settle("c", c.with_handles);
    ASSERT_EQ(got.size(), 1u) << c.name;
    EXPECT_EQ(got[0].payload, abandoned("c", c.reason)) << c.name;
    EXPECT_EQ(rig.fake.requests().size(), c.requests) << c.name;
    EXPECT_TRUE(rig.observer->readings.empty()) << c.name;
  }
}

TEST(XaiCost, ARefusedResolvedRecordOnlyWarns) {
  XaiRig rig;
  rig.fake.on("GET", "/v1/user", FakeReply::json(200, R"({"userId":"u"})"));
  rig.fake.on("GET", "/v1/billing", FakeReply::json(200, billing(0)));
  rig.refuse("call.cost.resolved");
  log::Capture capture;
  EXPECT_TRUE(rig.settle("c9").empty());
  ASSERT_EQ(capture.count("corvane_router::cost_resolver", "failed to persist xAI CallCostResolved"), 1u);
  for (const auto& r : capture.records()) {
    if (r.message != "failed to persist xAI CallCostResolved") continue;
    EXPECT_EQ(*r.field("call_id"), "c9");
    EXPECT_TRUE(r.field("error")->starts_with("sqlite: ")) << *r.field("error");
  }
}

}  // namespace corvane::router::xai_cost_test
