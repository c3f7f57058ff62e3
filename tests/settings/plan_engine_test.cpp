// The plan engine: first statuses from the credential store, the sign-in bookkeeping, the status update
// rule, what the router observes, the usage poll's pace, and the status's JSON form.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/log/log.h"
#include "platform/secrets/memory_secret_store.h"
#include "settings/plans/plan_engine.h"
#include "settings/plans/plan_status.h"
#include "testkit/loopback_support.h"

namespace corvane_settings_testing {
namespace {

using namespace corvane::settings;
using namespace std::chrono_literals;
namespace platform = corvane::platform;

class PlanEngineTest : public testing::Test {
 protected:
  PlanEngineTest() : keychain_([] { return std::unexpected(platform::SecretStoreError{}); }) {
    keychain_.install_default(store_);
  }
  PlanEngineOptions options() {
    PlanEngineOptions o;
    o.keychain = &keychain_;
    o.clock = clock_;
    o.usage_reader = [this](std::shared_ptr<PlanEngine>) { ++reads_; };
    return o;
  }
  std::shared_ptr<PlanEngine> load(PlanProviderId id) { return PlanEngine::load(id, std::nullopt, options()); }
  void store_blob(PlanProviderId id, std::string label) {
    StoredPlanTokens t;
    t.refresh_token = "refresh";
    t.label = std::move(label);
    t.resource_url = "https://api.example/v1";
    ASSERT_TRUE(plan_tokens::store(plan_provider(id), t, keychain_));
  }
  static std::shared_ptr<const PlanTokens> some_tokens() {
    PlanTokens t;
    t.refresh_token = SecretString(std::string_view("r"));
    t.access_token = SecretString(std::string_view("a"));
    return std::make_shared<const PlanTokens>(std::move(t));
  }

  std::shared_ptr<platform::MemorySecretStore> store_ = std::make_shared<platform::MemorySecretStore>();
  keyring::Keychain keychain_;
  std::shared_ptr<corvane::ManualClock> clock_ = std::make_shared<corvane::ManualClock>();
  int reads_ = 0;
};

TEST_F(PlanEngineTest, FirstStatusComesFromTheStore) {
  const bool browser[] = {true, true, false, false};
  for (auto id : {PlanProviderId::ChatGpt, PlanProviderId::Xai, PlanProviderId::Kimi, PlanProviderId::MiniMax}) {
    const PlanStatus s = load(id)->status();
    EXPECT_EQ(s.state, PlanState::Disconnected);
    EXPECT_FALSE(s.label || s.usage || s.device || s.detail || s.usable);
    EXPECT_EQ(s.browser_flow, browser[static_cast<int>(id)]);
  }

  store_blob(PlanProviderId::Xai, "me@example.com");
  auto xai = load(PlanProviderId::Xai);
  EXPECT_EQ(xai->status().state, PlanState::Connected);
  EXPECT_EQ(xai->status().label, "me@example.com");
  EXPECT_TRUE(xai->status().usable);
  const auto tokens = xai->live_tokens();
  ASSERT_TRUE(tokens);
  EXPECT_TRUE(tokens->access_token.empty());
  EXPECT_EQ(tokens->expires_at, 0);
  EXPECT_EQ(tokens->refresh_token.expose(), "refresh");
  EXPECT_EQ(tokens->resource_url, "https://api.example/v1");

  store_->inject_failure(platform::MemorySecretStore::Op::Get, {platform::SecretStoreErrorKind::Platform, "locked"});
  const PlanStatus broken = load(PlanProviderId::Kimi)->status();
  EXPECT_EQ(broken.state, PlanState::KeychainUnavailable);
  EXPECT_EQ(broken.detail, "OS keychain not available: read Kimi plan tokens: credential store failure: locked");
  EXPECT_FALSE(broken.usable);
}

TEST_F(PlanEngineTest, SignInsAreOneAtATimeAndOnlyTheirOwnFinishClearsThem) {
  auto engine = load(PlanProviderId::ChatGpt);
  auto first = engine->begin_sign_in();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->second, 1u);
  auto refused = engine->begin_sign_in();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "the sign-in was not completed: a ChatGPT sign-in is already in progress");

