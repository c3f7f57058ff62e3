// The plan token refresh: when a call refreshes, that concurrent callers share one request and one
// failure, how failures are classified, and each provider's refresh request against a fake service.
#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/async/notify.h"
#include "base/clock.h"
#include "base/log/log.h"
#include "net/form_encoding.h"
#include "net/pkce.h"
#include "platform/secrets/memory_secret_store.h"
#include "settings/plans/minimax_tokens.h"
#include "settings/plans/plan_engine.h"
#include "settings/plans/plan_refresh.h"
#include "testkit/http_support.h"
#include "testkit/loopback_support.h"

namespace corvane_settings_testing {
namespace {

using namespace corvane::settings;
using namespace std::chrono_literals;
namespace platform = corvane::platform;
using Access = std::expected<PlanCallAuth, PlanAuthError>;
using Refreshed = std::expected<PlanTokens, PlanAuthError>;
using corvane::testkit::FakeHttps;
using corvane::testkit::FakeReply;

// A refresh request that the test scripts: each call takes the next scripted result, optionally after
// the test opens the gate.
struct ScriptedRequest {
  int calls = 0;
  bool gated = false;
  std::shared_ptr<corvane::async::Notify> gate = std::make_shared<corvane::async::Notify>();
  std::vector<std::function<Refreshed()>> results;
};

class RefreshTest : public testing::Test {
 protected:
  RefreshTest() : keychain_([] { return std::unexpected(platform::SecretStoreError{}); }) {
    keychain_.install_default(store_);
  }
  std::int64_t now() const { return clock_->now_millis() / 1000; }

  std::shared_ptr<PlanEngine> engine(std::int64_t expires_in, PlanProviderId id = PlanProviderId::Xai,
                                     std::optional<std::string> resource_url = "https://api.example/v1") {
    PlanTokens t;
    t.access_token = SecretString(std::string_view("old"));
    t.refresh_token = SecretString(std::string_view("r0"));
    t.expires_at = now() + expires_in;
    t.resource_url = std::move(resource_url);
    PlanStatus first;
    first.state = PlanState::Connected;
    return std::make_shared<PlanEngine>(id, std::nullopt, first, std::move(t), options());
  }
  PlanEngineOptions options() {
    PlanEngineOptions o;
    o.keychain = &keychain_;
    o.clock = clock_;
    o.refresh_request = [this](std::shared_ptr<const PlanEngine>, std::shared_ptr<const PlanTokens>)
        -> asio::awaitable<Refreshed> {
      const int n = request_.calls++;
      if (request_.gated) co_await request_.gate->wait();
      if (n < static_cast<int>(request_.results.size())) co_return request_.results[n]();
      co_return fresh("new");
    };
    return o;
  }
  Refreshed fresh(std::string access, std::optional<std::string> refresh = "r1",
                  std::optional<std::string> base = "https://api.example/v1") const {
    PlanTokens t;
    t.resource_url = std::move(base);
    t.access_token = SecretString(access);
    if (refresh) t.refresh_token = SecretString(*refresh);
    t.expires_at = now() + 7200;
    t.label = "me@example.com";
    return t;
  }
  // Starts a call; its result lands in the returned slot.
  std::shared_ptr<std::optional<Access>> call(std::shared_ptr<PlanEngine> e, bool force) {
    auto out = std::make_shared<std::optional<Access>>();
    auto body = [e, force, out]() -> asio::awaitable<void> {
      auto op = plan::refresh_plan_tokens(e, force);
      out->emplace(co_await std::move(op));
    };
    corvane::async::spawn(io_.get_executor(), "call", std::move(body));
    return out;
  }
  void drain() { corvane::testkit::drain(io_); }
  static std::string token_of(const std::optional<Access>& a) {
    if (!a || !*a) return "<none>";
    return std::string((*a)->access_token.expose());
  }

