// The plan usage read against fake providers: each provider's request, capped bodies, failures that
// only warn, the credit mark the ChatGPT and xAI reads raise, and what reaches the engine's status.
#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include <limits>
#include <memory>
#include <optional>
#include <string>

#include "base/async/runtime.h"
#include "base/clock.h"
#include "base/log/log.h"
#include "platform/secrets/memory_secret_store.h"
#include "settings/plans/endpoints.h"
#include "settings/plans/plan_engine.h"
#include "settings/plans/plan_usage_read.h"
#include "testkit/http_support.h"

namespace corvane::settings::plan_usage_read_test {

using corvane::testkit::FakeHttps;
using corvane::testkit::FakeReply;
namespace platform = corvane::platform;

constexpr std::string_view kWarn = "could not read the plan usage meter";

std::string chatgpt_usage(std::string balance) {
  return R"({"plan_type":"plus","rate_limit":{"primary_window":{"used_percent":10}},"credits":{"has_credits":true,"balance":)" +
         balance + "}}";
}

std::string xai_billing(std::int64_t cents) {
  return R"({"config":{"creditUsagePercent":5,"prepaidBalance":{"val":)" + std::to_string(cents) + "}}}";
}

class UsageRead : public ::testing::Test {
 protected:
  UsageRead() : keychain_([] { return std::unexpected(platform::SecretStoreError{}); }) {
    keychain_.install_default(store_);
  }

  std::shared_ptr<PlanEngine> engine(PlanProviderId id, std::optional<std::string> account_id = std::nullopt,
                                     bool connected = true) {
    PlanEngineOptions o;
    o.keychain = &keychain_;
    o.clock = clock_;
    o.endpoints = &endpoints_;
    o.refresh_request = [this](std::shared_ptr<const PlanEngine>, std::shared_ptr<const PlanTokens>)
        -> asio::awaitable<std::expected<PlanTokens, PlanAuthError>> {
      ++refreshes_;
      co_return std::unexpected(PlanAuthError::of(PlanAuthError::Kind::Expired));
    };
    PlanStatus first;
    std::optional<PlanTokens> tokens;
    if (connected) {
      first.state = PlanState::Connected;
      PlanTokens t;
      t.access_token = SecretString(std::string_view("tok"));
      t.refresh_token = SecretString(std::string_view("r0"));
      t.account_id = std::move(account_id);
      t.resource_url = "https://api.minimax.io/v1";
      t.expires_at = clock_->now_millis() / 1000 + 86'400;
      tokens = std::move(t);
    }
    return std::make_shared<PlanEngine>(id, std::nullopt, first, std::move(tokens), o);
  }

  void read(const std::shared_ptr<PlanEngine>& e) {
    corvane::async::spawn(io_.get_executor(), "read", [e]() -> asio::awaitable<void> {
      auto op = plan::read_usage(e);
      co_await std::move(op);
    });
    io_.restart();
    io_.run();
  }

  std::size_t warnings() const { return capture_.count("corvane_app::plan", kWarn); }

  Endpoints endpoints_ = Endpoints::from_text(R"({
      "chatgpt": {"backend_base": "https://chatgpt.com/backend-api/wham"},
      "xai": {"chat_base": "https://api.x.ai/v1", "api_base": "https://api.x.ai/v1"},
      "kimi": {"api_base": "https://api.kimi.com/coding/v1"},
      "minimax": {"api_origin": "https://api.minimax.io"}})");
  FakeHttps fake_{{.hosts = {"chatgpt.com", "api.x.ai", "api.kimi.com", "api.minimax.io"}}};
  corvane::net::ScopedTransportOverride route_{{"127.0.0.1", fake_.port(), fake_.ca_pem()}};
  asio::io_context io_;
  std::shared_ptr<platform::MemorySecretStore> store_ = std::make_shared<platform::MemorySecretStore>();
  keyring::Keychain keychain_;
  std::shared_ptr<corvane::ManualClock> clock_ = std::make_shared<corvane::ManualClock>();
  int refreshes_ = 0;
  log::Capture capture_;
};

TEST_F(UsageRead, ChatGptHeadersWithAndWithoutAnAccountId) {
  fake_.on("GET", "/backend-api/wham/usage", FakeReply::json(200, chatgpt_usage("1.5")));
  for (const std::optional<std::string>& account : {std::optional<std::string>("acc-9"), std::optional<std::string>()}) {
    fake_.clear_requests();
    auto e = engine(PlanProviderId::ChatGpt, account);
    read(e);
    const auto requests = fake_.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].header("Authorization"), "Bearer tok");
    EXPECT_EQ(requests[0].header("originator"), "brisklode");
    EXPECT_EQ(requests[0].header("ChatGPT-Account-Id"), account);
    ASSERT_TRUE(e->status().usage.has_value());
    EXPECT_EQ(e->status().usage->plan_type, "plus");
    EXPECT_EQ(e->status().usage->credits.balance, 1.5);
  }
  EXPECT_EQ(warnings(), 0u);
}