  engine->finish_sign_in(7);  // not the pending one
  EXPECT_FALSE(engine->begin_sign_in());
  engine->finish_sign_in(1);
  EXPECT_FALSE(first->first.is_cancelled()) << "finishing cancels nothing";
  auto second = engine->begin_sign_in();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->second, 2u);

  engine->set_state(PlanState::PendingBrowser);
  engine->cancel_sign_in();
  EXPECT_TRUE(second->first.is_cancelled());
  EXPECT_EQ(engine->status().state, PlanState::Disconnected);
}

TEST_F(PlanEngineTest, CancelWithNothingPendingLeavesTheStatusAndWithOneDisconnectsEvenWithTokens) {
  store_blob(PlanProviderId::ChatGpt, "a@b");
  auto engine = load(PlanProviderId::ChatGpt);
  engine->cancel_sign_in();
  EXPECT_EQ(engine->status().state, PlanState::Connected);
  ASSERT_TRUE(engine->begin_sign_in());
  engine->cancel_sign_in();
  EXPECT_EQ(engine->status().state, PlanState::Disconnected);
  EXPECT_FALSE(engine->status().usable);
  EXPECT_TRUE(engine->live_tokens());
}

TEST_F(PlanEngineTest, PublishesOnlyRealChanges) {
  asio::io_context io;
  auto engine = load(PlanProviderId::Xai);
  auto watcher = engine->subscribe();
  int wakes = 0;
  auto watch = [&]() -> asio::awaitable<void> {
    for (;;) {
      auto next = co_await watcher.changed();
      if (!next) co_return;
      ++wakes;
    }
  };
  corvane::async::CancellationToken stop;
  corvane::async::spawn(io.get_executor(), "watch", watch, stop);
  corvane::testkit::drain(io);

  PlanUsage usage;
  usage.plan_type = "pro";
  engine->set_usage(usage);
  corvane::testkit::drain(io);
  EXPECT_EQ(wakes, 1);
  engine->set_usage(usage);
  engine->set_state(PlanState::Disconnected);
  corvane::testkit::drain(io);
  EXPECT_EQ(wakes, 1) << "equal statuses wake nobody";
  engine->show_device_code({"ABCD-EFGH", "https://x/device", std::nullopt, 100});
  corvane::testkit::drain(io);
  EXPECT_EQ(wakes, 2);
  EXPECT_EQ(engine->status().state, PlanState::PendingDevice);
  EXPECT_EQ(engine->status().usage, usage) << "usage is kept across state changes";
  stop.cancel();
  corvane::testkit::drain(io);
}

TEST_F(PlanEngineTest, CreditMarkAnswersWhatWentSinceTheLowest) {
  auto engine = load(PlanProviderId::Xai);
  EXPECT_EQ(engine->observe_credit_balance(std::nullopt), std::nullopt);
  const std::pair<std::uint64_t, std::optional<std::uint64_t>> steps[] = {
      {500, std::nullopt}, {300, 200}, {450, 0}, {200, 100}};
  for (const auto& [balance, answer] : steps) EXPECT_EQ(engine->observe_credit_balance(balance), answer) << balance;
  EXPECT_EQ(engine->observe_credit_balance(std::nullopt), std::nullopt);
}

TEST_F(PlanEngineTest, UsagePollsAtMostOncePerThirtySecondsAndOnlyWithTokens) {
  auto engine = load(PlanProviderId::ChatGpt);
  engine->kick_usage_poll();
  EXPECT_EQ(reads_, 0);
  engine->replace_live_tokens(some_tokens());
  engine->kick_usage_poll();
  EXPECT_EQ(reads_, 1);
  clock_->advance(29s);
  engine->kick_usage_poll();
  EXPECT_EQ(reads_, 1);
  clock_->advance(1s);
  engine->kick_usage_poll();
  EXPECT_EQ(reads_, 2);
}

TEST_F(PlanEngineTest, DevicePromptTakesTheCompleteAddressOnlyWhenItDiffers) {
  auto alone = DeviceCodePrompt::from_reply("C", std::nullopt, "https://x/device?code=C", 5);
  ASSERT_TRUE(alone);
  EXPECT_EQ(alone->verification_url, "https://x/device?code=C");
  EXPECT_EQ(alone->verification_url_complete, std::nullopt);
  auto both = DeviceCodePrompt::from_reply("C", "https://x/device", "https://x/device?code=C", 5);
  EXPECT_EQ(both->verification_url_complete, "https://x/device?code=C");
  auto same = DeviceCodePrompt::from_reply("C", "https://x/d", "https://x/d", 5);
  EXPECT_EQ(same->verification_url_complete, std::nullopt);
  EXPECT_EQ(DeviceCodePrompt::from_reply("C", std::nullopt, std::nullopt, 5).error().kind,
            PlanAuthError::Kind::BadResponse);
}