  asio::io_context io_;
  std::shared_ptr<platform::MemorySecretStore> store_ = std::make_shared<platform::MemorySecretStore>();
  keyring::Keychain keychain_;
  std::shared_ptr<corvane::ManualClock> clock_ = std::make_shared<corvane::ManualClock>();
  ScriptedRequest request_;
};

TEST_F(RefreshTest, RefreshesOnlyWhenDueOrForced) {
  struct Case {
    std::int64_t expires_in;
    bool force;
    int requests;
    std::string token;
  };
  const Case cases[] = {
      {7200, false, 0, "old"}, {7200, true, 1, "new"}, {3601, false, 0, "old"},
      {3600, false, 1, "new"}, {1800, false, 1, "new"}, {0, false, 1, "new"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expires_in);
    request_.calls = 0;
    auto e = engine(c.expires_in);
    auto got = call(e, c.force);
    drain();
    EXPECT_EQ(request_.calls, c.requests);
    EXPECT_EQ(token_of(*got), c.token);
    if (c.requests) {
      EXPECT_EQ(e->status().label, "me@example.com") << "committed with the new label";
    }
  }
  EXPECT_EQ(store_->calls(platform::MemorySecretStore::Op::Set), 4u);
}

TEST_F(RefreshTest, ADueTokenIsUsedAtOnceWhileAnotherCallerRefreshes) {
  request_.gated = true;
  auto e = engine(1800);
  auto first = call(e, false);
  drain();
  auto second = call(e, false);
  drain();
  EXPECT_EQ(token_of(*second), "old");
  EXPECT_FALSE(*first);
  request_.gate->notify_one();
  drain();
  EXPECT_EQ(token_of(*first), "new");
  EXPECT_EQ(request_.calls, 1);
}

TEST_F(RefreshTest, TenForcedCallersOnAnExpiredTokenShareOneRequest) {
  request_.gated = true;
  auto e = engine(-10);
  std::vector<std::shared_ptr<std::optional<Access>>> calls;
  for (int i = 0; i < 10; ++i) calls.push_back(call(e, true));
  drain();
  request_.gate->notify_one();
  drain();
  EXPECT_EQ(request_.calls, 1);
  for (const auto& c : calls) EXPECT_EQ(token_of(*c), "new");
  EXPECT_EQ(e->status_changes_under_refresh_lock(), 0u);
}

TEST_F(RefreshTest, QueuedCallersShareAFailureAndALaterCallerTriesAgain) {
  request_.gated = true;
  request_.results = {[] { return Refreshed(std::unexpected(PlanAuthError::with_text(PlanAuthError::Kind::Network, "reset"))); }};
  auto e = engine(-10);
  std::vector<std::shared_ptr<std::optional<Access>>> calls;
  for (int i = 0; i < 4; ++i) calls.push_back(call(e, false));
  drain();
  request_.gate->notify_one();
  drain();
  EXPECT_EQ(request_.calls, 1);
  ASSERT_TRUE(*calls[0]);
  EXPECT_EQ((*calls[0])->error().kind, PlanAuthError::Kind::Network);
  for (int i = 1; i < 4; ++i) {
    ASSERT_TRUE(*calls[i]);
    ASSERT_FALSE(**calls[i]);
    EXPECT_EQ((*calls[i])->error().kind, PlanAuthError::Kind::RefreshFailed);
    EXPECT_TRUE((*calls[i])->error().transient);
    EXPECT_EQ((*calls[i])->error().message(),
              "the plan's access token could not be refreshed: network error reaching the plan endpoint: reset");
  }
  auto later = call(e, false);
  drain();
  request_.gate->notify_one();
  drain();
  EXPECT_EQ(request_.calls, 2);
  EXPECT_EQ(token_of(*later), "new");
}

TEST_F(RefreshTest, FailuresAreTransientOrNeedAReconnect) {
  struct Case {
    const char* name;
    std::int64_t expires_in;
    bool force;
    PlanAuthError error;
    std::optional<std::string> token;  // the call's access; none: the error
    PlanState state;
    bool warned;
  };
  const Case cases[] = {
      {"503 is transient", -10, false, PlanAuthError::rejected("down", std::nullopt, 503), std::nullopt,
       PlanState::Connected, true},
      {"429 is transient", -10, false, PlanAuthError::rejected("slow", std::nullopt, 429), std::nullopt,
       PlanState::Connected, true},
      {"400 needs a reconnect", -10, false, PlanAuthError::rejected("bad", std::nullopt, 400), std::nullopt,
       PlanState::NeedsReauth, false},
      {"a dead code with time left still gives the old token", 1800, false, PlanAuthError::of(PlanAuthError::Kind::Expired),
       "old", PlanState::NeedsReauth, false},
      {"forced with days left: the error", 3 * 86400, true, PlanAuthError::rejected("bad", std::nullopt, 400),
       std::nullopt, PlanState::NeedsReauth, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    corvane::log::Capture logs;
    request_.calls = 0;
    const PlanAuthError error = c.error;
    request_.results = {[error] { return Refreshed(std::unexpected(error)); }};
    auto e = engine(c.expires_in);
    auto got = call(e, c.force);
    drain();
    ASSERT_TRUE(*got);
    if (c.token) {
      EXPECT_EQ(token_of(*got), *c.token);
    } else {
      ASSERT_FALSE(**got);
      EXPECT_EQ((*got)->error().message(), c.error.message());
    }
    EXPECT_EQ(e->status().state, c.state);
    if (c.state == PlanState::NeedsReauth) {
      EXPECT_EQ(e->status().detail, c.error.message());
    }
    EXPECT_EQ(logs.count("corvane_app::plan", "plan token refresh failed transiently; the connection stands"),
              c.warned ? 1u : 0u);
    EXPECT_TRUE(e->live_tokens()) << "a failed refresh keeps the tokens";
  }
}

TEST_F(RefreshTest, AMissingApiBaseFailsTheCallButTheNewTokensAreKept) {
  request_.results = {[this] { return fresh("mm", "r1", std::nullopt); }};
  auto e = engine(-10, PlanProviderId::MiniMax, std::nullopt);
  auto got = call(e, false);
  drain();
  ASSERT_TRUE(*got);
  ASSERT_FALSE(**got);
  EXPECT_EQ((*got)->error().message(),
            "the sign-in was not completed: this MiniMax account has no API base on record — reconnect to repair it");
  EXPECT_EQ(e->live_tokens()->access_token.expose(), "mm");
  EXPECT_TRUE(store_->contains("brisklode-providers", plan_provider(PlanProviderId::MiniMax).keychain_account));
}

TEST_F(RefreshTest, ACallerQueuedBehindADisconnectFindsNoTokens) {
  request_.gated = true;
  auto e = engine(-10);
  auto first = call(e, true);
  drain();
  bool forgotten = false;
  auto forget = [e, &forgotten]() -> asio::awaitable<void> {
    auto op = e->forget_tokens();
    co_await std::move(op);
    forgotten = true;
  };
  corvane::async::spawn(io_.get_executor(), "forget", forget);
  drain();
  auto queued = call(e, true);
  drain();
  request_.gate->notify_one();
  drain();
  EXPECT_TRUE(forgotten);
  EXPECT_EQ(token_of(*first), "new");
  ASSERT_TRUE(*queued);
  EXPECT_EQ((*queued)->error().kind, PlanAuthError::Kind::Expired);
  EXPECT_EQ((*queued)->error().message(), "your sign-in has expired — connect the account again");
  EXPECT_EQ(request_.calls, 1);
}

TEST_F(RefreshTest, TheFirstCallAfterARestartRefreshes) {
  StoredPlanTokens stored;
  stored.refresh_token = "r0";
  ASSERT_TRUE(plan_tokens::store(plan_provider(PlanProviderId::Kimi), stored, keychain_));
  auto e = PlanEngine::load(PlanProviderId::Kimi, std::nullopt, options());
  auto got = call(e, false);
  drain();
  EXPECT_EQ(request_.calls, 1);
  EXPECT_EQ(token_of(*got), "new");
}

// ---- the providers' requests against a fake sign-in service ----

std::string jwt(const nlohmann::json& payload) {
  auto part = [](const std::string& text) {
    return corvane::net::oauth::base64url(
        std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  };
  return part(R"({"alg":"none"})") + "." + part(payload.dump()) + ".sig";
}

class ProviderRequestTest : public RefreshTest {
 protected:
  ProviderRequestTest()
      : endpoints_(Endpoints::from_text(R"({
          "chatgpt": {"auth_base": "https://auth.openai.com", "client_id": "app_chatgpt", "api_base": "https://chatgpt.com/backend-api/codex"},
          "xai": {"auth_base": "https://auth.x.ai", "client_id": "xai-client", "api_base": "https://api.x.ai/v1"},
          "kimi": {"auth_base": "https://auth.kimi.com", "client_id": "kimi-client", "api_base": "https://api.kimi.com/coding/v1"},
          "minimax": {"auth_base": "https://api.minimax.io", "client_id": "mm-client"}})")),
        route_({"127.0.0.1", fake_.port(), fake_.ca_pem()}) {}

  std::shared_ptr<PlanEngine> real_engine(PlanProviderId id, std::optional<std::string> kimi_device = std::nullopt,
                                          std::optional<std::string> resource_url = std::nullopt) {
    PlanEngineOptions o = options();
    o.refresh_request = nullptr;
    o.endpoints = &endpoints_;
    PlanTokens t;
    t.refresh_token = SecretString(std::string_view("r0"));
    t.resource_url = std::move(resource_url);
    PlanStatus first;
    first.state = PlanState::Connected;
    return std::make_shared<PlanEngine>(id, std::move(kimi_device), first, std::move(t), o);
  }
  Access run(std::shared_ptr<PlanEngine> e) {
    std::optional<Access> out;
    auto body = [e, &out]() -> asio::awaitable<void> {
      auto op = plan::refresh_plan_tokens(e, true);
      out.emplace(co_await std::move(op));
    };
    corvane::async::spawn(io_.get_executor(), "refresh", body);
    io_.restart();
    io_.run();
    return std::move(*out);
  }

  Endpoints endpoints_;
  FakeHttps fake_{{.hosts = {"auth.openai.com", "auth.x.ai", "auth.kimi.com", "api.minimax.io"}}};
  corvane::net::ScopedTransportOverride route_;
};

TEST_F(ProviderRequestTest, ChatGptSendsJsonWithoutAUserAgentAndReadsTheNewTokensClaims) {
  const std::int64_t exp = now() + 864000;
  fake_.on("POST", "/oauth/token",
           FakeReply::json(200, nlohmann::json{{"access_token", jwt({{"exp", exp}})},
                                               {"id_token", jwt({{"email", "me@example.com"},
                                                                 {"https://api.openai.com/auth",
                                                                  {{"chatgpt_account_id", "acc-1"}}}})}}
                                    .dump()));
  auto e = real_engine(PlanProviderId::ChatGpt);
  auto got = run(e);
  ASSERT_TRUE(got) << got.error().message();
  const auto requests = fake_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].body, R"({"client_id":"app_chatgpt","grant_type":"refresh_token","refresh_token":"r0"})");
  EXPECT_EQ(requests[0].header("User-Agent"), std::nullopt);
  const auto live = e->live_tokens();
  EXPECT_EQ(live->expires_at, exp);
  EXPECT_EQ(live->refresh_token.expose(), "r0") << "kept when the reply has none";
  EXPECT_EQ(live->account_id, "acc-1");
  EXPECT_EQ(got->account_id, "acc-1");
  EXPECT_EQ(e->status().label, "me@example.com");
}

TEST_F(ProviderRequestTest, DeviceCodeProvidersSendTheFormAndClassifyDeadCodes) {
  fake_.on("POST", "/oauth2/token", FakeReply::json(200, R"({"access_token":"xa","refresh_token":"r1","expires_in":3600})"), 1);
  auto xai = real_engine(PlanProviderId::Xai);
  auto got = run(xai);
  ASSERT_TRUE(got) << got.error().message();
  auto requests = fake_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].body, "grant_type=refresh_token&refresh_token=r0&client_id=xai-client");
  EXPECT_EQ(requests[0].header("User-Agent"), "brisklode/1.2.3");
  EXPECT_EQ(xai->live_tokens()->expires_at, now() + 3600);

