// The background resolver against a fake OpenRouter on loopback, its waits on a manual clock: the
// attempt schedule, Retry-After, what each answer means for the Pending, the age rule, the fault guard,
// and the slots that keep recovered lookups from crowding in all at once.
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/log/log.h"
#include "cost_rig.h"
#include "events/event_payload.h"
#include "print.h"
#include "router/fetch.h"
#include "router/resolution.h"

namespace corvane::router::cost_resolver_test {

using namespace cost_testing;
using events::EventPayload;
namespace payload = events::payload;

constexpr std::string_view kTarget = "corvane_router::cost_resolver";
constexpr std::string_view kNotReady = "generation metadata not ready; Pending stays open for boot recovery";
constexpr std::string_view kExhausted = "cost lookup exhausted its retry budget; Pending stays open for boot recovery";
constexpr std::string_view kPermanent = "cost lookup failed permanently; emitting CostResolutionAbandoned";
constexpr std::string_view kStillAbsent = "generation metadata still absent long after the call; settling as abandoned";

FakeReply with_retry_after(FakeReply r, std::string value) {
  r.headers.emplace_back("Retry-After", std::move(value));
  return r;
}

struct Run {
  std::vector<log::Record> records;  // the resolver's
  std::vector<events::EventRecord> rows;
  std::vector<std::chrono::nanoseconds> waits;
  std::size_t requests = 0;
};

// Scripts the fake with `replies` (one use each, in order), runs one resolver for "gen-1" with `age`,
// and waits until it has logged or written its outcome.
Run resolve(std::vector<FakeReply> replies, std::optional<std::chrono::nanoseconds> age = std::nullopt) {
  CostRig rig;
  for (auto& r : replies) rig.fake.on("GET", "/api/v1/generation", std::move(r), 1);
  log::Capture capture;
  auto outcome_seen = [&] {
    for (const auto& r : capture.records())
      if (r.target == kTarget) return true;
    return rig.head() >= 1;
  };
  rig.run(
      [&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        resolution::spawn_cost_resolver(ex, rig.client(), resolution::PendingCost{"call-1", "gen-1", "actor-1", age});
      },
      outcome_seen);
  // The final append, when there is one, is answered after the record that precedes it.
  rig.drive([&] { return rig.lookups->slots().available() == CostLookups::kMaxInFlight; });
  Run run;
  for (auto& r : capture.records())
    if (r.target == kTarget) run.records.push_back(std::move(r));
  run.rows = rig.rows();
  run.waits = rig.waits;
  run.requests = rig.fake.requests().size();
  return run;
}

std::vector<FakeReply> times(int n, const FakeReply& r) { return std::vector<FakeReply>(n, r); }

TEST(CostResolver, EightNotFoundsWaitOnTheScheduleAndLeaveThePendingOpen) {
  auto run = resolve(times(8, FakeReply::json(404, R"({"error":{"message":"not found"}})")));
  EXPECT_EQ(run.requests, 8u);
  EXPECT_EQ(run.waits, (std::vector<std::chrono::nanoseconds>{250ms, 500ms, 1s, 2s, 2s, 2s, 2s}));
  ASSERT_EQ(run.records.size(), 1u);
  EXPECT_EQ(run.records[0].level, log::Level::info);
  EXPECT_EQ(run.records[0].message, kNotReady);
  EXPECT_EQ(*run.records[0].field("call_id"), "call-1");
  EXPECT_EQ(*run.records[0].field("generation_id"), "gen-1");
  EXPECT_EQ(*run.records[0].field("attempts"), "8");
  EXPECT_TRUE(run.rows.empty());
}

TEST(CostResolver, OnlyTheLastAttemptDecidesBetweenNotReadyAndExhausted) {
  auto not_found = FakeReply::json(404, "{}");
  auto unavailable = FakeReply::text(503, "busy");
  auto exhausted = times(7, not_found);
  exhausted.push_back(unavailable);
  auto run = resolve(exhausted);
  ASSERT_EQ(run.records.size(), 1u);
  EXPECT_EQ(run.records[0].message, kExhausted);
  EXPECT_EQ(*run.records[0].field("error"), "network error: OpenRouter generation lookup HTTP 503 Service Unavailable");
  EXPECT_TRUE(run.rows.empty());

  auto not_ready = times(7, unavailable);
  not_ready.push_back(not_found);
  run = resolve(not_ready);
  ASSERT_EQ(run.records.size(), 1u);
  EXPECT_EQ(run.records[0].message, kNotReady);
  EXPECT_TRUE(run.rows.empty());
}

TEST(CostResolver, RetryAfterReplacesTheNextWaitOnly) {
  auto run = resolve({with_retry_after(FakeReply::text(503, ""), "7"), FakeReply::text(500, ""),
                      FakeReply::json(200, R"({"data":{"total_cost":0.002}})")});
  EXPECT_EQ(run.waits, (std::vector<std::chrono::nanoseconds>{7s, 500ms}));
  EXPECT_TRUE(run.records.empty());
  ASSERT_EQ(run.rows.size(), 1u);
  EXPECT_EQ(run.rows[0].payload, (EventPayload{payload::CallCostResolved{"call-1", 2'000}}));
  EXPECT_EQ(run.rows[0].actor_id.view(), "actor-1");
}

TEST(CostResolver, PermanentFailuresAbandonAtOnce) {
  struct Case {
    FakeReply reply;
    std::string reason;
  };
  const Case cases[] = {
      {FakeReply::json(401, R"({"error":{"message":"no auth"}})"),
       "bad request: OpenRouter generation lookup HTTP 401 Unauthorized"},
      {FakeReply::json(200, R"({"data":{}})"), "parse error: generation response JSON: "},
      {FakeReply::json(200, R"({"data":{"total_cost":-1}})"), "parse error: invalid usage.cost"},
  };
  for (const auto& c : cases) {
    auto run = resolve({c.reply, FakeReply::json(200, R"({"data":{"total_cost":1}})")});
    EXPECT_EQ(run.requests, 1u) << c.reason;
    ASSERT_EQ(run.records.size(), 1u) << c.reason;
    EXPECT_EQ(run.records[0].level, log::Level::warn);
    EXPECT_EQ(run.records[0].message, kPermanent);
    ASSERT_EQ(run.rows.size(), 1u) << c.reason;
    const auto* abandoned = std::get_if<payload::CostResolutionAbandoned>(&run.rows[0].payload.v);
    ASSERT_NE(abandoned, nullptr);
    EXPECT_TRUE(abandoned->reason.view().starts_with(c.reason)) << abandoned->reason.view();
    EXPECT_EQ(*run.records[0].field("error"), abandoned->reason.view());
  }
}

TEST(CostResolver, TooManyRequestsEightTimesOnlyWarns) {
  auto run = resolve(times(8, FakeReply::text(429, "slow down")));
  EXPECT_EQ(run.requests, 8u);
  ASSERT_EQ(run.records.size(), 1u);
  EXPECT_EQ(run.records[0].level, log::Level::warn);
  EXPECT_EQ(run.records[0].message, kExhausted);
  EXPECT_EQ(*run.records[0].field("error"), "network error: OpenRouter generation lookup HTTP 429 Too Many Requests");
  EXPECT_TRUE(run.rows.empty());
}

TEST(CostResolver, AnOldPendingStillUnpublishedIsAbandonedAndAYoungerOneKept) {
  auto run = resolve(times(8, FakeReply::json(404, "{}")), 45min);
  ASSERT_EQ(run.records.size(), 1u);
  EXPECT_EQ(run.records[0].message, kStillAbsent);
  EXPECT_EQ(*run.records[0].field("age_minutes"), "45");
  ASSERT_EQ(run.rows.size(), 1u);
  EXPECT_EQ(run.rows[0].payload,
            (EventPayload{payload::CostResolutionAbandoned{
                "call-1", "generation metadata still absent 45 minutes after the call (8 fresh attempts this boot); "
                          "an aborted or never-billed generation publishes none"}}));

  run = resolve(times(8, FakeReply::json(404, "{}")), 29min + 59s + 900ms);
  ASSERT_EQ(run.records.size(), 1u);
  EXPECT_EQ(run.records[0].message, kNotReady);
  EXPECT_TRUE(run.rows.empty());

  run = resolve(times(8, FakeReply::json(404, "{}")), 30min);
  ASSERT_EQ(run.records.size(), 1u);
  EXPECT_EQ(run.records[0].message, kStillAbsent);
  EXPECT_EQ(*run.records[0].field("age_minutes"), "30");
}

TEST(CostResolver, ABodyPastTheCapIsCutBeforeItIsRead) {
  std::string body = R"({"data":{"total_cost":0.5}})";
  body += std::string(fetch::kReplyCap, ' ');
  auto run = resolve({FakeReply::json(200, body)});
  ASSERT_EQ(run.rows.size(), 1u);
  EXPECT_EQ(run.rows[0].payload, (EventPayload{payload::CallCostResolved{"call-1", 500'000}}));

  body = std::string(fetch::kReplyCap - 5, ' ') + R"({"data":{"total_cost":0.5}})";
  run = resolve({FakeReply::json(200, body)});
  ASSERT_EQ(run.rows.size(), 1u);
  EXPECT_NE(std::get_if<payload::CostResolutionAbandoned>(&run.rows[0].payload.v), nullptr);
}

TEST(CostResolver, ARefusedFinalRecordLeavesThePendingOpenWithAWarning) {
  CostRig rig;
  rig.refuse("call.cost.resolved");
  rig.fake.on("GET", "/api/v1/generation", FakeReply::json(200, R"({"data":{"total_cost":1}})"));
  log::Capture capture;
  rig.run([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    resolution::spawn_cost_resolver(ex, rig.client(),
                                    resolution::PendingCost{"call-1", "gen-1", "actor-1", std::nullopt});
  }, [&] { return capture.count(kTarget, "failed to persist terminal cost-resolution event; Pending remains open") == 1; });
  EXPECT_TRUE(rig.rows().empty());
}

asio::awaitable<void> throwing_body() {
  throw std::runtime_error("boom");
  co_return;
}

TEST(CostResolver, AFaultInTheBodyEndsOnlyThatTaskWithTheErrorRecord) {
  CostRig rig;
  log::Capture capture;
  bool after = false;
  rig.run([&]() -> asio::awaitable<void> {
    auto body = throwing_body();
    auto guarded = resolution::run_guarded("call-1", "gen-1", std::move(body));
    co_await std::move(guarded);
    after = true;
  });
  EXPECT_TRUE(after);
  const auto records = capture.records();
  ASSERT_EQ(capture.count(kTarget, "cost resolver task panicked; Pending row stays open until boot recovery re-spawns it"),
            1u);
  for (const auto& r : records) {
    if (r.target != kTarget) continue;
    EXPECT_EQ(r.level, log::Level::error);
    EXPECT_EQ(*r.field("call_id"), "call-1");
    EXPECT_EQ(*r.field("generation_id"), "gen-1");
  }
}

TEST(CostResolver, NoMoreThanSixteenLookupsRunAtOnce) {
  CostRig rig;
  rig.fake.on("GET", "/api/v1/generation", FakeReply::json(404, "{}"));
  log::Capture capture;
  constexpr int kResolvers = 40;
  std::set<std::string> finished;
  std::size_t most_in_flight = 0;
  bool first_quiet = true;
  std::size_t seen_requests = 0;
  auto in_flight = [&]() -> std::size_t {
    const auto requests = rig.fake.requests();
    if (requests.size() == seen_requests) return 0;
    seen_requests = requests.size();
    std::set<std::string> started;
    for (const auto& req : requests) started.insert(req.query);
    finished.clear();
    for (const auto& r : capture.records())
      if (r.message == kNotReady) finished.insert("id=" + *r.field("generation_id"));
    return started.size() - finished.size();
  };
  rig.run([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    for (int i = 0; i < kResolvers; ++i) {
      const std::string n = std::to_string(i);
      resolution::spawn_cost_resolver(ex, rig.client(), resolution::PendingCost{"call-" + n, "gen-" + n, "a", 1min});
    }
  });
  rig.drive([&] {
    // Looked at whenever the io_context ran dry: every running resolver is waiting or asking.
    if (rig.deadlines.size() == CostLookups::kMaxInFlight && first_quiet) {
      first_quiet = false;
      EXPECT_EQ(rig.fake.requests().size(), CostLookups::kMaxInFlight);
      EXPECT_EQ(rig.lookups->slots().waiting(), static_cast<std::size_t>(kResolvers) - CostLookups::kMaxInFlight);
    }
    most_in_flight = std::max(most_in_flight, in_flight());
    return capture.count(kTarget, kNotReady) == kResolvers;
  });
  EXPECT_FALSE(first_quiet);
  EXPECT_EQ(most_in_flight, CostLookups::kMaxInFlight);
  EXPECT_EQ(rig.fake.requests().size(), static_cast<std::size_t>(kResolvers) * fetch::kAttempts);
}

TEST(CostResolver, BackoffAndStatusLines) {
  EXPECT_EQ(fetch::backoff(2), 250ms);
  EXPECT_EQ(fetch::backoff(5), 2s);
  EXPECT_EQ(fetch::backoff(8), 2s);
  EXPECT_EQ(fetch::status_line(503), "503 Service Unavailable");
  EXPECT_EQ(fetch::status_line(418), "418 I'm a teapot");
  EXPECT_EQ(fetch::status_line(599), "599 <unknown status code>");
}

}  // namespace corvane::router::cost_resolver_test
