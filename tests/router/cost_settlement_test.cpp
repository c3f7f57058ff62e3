// Settling a call's cost at its end: the reported-cost conversion, the id check, every abandonment
// reason, the Pending written before its resolver runs, a log that refuses chosen appends, the 200-byte
// cut of reasons, plan pricing and the terminal-record helpers.
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/log/log.h"
#include "cost_rig.h"
#include "events/event_payload.h"
#include "print.h"
#include "router/chat_cost.h"
#include "router/generation.h"
#include "router/resolution.h"

namespace corvane::router::cost_settlement_test {

using namespace cost_testing;
using events::EventPayload;
using settings::EndpointKind;
namespace payload = events::payload;

constexpr std::string_view kResolverTarget = "corvane_router::cost_resolver";
constexpr std::string_view kAbandonWarn = "failed to persist CostResolutionAbandoned";

// The reasons of the CostResolutionAbandoned rows of `rows`, in order.
std::vector<std::string> abandon_reasons(const std::vector<events::EventRecord>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows)
    if (const auto* a = std::get_if<payload::CostResolutionAbandoned>(&r.payload.v)) out.emplace_back(a->reason.view());
  return out;
}

TEST(ReportedCost, MicroDollarsRoundHalvesAwayFromZeroAndRefuseWhatCannotBeACost) {
  struct Case {
    double dollars;
    std::optional<std::uint64_t> micros;
    std::string_view error;
  };
  const double inf = std::numeric_limits<double>::infinity();
  const Case cases[] = {
      {0.0000004, 0, ""},
      {0.0000025, 3, ""},
      {0.0000005, 1, ""},
      {0.0123456789, 12'346, ""},
      {1.5, 1'500'000, ""},
      {0.25, 250'000, ""},
      {0.0, 0, ""},
      {-0.0, 0, ""},
      {1.9e13, std::nullopt, "usage.cost overflow"},
      {std::nan(""), std::nullopt, "invalid usage.cost"},
      {-0.000001, std::nullopt, "invalid usage.cost"},
      {inf, std::nullopt, "invalid usage.cost"},
      {-inf, std::nullopt, "invalid usage.cost"},
  };
  for (const auto& c : cases) {
    auto got = generation::reported_cost_micros(c.dollars);
    if (c.micros) {
      ASSERT_TRUE(got.has_value()) << c.dollars;
      EXPECT_EQ(*got, *c.micros) << c.dollars;
      EXPECT_EQ(chat::balance_reading(c.dollars), c.micros) << c.dollars;
    } else {
      ASSERT_FALSE(got.has_value()) << c.dollars;
      EXPECT_EQ(got.error(), RouterError(RouterError::ParseError{std::string(c.error)})) << c.dollars;
      EXPECT_EQ(chat::balance_reading(c.dollars), std::nullopt) << c.dollars;
    }
  }
  EXPECT_EQ(chat::balance_reading(std::nullopt), std::nullopt);
}

TEST(GenerationLookupBegin, IdsAreCheckedBeforeAnythingIsWritten) {
  const std::string ok128(128, 'a');
  struct Case {
    std::string id;
    std::string_view refusal;  // empty: accepted
  };
  const Case cases[] = {
      {ok128, ""},
      {"gen-1:A_z", ""},
      {std::string(129, 'a'), "length"},
      {"", "length"},
      {std::string(100, 'a') + "." + std::string(99, 'a'), "length"},  // 200 bytes: the length is judged first
      {"gen/1", "characters"},
      {"gen.1", "characters"},
      {"gen 1", "characters"},
      {"g\xC3\xA9n", "characters"},
  };
  CostRig rig;
  rig.fake.on("GET", "/api/v1/generation", FakeReply::json(200, R"({"data":{"total_cost":0.5}})"));
  std::size_t requests = 0;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    const std::string call = "call-" + std::to_string(i);
    const auto before = rig.rows().size();
    rig.run(
        [&]() -> asio::awaitable<void> {
          auto op = resolution::begin_generation_lookup(rig.client(), call, "actor-1", c.id);
          co_await std::move(op);
        },
        [&] { return !c.refusal.empty() || rig.head() == static_cast<std::int64_t>(before) + 2; });
    const auto all = rig.rows();
    const std::vector<events::EventRecord> rows(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
    if (c.refusal.empty()) {
      ASSERT_EQ(rows.size(), 2u) << c.id;
      EXPECT_EQ(rows[0].payload, (EventPayload{payload::CostResolutionPending{call, c.id}}));
      EXPECT_EQ(rows[0].actor_id.view(), "actor-1");
      EXPECT_EQ(rows[1].payload, (EventPayload{payload::CallCostResolved{call, 500'000}}));
      ASSERT_EQ(rig.fake.requests().size(), ++requests);
      EXPECT_EQ(rig.fake.requests().back().query, "id=" + c.id);
    } else {
      EXPECT_EQ(abandon_reasons(rows), std::vector<std::string>{"invalid generation id: parse error: invalid OpenRouter "
                                                                "generation id " + std::string(c.refusal)})
          << c.id;
      EXPECT_EQ(rows.size(), 1u);
      EXPECT_EQ(rig.fake.requests().size(), requests);
    }
  }
}

TEST(GenerationLookupBegin, ThePendingIsInTheLogBeforeTheResolverAsks) {
  CostRig rig;
  std::vector<std::string> seen_at_first_ask;
  rig.fake.on("GET", "/api/v1/generation", testkit::FakeHandler([&](const FakeRequest&) {
                auto reader = events::EventReader::open(rig.db);
                if (reader) {
                  auto rows = reader->read_all();
                  if (rows)
                    for (const auto& r : *rows) seen_at_first_ask.emplace_back(r.kind.view());
                }
                return FakeReply::json(200, R"({"data":{"total_cost":0.001234}})");
              }));
  rig.run(
      [&]() -> asio::awaitable<void> {
        auto op = resolution::begin_generation_lookup(rig.client(), "call-9", "actor-9", "gen-9");
        co_await std::move(op);
      },
      [&] { return rig.head() == 2; });
  EXPECT_EQ(seen_at_first_ask, std::vector<std::string>{"call.cost.resolution.pending"});
  const auto rows = rig.rows();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1].payload, (EventPayload{payload::CallCostResolved{"call-9", 1234}}));
  EXPECT_EQ(rows[1].actor_id.view(), "actor-9");
  EXPECT_EQ(rig.fake.requests().at(0).header("Authorization"), "Bearer sk-or-test");
}

TEST(GenerationLookupBegin, ARefusedPendingIsAbandonedWithTheStoreErrorAndStartsNoResolver) {
  CostRig rig;
  rig.refuse("call.cost.resolution.pending");
  rig.run([&]() -> asio::awaitable<void> {
    auto op = resolution::begin_generation_lookup(rig.client(), "call-2", "actor-2", "gen-2");
    co_await std::move(op);
  });
  const auto reasons = abandon_reasons(rig.rows());
  ASSERT_EQ(reasons.size(), 1u);
  EXPECT_TRUE(reasons[0].starts_with("failed to persist CostResolutionPending: sqlite: ")) << reasons[0];
  EXPECT_NE(reasons[0].find("refused by test"), std::string::npos) << reasons[0];
  EXPECT_EQ(rig.rows().size(), 1u);
  EXPECT_EQ(rig.lookups->slots().available(), CostLookups::kMaxInFlight);
  EXPECT_TRUE(rig.fake.requests().empty());
}

TEST(GenerationLookupBegin, ALogRefusingEverythingLeavesOneWarningAndNothingElse) {
  CostRig rig;
  rig.refuse();
  log::Capture capture;
  rig.run([&]() -> asio::awaitable<void> {
    auto op = resolution::begin_generation_lookup(rig.client(), "call-3", "actor-3", "gen-3");
    co_await std::move(op);
  });
  EXPECT_TRUE(rig.rows().empty());
  EXPECT_TRUE(rig.fake.requests().empty());
  std::vector<log::Record> records;
  for (auto& r : capture.records())
    if (r.target == kResolverTarget) records.push_back(std::move(r));
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, log::Level::warn);
  EXPECT_EQ(records[0].message, kAbandonWarn);
  ASSERT_NE(records[0].field("error"), nullptr);
  EXPECT_TRUE(records[0].field("error")->starts_with("sqlite: ")) << *records[0].field("error");
  EXPECT_EQ(records[0].field("call_id"), nullptr);
}

TEST(AbandonReason, CutTo200BytesOnACharacterBoundary) {
  const std::string euro = "\xE2\x82\xAC";
  struct Case {
    std::string reason;
    std::string stored;
  };
  const Case cases[] = {
      {std::string(250, 'r'), std::string(197, 'r') + "\xE2\x80\xA6"},
      {std::string(200, 'r'), std::string(200, 'r')},
      {std::string(196, 'r') + euro + std::string(20, 'r'), std::string(196, 'r') + "\xE2\x80\xA6"},
      {std::string(195, 'r') + euro + std::string(20, 'r'), std::string(195, 'r') + "\xE2\x80\xA6"},
      {std::string(194, 'r') + euro + std::string(20, 'r'), std::string(194, 'r') + euro + "\xE2\x80\xA6"},
  };
  for (const auto& c : cases) {
    CostRig rig;
    rig.run([&]() -> asio::awaitable<void> {
      auto op = resolution::persist_abandoned(*rig.writer, "call-4", "actor-4", c.reason);
      co_await std::move(op);
    });
    const auto reasons = abandon_reasons(rig.rows());
    ASSERT_EQ(reasons.size(), 1u);
    EXPECT_EQ(reasons[0], c.stored);
    EXPECT_LE(reasons[0].size(), 200u);
  }
}

TEST(CallCostSettlement, EachEndpointTakesItsPath) {
  auto refused_env = [] {
    return std::expected<OpenRouterClient, RouterError>(
        std::unexpected(RouterError(RouterError::ConfigError{"api_base_url must use https"})));
  };
  struct Case {
    EndpointKind kind;
    bool env_ok;
    std::optional<std::string> generation_id;
    std::string reason;
  };
  const Case cases[] = {
      {EndpointKind::OpenRouter, true, std::nullopt, "upstream omitted usage.cost and generation id"},
      {EndpointKind::KimiPlan, true, std::nullopt, "upstream omitted usage.cost and generation id"},
      {EndpointKind::OpenRouter, false, "gen-1",
       "invalid cost-resolution env: configuration error: api_base_url must use https"},
      {EndpointKind::MinimaxPlan, false, std::nullopt,
       "invalid cost-resolution env: configuration error: api_base_url must use https"},
      // The xAI path runs whatever the client and the id; without its hooks it can only give up.
      {EndpointKind::XaiPlan, false, "gen-1", "xAI cost resolver is missing its token source or usage observer"},
      {EndpointKind::XaiPlan, true, "gen-1", "xAI cost resolver is missing its token source or usage observer"},
  };
  for (const auto& c : cases) {
    CostRig rig;
    rig.run([&]() -> asio::awaitable<void> {
      chat::CostSettlement s{c.kind,
                             c.env_ok ? std::expected<OpenRouterClient, RouterError>(rig.client()) : refused_env(),
                             "call-5",
                             "actor-5",
                             *rig.writer,
                             std::nullopt,
                             c.generation_id};
      auto op = chat::settle_call_cost(std::move(s));
      co_await std::move(op);
    });
    const auto rows = rig.rows();
    EXPECT_EQ(abandon_reasons(rows), std::vector<std::string>{c.reason}) << settings::json_name(c.kind);
    EXPECT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows.at(0).actor_id.view(), "actor-5");
    EXPECT_TRUE(rig.fake.requests().empty());
  }
}

TEST(ResolveOrSchedule, AReportedCostIsReturnedAndNeverLookedUp) {
  struct Case {
    std::optional<double> reported;
    std::optional<std::string> generation_id;
    std::expected<std::optional<std::uint64_t>, RouterError> result;
    std::size_t rows;
  };
  const Case cases[] = {
      {0.25, "gen-1", std::optional<std::uint64_t>(250'000), 0},
      {0.0, "gen-1", std::optional<std::uint64_t>(0), 0},
      {-0.01, "gen-1", std::unexpected(RouterError(RouterError::ParseError{"invalid usage.cost"})), 0},
      {std::nullopt, std::nullopt, std::optional<std::uint64_t>(), 1},
  };
  for (const auto& c : cases) {
    CostRig rig;
    std::optional<std::expected<std::optional<std::uint64_t>, RouterError>> got;
    rig.run([&]() -> asio::awaitable<void> {
      auto op = resolution::resolve_or_schedule(c.reported, rig.client(), "call-6", "actor-6", c.generation_id);
      got = co_await std::move(op);
    });
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, c.result);
    EXPECT_EQ(rig.rows().size(), c.rows);
    EXPECT_TRUE(rig.fake.requests().empty());
  }
}

// An observer that answers what it is told to and counts the questions.
class ScriptedObserver final : public PlanUsageObserver {
 public:
  explicit ScriptedObserver(std::optional<std::uint64_t> answer) : answer_(answer) {}
  void observe_rate_limits(RateLimitSnapshot&&) override {}
  std::optional<std::uint64_t> observe_balance(std::optional<std::uint64_t> reading) override {
    readings.push_back(reading);
    return answer_;
  }
  std::vector<std::optional<std::uint64_t>> readings;

 private:
  std::optional<std::uint64_t> answer_;
};

TEST(PlanPricing, UnmeteredPlansAreFreeAndMeteredOnesTakeTheObserversDelta) {
  struct Case {
    EndpointKind kind;
    bool observer;
    std::optional<std::uint64_t> answer;
    std::optional<std::uint64_t> cost;
    std::optional<std::uint64_t> credits;
    std::size_t asked;
  };
  // The stream reported 5,000 micro-dollars and no credits.
  const Case cases[] = {
      {EndpointKind::KimiPlan, true, 7, 0, 0, 0},
      {EndpointKind::MinimaxPlan, true, 7, 0, 0, 0},
      {EndpointKind::OpenAiPlan, true, std::nullopt, 5'000, std::nullopt, 1},  // no baseline yet
      {EndpointKind::OpenAiPlan, true, 0, 0, 0, 1},
      {EndpointKind::OpenAiPlan, true, 1'500, std::nullopt, 1'500, 1},
      {EndpointKind::OpenAiPlan, false, std::nullopt, 5'000, std::nullopt, 0},
      {EndpointKind::XaiPlan, true, std::nullopt, 5'000, std::nullopt, 1},
      {EndpointKind::OpenRouter, true, 1'500, 5'000, std::nullopt, 0},
  };
  for (const auto& c : cases) {
    auto observer = std::make_shared<ScriptedObserver>(c.answer);
    payload::LlmCallCompleted usage;
    usage.cost_usd_micros = 5'000;
    chat::settle_plan_pricing(c.kind, c.observer ? observer : nullptr, std::uint64_t{42}, usage);
    EXPECT_EQ(usage.cost_usd_micros, c.cost) << settings::json_name(c.kind);
    EXPECT_EQ(usage.plan_credits_micros, c.credits) << settings::json_name(c.kind);
    ASSERT_EQ(observer->readings.size(), c.asked) << settings::json_name(c.kind);
    if (c.asked) {
      EXPECT_EQ(observer->readings[0], 42u);
    }
  }
}

TEST(TerminalRecords, AFailedAppendWarnsOnceAndAGoodOneSaysNothing) {
  log::Capture capture;
  chat::warn_terminal_persist_failed(events::AppendResult(7), "llm.completed_persist_failed", "call-7");
  chat::warn_terminal_persist_failed(std::unexpected(events::EventLogError::writer_channel_closed()), "llm.cancelled",
                                     "call-8");
  ASSERT_EQ(capture.count("corvane_router", "failed to persist terminal LLM call event"), 1u);
  const auto records = capture.records();
  const auto& r = records.back();
  EXPECT_EQ(r.level, log::Level::warn);
  EXPECT_EQ(*r.field("context"), "llm.cancelled");
  EXPECT_EQ(*r.field("call_id"), "call-8");
  EXPECT_EQ(*r.field("error"), "writer-actor channel closed unexpectedly");
}

TEST(TerminalRecords, AFailedCallRecordCarriesTheCompactTextAndWhetherARetryMayHelp) {
  const RouterError errors[] = {
      RouterError(RouterError::EventLog{"sqlite: disk I/O error"}),
      RouterError(RouterError::ConfigError{"no key"}),
      RouterError(RouterError::BadRequest{"openrouter HTTP 400: bad request"}),
      RouterError(RouterError::QueueExhausted{std::chrono::seconds(120)}),
      RouterError(RouterError::InvalidToolCallArgs{0, "read", "expected value"}),
      RouterError(RouterError::Network{"connection refused"}),
  };
  const bool retryable[] = {false, false, false, true, true, true};
  CostRig rig;
  for (std::size_t i = 0; i < std::size(errors); ++i) {
    std::optional<events::AppendResult> got;
    rig.run([&]() -> asio::awaitable<void> {
      auto op = chat::record_call_failed(*rig.writer, "call-" + std::to_string(i), "actor", errors[i]);
      got = co_await std::move(op);
    });
    ASSERT_TRUE(got && got->has_value());
    EXPECT_EQ(**got, static_cast<std::int64_t>(i + 1));
  }
  const auto rows = rig.rows();
  ASSERT_EQ(rows.size(), std::size(errors));
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].payload, (EventPayload{payload::LlmCallFailed{"call-" + std::to_string(i),
                                                                     errors[i].short_text(), retryable[i]}}));
  }
}

}  // namespace corvane::router::cost_settlement_test
