// Recovery of open costs at start-up, on a real log: which Pendings get a resolver, with which
// generation, actor and age; rows it must skip and rows that stop it; and a recovered call that is old
// enough to be given up.
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "base/log/log.h"
#include "cost_rig.h"
#include "events/event_payload.h"
#include "print.h"
#include "router/cost_recovery.h"
#include "router_rig.h"

namespace corvane::router::cost_recovery_test {

using namespace cost_testing;
using events::EventPayload;
namespace payload = events::payload;

constexpr std::string_view kTarget = "corvane_router::cost_recovery";
constexpr std::string_view kRespawn = "respawning cost resolver for unresolved Pending row";

// A row to put in the log, with the time to move the clock by before it.
struct Row {
  std::variant<EventPayload, events::RawEvent> payload;
  std::string actor = "actor-1";
  std::chrono::nanoseconds after{0};
};

Row pending(std::string call, std::string gen, std::string actor = "actor-1", std::chrono::nanoseconds after = {}) {
  return Row{EventPayload{payload::CostResolutionPending{call, gen}}, std::move(actor), after};
}
Row resolved(std::string call) { return Row{EventPayload{payload::CallCostResolved{call, 10}}}; }
Row abandoned(std::string call) { return Row{EventPayload{payload::CostResolutionAbandoned{call, "why"}}}; }
Row raw(std::string kind, std::string text) { return Row{events::RawEvent{std::move(kind), std::move(text)}}; }
Row other() { return Row{EventPayload{payload::SessionTitleSet{"session-1", "a title"}}}; }

void write(CostRig& rig, std::vector<Row> rows) {
  for (auto& row : rows) {
    rig.clock->advance(row.after);
    rig.run([&]() -> asio::awaitable<void> {
      if (auto* typed = std::get_if<EventPayload>(&row.payload)) {
        auto op = rig.writer->append(std::move(*typed), row.actor);
        auto r = co_await std::move(op);
        EXPECT_TRUE(r.has_value()) << r.error().message();
      } else {
        auto op = rig.writer->append_raw(std::move(std::get<events::RawEvent>(row.payload)), row.actor);
        auto r = co_await std::move(op);
        EXPECT_TRUE(r.has_value()) << r.error().message();
      }
    });
  }
}

struct Respawned {
  std::expected<std::size_t, cost_recovery::CostRecoveryError> result = std::size_t{0};
  std::vector<log::Record> records;
};

Respawned recover(CostRig& rig, std::optional<std::expected<OpenRouterClient, RouterError>> env = std::nullopt) {
  auto reader = events::EventReader::open(rig.db);
  EXPECT_TRUE(reader.has_value());
  log::Capture capture;
  Respawned out;
  out.result = cost_recovery::respawn_with(env ? std::move(*env) : rig.client(), *reader, *rig.clock, rig.io.get_executor());
  for (auto& r : capture.records())
    if (r.target == kTarget) out.records.push_back(std::move(r));
  return out;
}

TEST(CostRecovery, OnlyPendingsNoSettlingRecordAnswersGetAResolver) {
  CostRig rig;
  write(rig, {
                 pending("c-resolved", "g1"), resolved("c-resolved"),          // settled after
                 abandoned("c-early"), pending("c-early", "g2"),               // settled before
                 resolved("c-lonely"),                                         // settles nothing open
                 other(),                                                      // not a cost
                 pending("c-twice", "g-old", "actor-old"),                     // replaced whole
                 pending("c-twice", "g-new", "actor-new", 119min + 59s),       // 119:59 before recovery ...
                 raw("call.cost.resolved", R"({"CallCostResolved":{"call_id":7}})"),  // unreadable object: skipped
             });
  auto got = recover(rig);
  ASSERT_TRUE(got.result.has_value()) << got.result.error().message();
  EXPECT_EQ(*got.result, 1u);
  ASSERT_EQ(got.records.size(), 1u);
  const auto& r = got.records[0];
  EXPECT_EQ(r.level, log::Level::info);
  EXPECT_EQ(r.message, kRespawn);
  EXPECT_EQ(*r.field("call_id"), "c-twice");
  EXPECT_EQ(*r.field("generation_id"), "g-new");
  EXPECT_EQ(*r.field("actor_id"), "actor-new");
  EXPECT_EQ(*r.field("age_minutes"), "0");

  rig.clock->advance(119min + 59s);
  got = recover(rig);
  ASSERT_EQ(got.records.size(), 1u);
  EXPECT_EQ(*got.records[0].field("age_minutes"), "119");
}

TEST(CostRecovery, AgesCountFromThePendingAndNeverGoBelowZero) {
  CostRig rig;
  write(rig, {pending("c1", "g1"), pending("c2", "g2", "actor-1", 10min), pending("c3", "g3", "actor-1", 5min)});
  rig.clock->advance(1min);
  auto got = recover(rig);
  ASSERT_EQ(got.result.value_or(0), 3u);
  std::map<std::string, std::string> minutes;
  for (const auto& r : got.records) minutes[*r.field("call_id")] = *r.field("age_minutes");
  EXPECT_EQ(minutes, (std::map<std::string, std::string>{{"c1", "16"}, {"c2", "6"}, {"c3", "1"}}));

  // A clock behind the log (set back, or before 1970) makes every Pending 0 minutes old.
  for (auto t : {Clock::system_time(std::chrono::seconds(1'600'000'000)), Clock::system_time(-std::chrono::hours(1))}) {
    rig.clock->set_system(t);
    got = recover(rig);
    ASSERT_EQ(got.result.value_or(0), 3u);
    for (const auto& r : got.records) EXPECT_EQ(*r.field("age_minutes"), "0");
  }
}

TEST(CostRecovery, ALogWithoutOpenCostsStartsNothingAndSaysNothing) {
  CostRig rig;
  auto got = recover(rig);
  EXPECT_EQ(got.result.value_or(99), 0u);
  EXPECT_TRUE(got.records.empty());
  write(rig, {other(), pending("c1", "g1"), resolved("c1")});
  got = recover(rig);
  EXPECT_EQ(got.result.value_or(99), 0u);
  EXPECT_TRUE(got.records.empty());
}

TEST(CostRecovery, ARowThatIsNotAnObjectStopsTheRunBeforeAnythingStarts) {
  CostRig rig;
  write(rig, {pending("c1", "g1"), raw("call.cost.resolved", "[1,2]"), pending("c2", "g2")});
  auto got = recover(rig);
  ASSERT_FALSE(got.result.has_value());
  ASSERT_TRUE(std::holds_alternative<cost_recovery::CostRecoveryError::LogRead>(got.result.error().error));
  const std::string text = got.result.error().message();
  EXPECT_TRUE(text.starts_with("event log read failed during cost-resolution recovery: ")) << text;
  EXPECT_NE(text.find("events.payload JSON decode failed: "), std::string::npos) << text;
  EXPECT_TRUE(got.records.empty());
  rig.io.restart();
  EXPECT_EQ(rig.io.poll(), 0u);  // no resolver was posted
}

TEST(CostRecovery, ARefusedClientStopsTheRunBeforeTheLogIsRead) {
  CostRig rig;
  write(rig, {pending("c1", "g1")});
  auto got = recover(rig, std::unexpected(RouterError(RouterError::ConfigError{"api_base_url must use https"})));
  ASSERT_FALSE(got.result.has_value());
  ASSERT_TRUE(std::holds_alternative<cost_recovery::CostRecoveryError::Environment>(got.result.error().error));
  EXPECT_EQ(got.result.error().message(),
            "cost resolution environment: configuration error: api_base_url must use https");
  EXPECT_TRUE(got.records.empty());
}

TEST(CostRecovery, ARecoveredCallStillUnpublishedAfterHalfAnHourIsGivenUp) {
  CostRig rig;
  rig.fake.on("GET", "/api/v1/generation", FakeReply::json(404, "{}"));
  write(rig, {pending("c1", "g1", "actor-7")});
  rig.clock->advance(45min);
  ASSERT_EQ(recover(rig).result.value_or(0), 1u);
  rig.drive([&] { return rig.head() == 2; });
  const auto rows = rig.rows();
  ASSERT_EQ(rows.size(), 2u);
  const auto* a = std::get_if<payload::CostResolutionAbandoned>(&rows[1].payload.v);
  ASSERT_NE(a, nullptr);
  EXPECT_TRUE(a->reason.view().starts_with("generation metadata still absent 45 minutes after the call (8 fresh"))
      << a->reason.view();
  EXPECT_EQ(rows[1].actor_id.view(), "actor-7");
  EXPECT_EQ(rig.fake.requests().size(), 8u);
}

TEST(CostRecovery, TheRoutersOwnClientClockAndSlotsServeTheResolvers) {
  testing::RouterRig router_rig;
  router_rig.await<bool>([&]() -> asio::awaitable<bool> {
    EventPayload p{payload::CostResolutionPending{"c1", "g1"}};
    auto op = router_rig.writer->append(std::move(p), "actor-1");
    auto r = co_await std::move(op);
    co_return r.has_value();
  });
  auto reader = events::EventReader::open(router_rig.writer->path());
  ASSERT_TRUE(reader.has_value());
  auto got = cost_recovery::respawn_unresolved_costs(*router_rig.router, *reader, router_rig.io.get_executor());
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(*got, 1u);
  auto client = router_rig.router->openrouter_client();
  ASSERT_TRUE(client.has_value());
  ASSERT_NE(client->cost_lookups(), nullptr);
  EXPECT_EQ(client->cost_lookups()->clock(), router_rig.router->clock());
}

}  // namespace corvane::router::cost_recovery_test