TEST_F(PlanEngineTest, RateLimitObservationsMergeIntoTheUsage) {
  auto engine = load(PlanProviderId::ChatGpt);
  engine->set_state(PlanState::Connected);
  using W = RateLimitObservation::Window;
  RateLimitObservation o;
  o.plan_type = "plus";
  o.limit_reached_change = RateLimitObservation::LimitReachedChange::Set;
  o.limit_reached_type = "primary";
  o.limits = {
      {"codex", std::nullopt, W{12.5, 300, 1700000000}, W{3, -5, std::nullopt}},
      {"codex", std::nullopt, W{99, 1, 1}, std::nullopt},
      {"codex_other", "GPT-5 mini", W{50, 60, 10}, std::nullopt},
      {"x-id", std::nullopt, std::nullopt, W{1, 10080, 20}},
  };
  o.credits = RateLimitObservation::Credits{true, false, 2'500'000};
  engine->observe_rate_limits(o);

  PlanStatus s = engine->status();
  EXPECT_EQ(s.state, PlanState::Connected);
  ASSERT_TRUE(s.usage);
  EXPECT_EQ(s.usage->plan_type, "plus");
  EXPECT_EQ(s.usage->limit_reached_type, "primary");
  EXPECT_EQ(s.usage->primary, (UsageWindow{12.5, 300, 1700000000}));
  EXPECT_EQ(s.usage->secondary, (UsageWindow{3, std::nullopt, std::nullopt})) << "a negative length is not known";
  ASSERT_EQ(s.usage->families.size(), 2u);
  EXPECT_EQ(s.usage->families[0], (UsageFamily{"GPT-5 mini", false, UsageWindow{50, 60, 10}, std::nullopt}));
  EXPECT_EQ(s.usage->families[1], (UsageFamily{"x-id", false, std::nullopt, UsageWindow{1, 10080, 20}}));
  EXPECT_EQ(s.usage->credits, (PlanCredits{true, false, false, 2.5}));

  // A later observation updates the family it names and leaves the rest.
  RateLimitObservation later;
  later.limit_reached_change = RateLimitObservation::LimitReachedChange::Clear;
  later.limits = {{"codex_other", "GPT-5 mini", std::nullopt, W{7, 1, 2}}};
  engine->observe_rate_limits(later);
  s = engine->status();
  EXPECT_EQ(s.usage->limit_reached_type, std::nullopt);
  EXPECT_EQ(s.usage->plan_type, "plus");
  EXPECT_EQ(s.usage->families.size(), 2u);
  EXPECT_EQ(s.usage->families[0].primary, (UsageWindow{50, 60, 10}));
  EXPECT_EQ(s.usage->families[0].secondary, (UsageWindow{7, 1, 2}));
}

TEST_F(PlanEngineTest, ASaveTooLargeForTheKeychainKeepsThePlanUsableAndLogsOnce) {
  corvane::log::Capture logs;
  auto engine = load(PlanProviderId::ChatGpt);
  PlanTokens big;
  big.refresh_token = SecretString(std::string(3000, 'r'));
  engine->replace_live_tokens(std::make_shared<const PlanTokens>(std::move(big)));
  engine->commit_tokens("me@example.com");

  const PlanStatus s = engine->status();
  EXPECT_EQ(s.state, PlanState::KeychainUnavailable);
  EXPECT_TRUE(s.usable);
  EXPECT_EQ(s.label, "me@example.com");
  EXPECT_EQ(s.detail,
            "Brisklode's plan credentials are 3051 bytes, past the 2560 this OS keychain accepts per credential — "
            "this is a bug, please report it");
  std::size_t errors = 0;
  for (const auto& r : logs.records()) {
    if (r.message != "plan credentials do not fit this keychain — this is a defect") continue;
    ++errors;
    EXPECT_EQ(r.target, "corvane_app::plan");
    EXPECT_EQ(*r.field("provider"), "chatgpt");
    EXPECT_EQ(*r.field("len"), "3051");
    EXPECT_EQ(*r.field("max"), "2560");
  }
  EXPECT_EQ(errors, 1u);
  EXPECT_EQ(s.to_json(),
            R"({"state":"keychainUnavailable","label":"me@example.com","usage":null,"device":null,"detail":)"
            R"("Brisklode's plan credentials are 3051 bytes, past the 2560 this OS keychain accepts per credential )"
            "\xE2\x80\x94"
            R"( this is a bug, please report it","usable":true,"browserFlow":true})");

  // The next save that fits returns it to connected, the label kept.
  engine->replace_live_tokens(some_tokens());
  engine->commit_tokens();
  EXPECT_EQ(engine->status().state, PlanState::Connected);
  EXPECT_EQ(engine->status().label, "me@example.com");
  EXPECT_EQ(engine->status().detail, std::nullopt);
}