  fake_.on("POST", "/oauth2/token", FakeReply::json(400, R"({"error":"invalid_grant"})"), 1);
  auto dead = run(xai);
  ASSERT_FALSE(dead);
  EXPECT_EQ(dead.error().kind, PlanAuthError::Kind::Expired);

  fake_.on("POST", "/oauth2/token", FakeReply::json(200, std::string(70000, ' ')), 1);
  auto big = run(xai);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().kind, PlanAuthError::Kind::BadResponse);

  fake_.clear_requests();
  fake_.on("POST", "/api/oauth/token", FakeReply::json(200, R"({"access_token":"ka","expires_in":60})"));
  auto kimi = real_engine(PlanProviderId::Kimi, "device-7");
  ASSERT_TRUE(run(kimi));
  requests = fake_.requests();
  ASSERT_EQ(requests.size(), 1u);
  // The device headers and the user agent both go; their order on the wire is the HTTP engine's.
  for (std::string_view name : {"x-msh-platform", "x-msh-version", "x-msh-device-name", "x-msh-device-model",
                                "x-msh-os-version"})
    EXPECT_TRUE(requests[0].header(name)) << name;
  EXPECT_EQ(requests[0].header("x-msh-device-id"), "device-7");
  EXPECT_EQ(requests[0].header("User-Agent"), "brisklode/1.2.3");
}