TEST_F(UsageRead, BodiesAreCutBeforeTheyAreRead) {
  // A 2xx body past the cap is cut, so the JSON no longer ends: the read fails as unreadable.
  std::string big = chatgpt_usage("1");
  big.insert(1, R"("pad":")" + std::string(300'000, 'a') + R"(",)");
  fake_.on("GET", "/backend-api/wham/usage", FakeReply::json(200, big), 1);
  auto e = engine(PlanProviderId::ChatGpt);
  read(e);
  auto records = capture_.records();
  ASSERT_EQ(warnings(), 1u);
  const std::string* error = nullptr;
  for (const auto& r : records) {
    if (r.message == kWarn) error = r.field("error");
  }
  ASSERT_NE(error, nullptr);
  EXPECT_TRUE(error->starts_with("Brisklode could not read your ChatGPT plan usage: EOF while parsing a string"))
      << *error;
  EXPECT_NE(error->find("column 262144"), std::string::npos) << *error;

  // A 404's message comes from its first 65,536 bytes only.
  const std::string message = std::string(70'000, 'm');
  fake_.on("GET", "/backend-api/wham/usage",
           FakeReply::json(404, R"({"error":{"message":")" + message + R"("}})"), 1);
  read(e);
  ASSERT_EQ(warnings(), 2u);
  records = capture_.records();
  error = records.back().field("error");
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(*error, "the plan endpoint returned status 404") << "a cut body holds no readable message";
  EXPECT_EQ(e->status().usage, std::nullopt);
}

TEST_F(UsageRead, AFailedReadWarnsOnceAndKeepsTheUsageShown) {
  fake_.on("GET", "/coding/v1/usages", FakeReply::json(200, R"({"usage":{"limit":10,"used":5}})"), 1);
  fake_.on("GET", "/coding/v1/usages", FakeReply::text(503, "busy"));
  auto e = engine(PlanProviderId::Kimi);
  read(e);
  const PlanStatus shown = e->status();
  ASSERT_TRUE(shown.usage.has_value());
  EXPECT_EQ(shown.usage->primary->used_percent, 50);
  read(e);
  EXPECT_EQ(warnings(), 1u);
  const auto records = capture_.records();
  EXPECT_EQ(*records.back().field("provider"), "kimi");
  EXPECT_EQ(*records.back().field("error"), "the plan endpoint returned status 503");
  EXPECT_EQ(e->status(), shown);
}

TEST_F(UsageRead, NoAccessEndsSilently) {
  auto never = engine(PlanProviderId::Xai, std::nullopt, false);
  read(never);
  EXPECT_EQ(never->status().usage, std::nullopt);
  EXPECT_TRUE(fake_.requests().empty());
  EXPECT_EQ(refreshes_, 0);

  auto expired = engine(PlanProviderId::Kimi);
  clock_->advance(std::chrono::hours(48));
  read(expired);
  EXPECT_EQ(refreshes_, 1);
  EXPECT_TRUE(fake_.requests().empty());
  EXPECT_EQ(warnings(), 0u);
}

TEST_F(UsageRead, XaiUserReadFailuresSendNoBillingRead) {
  struct Case {
    std::string user;
    std::string error;
  };
  const Case cases[] = {
      {R"({"subscriptionTier":"SuperGrok"})",
       "Brisklode could not read your xAI plan usage: the user read named no userId"},
      {R"({"userId":"u"} trailing)", "Brisklode could not read your xAI plan usage: user read: trailing characters"},
  };
  for (const auto& c : cases) {
    fake_.clear_requests();
    fake_.on("GET", "/v1/user", FakeReply::json(200, c.user), 1);
    fake_.on("GET", "/v1/billing", FakeReply::json(200, xai_billing(100)));
    auto e = engine(PlanProviderId::Xai);
    read(e);
    const auto requests = fake_.requests();
    ASSERT_EQ(requests.size(), 1u) << c.user;
    EXPECT_EQ(requests[0].path, "/v1/user");
    const auto records = capture_.records();
    ASSERT_FALSE(records.empty());
    EXPECT_TRUE(records.back().field("error")->starts_with(c.error)) << *records.back().field("error");
  }
}

TEST_F(UsageRead, TheCreditMarkRisesOnlyFromChatGptAndXaiBalances) {
  auto chatgpt = engine(PlanProviderId::ChatGpt);
  struct Step {
    std::string balance;
    std::optional<std::uint64_t> mark;
  };
  const Step steps[] = {
      {"12.3456785", 12'345'679}, {"5", 12'345'679}, {"-1", 12'345'679}, {R"("nan")", 12'345'679},
      {R"("inf")", 12'345'679},   {R"("1e400")", 12'345'679}, {"20", 20'000'000},
  };
  for (const auto& s : steps) {
    fake_.on("GET", "/backend-api/wham/usage", FakeReply::json(200, chatgpt_usage(s.balance)), 1);
    read(chatgpt);
    EXPECT_EQ(chatgpt->credit_mark(), s.mark) << s.balance;
    ASSERT_TRUE(chatgpt->status().usage.has_value()) << "the usage is published whatever the balance";
    EXPECT_EQ(chatgpt->status().usage->plan_type, "plus");
  }

  fake_.on("GET", "/v1/user", FakeReply::json(200, R"({"userId":"u-1"})"));
  fake_.on("GET", "/v1/billing", FakeReply::json(200, xai_billing(2550)));
  auto xai = engine(PlanProviderId::Xai);
  read(xai);
  EXPECT_EQ(xai->credit_mark(), 25'500'000u);
  const auto billing = fake_.requests().back();
  EXPECT_EQ(billing.path, "/v1/billing");
  EXPECT_EQ(billing.header("x-userid"), "u-1");

  fake_.on("GET", "/coding/v1/usages", FakeReply::json(200, R"({"usage":{"limit":10,"used":5}})"));
  fake_.on("GET", "/v1/token_plan/remains",
           FakeReply::json(200, R"({"base_resp":{"status_code":0},"model_remains":[{"model_name":"general","current_interval_status":3,"current_weekly_status":3}]})"));
  for (const auto id : {PlanProviderId::Kimi, PlanProviderId::MiniMax}) {
    auto e = engine(id);
    read(e);
    EXPECT_TRUE(e->status().usage.has_value());
    EXPECT_EQ(e->credit_mark(), std::nullopt);
  }
  EXPECT_EQ(warnings(), 0u);
}

TEST_F(UsageRead, AnEqualUsageWakesNoWatcher) {
  fake_.on("GET", "/coding/v1/usages", FakeReply::json(200, R"({"usage":{"limit":10,"used":5}})"), 2);
  fake_.on("GET", "/coding/v1/usages", FakeReply::json(200, R"({"usage":{"limit":10,"used":6}})"));
  auto e = engine(PlanProviderId::Kimi);
  auto watcher = e->subscribe();
  read(e);
  const auto first = watcher.get().version;
  read(e);
  EXPECT_EQ(watcher.get().version, first) << "the same usage again publishes nothing";
  read(e);
  EXPECT_GT(watcher.get().version, first);
  EXPECT_EQ(e->status().usage->primary->used_percent, 60);
}

TEST_F(UsageRead, ThePollStartsTheReadOnTheExecutor) {
  fake_.on("GET", "/coding/v1/usages", FakeReply::json(200, R"({"usage":{"limit":10,"used":5}})"));
  PlanEngineOptions o;
  o.keychain = &keychain_;
  o.clock = clock_;
  o.endpoints = &endpoints_;
  o.usage_reader = plan::usage_reader(io_.get_executor());
  PlanTokens t;
  t.access_token = SecretString(std::string_view("tok"));
  t.expires_at = clock_->now_millis() / 1000 + 86'400;
  PlanStatus first;
  first.state = PlanState::Connected;
  auto e = std::make_shared<PlanEngine>(PlanProviderId::Kimi, std::nullopt, first, std::move(t), o);
  e->kick_usage_poll();
  e->kick_usage_poll();  // within 30 s: nothing more
  io_.restart();
  io_.run();
  EXPECT_EQ(fake_.requests().size(), 1u);
  EXPECT_TRUE(e->status().usage.has_value());
}

}  // namespace corvane::settings::plan_usage_read_test

namespace corvane::settings::plan_usage_read_test {

TEST(CreditMicros, RoundsHalvesAwayAndRefusesWhatNoMarkCanHold) {
  const double two_to_64 = 18446744073709551616.0;
  struct Case {
    std::optional<double> balance;
    std::optional<std::uint64_t> micros;
  };
  const Case cases[] = {
      {12.3456785, 12'345'679},
      {0.0000005, 1},
      {0.0000004, 0},
      {-0.0, 0},
      {two_to_64 / 1e6, std::numeric_limits<std::uint64_t>::max()},
      {1.9e13, std::nullopt},
      {-0.000001, std::nullopt},
      {std::numeric_limits<double>::quiet_NaN(), std::nullopt},
      {std::numeric_limits<double>::infinity(), std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(plan_usage::credit_micros(c.balance), c.micros) << c.balance.value_or(-1);
}

}  // namespace corvane::settings::plan_usage_read_test