TEST(PlanStatusJson, Goldens) {
  PlanStatus disconnected;
  disconnected.browser_flow = true;
  EXPECT_EQ(disconnected.to_json(),
            R"({"state":"disconnected","label":null,"usage":null,"device":null,"detail":null,"usable":false,)"
            R"("browserFlow":true})");

  PlanStatus device;
  device.state = PlanState::PendingDevice;
  device.device = DeviceCodePrompt{"WXYZ-1234", "https://auth.x.ai/device", std::nullopt, -5};
  EXPECT_EQ(device.to_json(),
            R"({"state":"pendingDevice","label":null,"usage":null,"device":{"userCode":"WXYZ-1234",)"
            R"("verificationUrl":"https://auth.x.ai/device","verificationUrlComplete":null,"expiresAt":-5},)"
            R"("detail":null,"usable":false,"browserFlow":false})");

  PlanUsage usage;
  usage.allowed = true;
  usage.primary = UsageWindow{100, std::nullopt, std::nullopt};
  usage.families = {{"Spark", true, UsageWindow{0.5, 60, 1700000000}, std::nullopt}};
  usage.credits.balance = std::numeric_limits<double>::infinity();
  PlanStatus connected;
  connected.state = PlanState::Connected;
  connected.label = "a\"b";
  connected.usage = usage;
  connected.usable = true;
  EXPECT_EQ(connected.to_json(),
            R"({"state":"connected","label":"a\"b","usage":{"planType":null,"allowed":true,"limitReached":false,)"
            R"("limitReachedType":null,"primary":{"usedPercent":100.0,"windowMinutes":null,"resetsAt":null},)"
            R"("secondary":null,"families":[{"label":"Spark","limitReached":true,"primary":{"usedPercent":0.5,)"
            R"("windowMinutes":60,"resetsAt":1700000000},"secondary":null}],"credits":{"hasCredits":false,)"
            R"("unlimited":false,"overageLimitReached":false,"balance":null}},"device":null,"detail":null,)"
            R"("usable":true,"browserFlow":false})");
  EXPECT_EQ(plan_usage::to_json(PlanUsage{}),
            R"({"planType":null,"allowed":false,"limitReached":false,"limitReachedType":null,"primary":null,)"
            R"("secondary":null,"families":[],"credits":{"hasCredits":false,"unlimited":false,)"
            R"("overageLimitReached":false,"balance":null}})");

  const nlohmann::json value = connected.to_json_value();
  EXPECT_EQ(value["state"], "connected");
  EXPECT_EQ(value["usage"]["families"][0]["primary"]["windowMinutes"], 60);
  EXPECT_TRUE(value["device"].is_null());
}

TEST_F(PlanEngineTest, TheRegistryHoldsAnEngineForEveryProvider) {
  store_blob(PlanProviderId::MiniMax, "m");
  const PlanRegistry registry = PlanRegistry::build("kimi-device", options());
  EXPECT_EQ(registry.lookup(PlanProviderId::Kimi)->kimi_device_id(), "kimi-device");
  EXPECT_EQ(registry.lookup(PlanProviderId::Xai)->kimi_device_id(), std::nullopt);
  EXPECT_EQ(registry.lookup(PlanProviderId::MiniMax)->status().state, PlanState::Connected);
  EXPECT_EQ(registry.lookup(PlanProviderId::ChatGpt)->provider().id, "chatgpt");
}

}  // namespace
}  // namespace corvane_settings_testing