TEST_F(ProviderRequestTest, MiniMaxKeepsItsRefreshTokenAndNeverCallsACodeDead) {
  fake_.on("POST", "/oauth2/token",
           FakeReply::json(200, R"({"status":"success","access_token":"ma","expired_in":3600})"), 1);
  auto e = real_engine(PlanProviderId::MiniMax, std::nullopt, "https://api.minimax.io/anthropic/v1");
  auto got = run(e);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->base_url, "https://api.minimax.io/anthropic/v1");
  EXPECT_EQ(fake_.requests().at(0).body, "grant_type=refresh_token&client_id=mm-client&refresh_token=r0");
  EXPECT_EQ(e->live_tokens()->refresh_token.expose(), "r0");
  const auto blob = store_->get_blob("brisklode-providers", "minimax-plan.v1");
  ASSERT_TRUE(blob);
  EXPECT_NE(std::string(blob->expose()).find(R"("refresh_token":"r0")"), std::string::npos);

  fake_.on("POST", "/oauth2/token", FakeReply::json(400, R"({"error":"invalid_grant"})"), 1);
  auto refused = run(e);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, PlanAuthError::Kind::Rejected);

  fake_.on("POST", "/oauth2/token", FakeReply::text(200, "<html>maintenance</html>"), 1);
  auto odd = run(e);
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error().kind, PlanAuthError::Kind::Rejected);
  EXPECT_EQ(odd.error().status, 200);
}

TEST(MiniMaxReplies, NumbersExpiriesAndBases) {
  const std::pair<nlohmann::json, std::optional<std::int64_t>> numbers[] = {
      {3600, 3600},       {" 3600 ", 3600},  {"3600.9", 3600}, {"1e3", 1000},
      {"abc", std::nullopt}, {true, std::nullopt}, {nullptr, std::nullopt}, {1e300, INT64_MAX},
      {-2.5, -2},
  };
  for (const auto& [value, expected] : numbers) EXPECT_EQ(minimax::lenient_i64(&value), expected) << value.dump();
  EXPECT_EQ(minimax::lenient_i64(nullptr), std::nullopt);

  const std::int64_t now = 1'000;
  EXPECT_EQ(minimax::expiry(3600, now), 4600);
  EXPECT_EQ(minimax::expiry(1'700'000'000, now), 1'700'000'000);
  EXPECT_EQ(minimax::expiry(1'700'000'000'000, now), 1'700'000'000);
  EXPECT_EQ(minimax::expiry(0, now), std::nullopt);
  EXPECT_EQ(minimax::expiry(-5, now), std::nullopt);

  const std::string fallback = minimax_plan::api_base() + "/anthropic/v1";
  const std::pair<std::string, std::string> bases[] = {
      {" https://api.minimaxi.com/anthropic/ ", "https://api.minimaxi.com/anthropic/v1"},
      {"https://api.minimaxi.com", fallback},
      {"https://api.minimaxi.com///", fallback},
      {"http://api.minimaxi.com/anthropic", fallback},
      {"not an address", fallback},
      {"https://api.minimaxi.com/v2/x//", "https://api.minimaxi.com/v2/x"},
  };
  for (const auto& [in, out] : bases) EXPECT_EQ(minimax::api_base(in), out) << in;
}

TEST(MiniMaxReplies, TokenSetsFromReplies) {
  corvane::ManualClock clock;
  const std::int64_t now = clock.now_millis() / 1000;
  auto payload = [](nlohmann::json j) { return minimax::read_token_payload(j.dump()); };

  auto pending = minimax::tokens_from_reply(payload({{"status", "pending"}}), nullptr, clock);
  ASSERT_FALSE(pending);
  EXPECT_EQ(pending.error().kind, PlanAuthError::Kind::Rejected);
  EXPECT_EQ(pending.error().text, "MiniMax did not report a successful sign-in");
  EXPECT_EQ(pending.error().status, 200);

  const nlohmann::json no_refresh = {{"status", "success"}, {"access_token", "a"}, {"expired_in", "60"}, {"resource_url", "  "}};
  EXPECT_EQ(minimax::tokens_from_reply(payload(no_refresh), nullptr, clock).error().kind, PlanAuthError::Kind::BadResponse);
  PlanTokens previous;
  previous.refresh_token = SecretString(std::string_view("old-r"));
  previous.resource_url = "https://kept.example/anthropic/v1";
  auto kept = minimax::tokens_from_reply(payload(no_refresh), &previous, clock);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->refresh_token.expose(), "old-r");
  EXPECT_EQ(kept->resource_url, "https://kept.example/anthropic/v1");
  EXPECT_EQ(kept->expires_at, now + 60);
  EXPECT_FALSE(kept->account_id || kept->label);

  const nlohmann::json no_expiry = {{"status", "success"}, {"access_token", "a"}, {"refresh_token", "r"}};
  EXPECT_EQ(minimax::tokens_from_reply(payload(no_expiry), nullptr, clock).error().kind, PlanAuthError::Kind::BadResponse);
}

}  // namespace
}  // namespace corvane_settings_testing
