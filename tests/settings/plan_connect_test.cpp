// Connecting and disconnecting plans: the device-code start command, the sign-in task's completion
// (MiniMax's coding-plan check, stale attempts, the credential store), disconnect with revocation, and
// the browser sign-ins played against a simulated browser.
#include <gtest/gtest.h>

#include <thread>

#include <asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "base/async/cancellation.h"
#include "net/oauth_callback.h"
#include "net/url.h"
#include "settings/plans/browser_sign_in.h"
#include "settings/plans/openai_oauth.h"
#include "settings/plans/plan_commands.h"
#include "settings/plans/redirect_port.h"
#include "settings/plans/sign_in_task.h"
#include "sign_in_rig.h"

namespace corvane::settings::plan_connect_test {

using namespace sign_in_rig;
using Kind = PlanAuthError::Kind;
using testkit::FakeReply;
using testkit::RawPeer;

constexpr std::string_view kDidNotComplete = "plan sign-in did not complete";
constexpr std::string_view kStands = "could not verify the coding plan at connect; the sign-in stands";
constexpr std::string_view kRefusedAccount = "the plan refused the newly signed-in account";
constexpr std::string_view kRevokeTimedOut = "revoking the plan refresh token timed out; forgetting it locally anyway";

class PlanConnect : public SignInRig {
 protected:
  PlanRegistry registry_of(std::shared_ptr<PlanEngine> e) {
    std::vector<std::shared_ptr<PlanEngine>> engines;
    for (PlanProviderId id : {PlanProviderId::ChatGpt, PlanProviderId::Xai, PlanProviderId::Kimi, PlanProviderId::MiniMax}) {
      engines.push_back(id == e->provider().key ? e : engine(id));
    }
    return PlanRegistry::of(std::move(engines));
  }

  std::optional<std::expected<DeviceCodePrompt, SettingsIpcError>> start(std::shared_ptr<PlanEngine> e) {
    std::optional<std::expected<DeviceCodePrompt, SettingsIpcError>> out;
    auto registry = registry_of(e);
    const auto kind = provider_kind_of(e->provider().key);
    spawn("device_start", [&out, registry, kind]() -> asio::awaitable<void> {
      auto starting = plan_commands::connect_device_start(registry, kind);
      out.emplace(co_await std::move(starting));
    });
    return out;
  }

  std::optional<std::expected<void, SettingsIpcError>>* disconnect(std::shared_ptr<PlanEngine> e) {
    auto registry = registry_of(e);
    const auto kind = provider_kind_of(e->provider().key);
    disconnected_.reset();
    spawn("disconnect", [this, registry, kind]() -> asio::awaitable<void> {
      auto running = plan_commands::disconnect(registry, kind);
      disconnected_.emplace(co_await std::move(running));
    });
    return &disconnected_;
  }

  void finish_with(std::shared_ptr<PlanEngine> e, std::uint64_t attempt, plan::SignInResult result) {
    auto holder = std::make_shared<plan::SignInResult>(std::move(result));
    spawn("finish", [e, attempt, holder]() -> asio::awaitable<void> {
      auto finishing = plan::finish_sign_in(e, attempt, std::move(*holder));
      co_await std::move(finishing);
    });
  }

  static PlanTokens tokens(std::string access = "at-new", std::string refresh = "rt-new") {
    PlanTokens t;
    t.access_token = SecretString(std::string_view(access));
    t.refresh_token = SecretString(std::string_view(refresh));
    t.label = "new@example.com";
    t.resource_url = "https://api.minimax.io/anthropic/v1";
    t.expires_at = kFarExp;
    return t;
  }

  std::optional<std::expected<void, SettingsIpcError>> disconnected_;
};

// ---- the device-code start command ----

TEST_F(PlanConnect, DeviceStartPublishesTheCodeThenThePollConnects) {
  auto e = engine(PlanProviderId::Kimi);
  answer(reply(200, R"({"device_code":"dc","user_code":"K-1","verification_uri":"https://kimi/d","interval":5})"));
  answer(reply(400, R"({"error":"authorization_pending"})"));
  answer(reply(200, R"({"access_token":"at","refresh_token":"rt","expires_in":86400})"));
  auto started = start(e);
  ASSERT_TRUE(started && started->has_value());
  EXPECT_EQ((*started)->user_code, "K-1");
  EXPECT_EQ(e->status().state, PlanState::PendingDevice);
  EXPECT_EQ(e->status().device, **started);
  EXPECT_EQ(seen().size(), 2u) << "the start, then the first poll at once";

  advance(5s);
  EXPECT_EQ(e->status().state, PlanState::Connected);
  EXPECT_EQ(e->status().device, std::nullopt);
  EXPECT_TRUE(e->status().usable);
  EXPECT_TRUE(stored(PlanProviderId::Kimi));
  finish();
  EXPECT_EQ(count(kDidNotComplete), 0u);
  EXPECT_TRUE(e->begin_sign_in().has_value()) << "the attempt is over";
}

TEST_F(PlanConnect, ASecondStartOrAPendingPlanBrowserSignInIsRefused) {
  auto e = engine(PlanProviderId::Xai);
  answer(reply(200, R"({"device_code":"dc","user_code":"X-1","verification_uri":"https://x/d"})"));
  auto first = start(e);
  ASSERT_TRUE(first && first->has_value());
  auto second = start(e);
  ASSERT_TRUE(second && !second->has_value());
  EXPECT_EQ(second->error().message, "the sign-in was not completed: a xAI sign-in is already in progress");
  EXPECT_EQ(second->error().code, SettingsIpcCode::Validation);
  EXPECT_EQ(e->status().state, PlanState::PendingDevice) << "the first goes on";

  auto browser = engine(PlanProviderId::ChatGpt);
  ASSERT_TRUE(browser->begin_sign_in());
  auto refused = start(browser);
  ASSERT_TRUE(refused && !refused->has_value());
  EXPECT_EQ(refused->error().message, "the sign-in was not completed: a ChatGPT sign-in is already in progress");
  e->cancel_sign_in();
  drain();
}

TEST_F(PlanConnect, ACancelDuringTheStartRequestPublishesNothing) {
  auto e = engine(PlanProviderId::Kimi);
  std::weak_ptr<PlanEngine> weak = e;
  answer([weak](const net::Request&) {
    weak.lock()->cancel_sign_in();
    return Sent(SignInReply{200, R"({"device_code":"dc","user_code":"K-1","verification_uri":"https://kimi/d"})"});
  });
  auto started = start(e);
  ASSERT_TRUE(started && !started->has_value());
  EXPECT_EQ(started->error().message, "the sign-in was cancelled");
  EXPECT_EQ(e->status().state, PlanState::Disconnected);
  EXPECT_EQ(e->status().device, std::nullopt);
  advance(60s);
  EXPECT_EQ(seen().size(), 1u) << "no poll for a cancelled attempt";
  EXPECT_TRUE(e->begin_sign_in().has_value());
}

TEST_F(PlanConnect, AFailedStartLeavesTheStatusAndFreesTheSlot) {
  auto e = engine(PlanProviderId::MiniMax, true);
  const PlanStatus before = e->status();
  answer(reply(500, ""));
  auto started = start(e);
  ASSERT_TRUE(started && !started->has_value());
  EXPECT_EQ(started->error().code, SettingsIpcCode::Catalog);
  EXPECT_EQ(started->error().message, "the sign-in service returned status 500");
  EXPECT_EQ(started->error().provider, PlanProviderKind::Minimax);
  EXPECT_EQ(e->status(), before);
  EXPECT_TRUE(e->begin_sign_in().has_value());
}

// ---- completion ----

TEST_F(PlanConnect, ACurrentAttemptThatFailedIsShownAndWarned) {
  auto e = engine(PlanProviderId::Xai);
  auto [cancel, attempt] = *e->begin_sign_in();
  e->set_state(PlanState::PendingBrowser);
  finish_with(e, attempt, std::unexpected(PlanAuthError::of(Kind::Cancelled)));
  EXPECT_EQ(e->status().state, PlanState::Disconnected);
  EXPECT_EQ(e->status().detail, std::nullopt);
  ASSERT_EQ(count(kDidNotComplete), 1u);
  EXPECT_EQ(*last(kDidNotComplete)->field("error"), "the sign-in was cancelled");
  EXPECT_EQ(*last(kDidNotComplete)->field("provider"), "xai");

  auto [cancel2, attempt2] = *e->begin_sign_in();
  finish_with(e, attempt2, std::unexpected(PlanAuthError::of(Kind::TimedOut)));
  EXPECT_EQ(e->status().detail, "the sign-in was not completed in time");
}

TEST_F(PlanConnect, AStaleAttemptPublishesNothingAndGivesChatGptTokensBack) {
  auto e = engine(PlanProviderId::ChatGpt);
  auto [cancel, attempt] = *e->begin_sign_in();
  e->cancel_sign_in();
  const PlanStatus before = e->status();
  answer(reply(200, ""));
  finish_with(e, attempt, tokens());
  EXPECT_EQ(e->status(), before);
  EXPECT_EQ(e->live_tokens(), nullptr);
  ASSERT_EQ(seen().size(), 1u);
  EXPECT_EQ(seen()[0].request.url, "https://auth.openai.com/oauth/revoke");
  EXPECT_EQ(seen()[0].request.body, R"({"client_id":"app_test","token":"rt-new","token_type_hint":"refresh_token"})");
  EXPECT_FALSE(seen()[0].read_success_body);
  EXPECT_EQ(count(kDidNotComplete), 0u);

  // A stale failure is dropped without a word; stale xAI tokens have nowhere to go back to.
  finish_with(e, attempt, std::unexpected(PlanAuthError::of(Kind::TimedOut)));
  auto x = engine(PlanProviderId::Xai);
  auto [xc, xa] = *x->begin_sign_in();
  x->cancel_sign_in();
  finish_with(x, xa, tokens());
  EXPECT_EQ(seen().size(), 1u);
  EXPECT_EQ(count(kDidNotComplete), 0u);
}

TEST_F(PlanConnect, MiniMaxsCodingPlanCheck) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::optional<std::string> refusal;  // the detail when the sign-in is refused
    std::string_view warning;
  };
  const Case cases[] = {
      {"status_code 0", 200, R"({"base_resp":{"status_code":0}})", std::nullopt, ""},
      {"1004 with a message", 200, R"({"base_resp":{"status_code":1004,"status_msg":"no plan"}})",
       "MiniMax refused the coding plan for this account: no plan", kRefusedAccount},
      {"1004 without a message", 200, R"({"base_resp":{"status_code":1004}})",
       "MiniMax refused the coding plan for this account: the coding plan refused the account", kRefusedAccount},
      {"a negative code", 200, R"({"base_resp":{"status_code":-1,"status_msg":7}})",
       "MiniMax refused the coding plan for this account: the coding plan refused the account", kRefusedAccount},
      {"a fraction", 200, R"({"base_resp":{"status_code":2.5}})", std::nullopt, ""},
      {"past 64 bits", 200, R"({"base_resp":{"status_code":18446744073709551615}})", std::nullopt, ""},
      {"no base_resp", 200, R"({"model_remains":[]})", std::nullopt, ""},
      {"unparsable", 200, "<html>", std::nullopt, ""},
      {"503", 503, "", std::nullopt, kStands},
      {"429", 429, "", std::nullopt, kStands},
      {"403", 403, R"({"error":{"message":"forbidden for this key"}})", "forbidden for this key", kRefusedAccount},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    seen().clear();
    log::Capture capture;
    auto e = engine(PlanProviderId::MiniMax);
    auto [cancel, attempt] = *e->begin_sign_in();
    answer(reply(c.status, c.body));
    finish_with(e, attempt, tokens());
    ASSERT_EQ(seen().size(), 1u);
    EXPECT_EQ(seen()[0].request.url, "https://api.minimax.io/v1/token_plan/remains");
    EXPECT_EQ(seen()[0].header("Authorization"), "Bearer at-new");
    EXPECT_EQ(seen()[0].header("User-Agent"), "brisklode/1.2.3");
    if (c.refusal) {
      EXPECT_EQ(e->status().state, PlanState::Disconnected);
      EXPECT_EQ(e->status().detail, *c.refusal);
      EXPECT_EQ(e->live_tokens(), nullptr);
      EXPECT_FALSE(stored(PlanProviderId::MiniMax));
    } else {
      EXPECT_EQ(e->status().state, PlanState::Connected);
      EXPECT_EQ(e->status().label, "new@example.com");
      EXPECT_TRUE(stored(PlanProviderId::MiniMax));
      finish();
    }
    for (std::string_view w : {kStands, kRefusedAccount}) {
      EXPECT_EQ(capture.count("corvane_app::plan", w), w == c.warning ? 1u : 0u) << w;
    }
    (void)plan_tokens::forget(endpoints_.provider(PlanProviderId::MiniMax), keychain_);
  }
}

TEST_F(PlanConnect, AKeptSignInWhoseStoreFailsStaysUsable) {
  auto e = engine(PlanProviderId::ChatGpt);
  auto [cancel, attempt] = *e->begin_sign_in();
  store_->inject_failure(platform::MemorySecretStore::Op::Set,
                         platform::SecretStoreError{platform::SecretStoreErrorKind::Platform, "locked"});
  finish_with(e, attempt, tokens());
  EXPECT_EQ(e->status().state, PlanState::KeychainUnavailable);
  EXPECT_TRUE(e->status().usable);
  ASSERT_TRUE(e->status().detail);
  EXPECT_TRUE(e->status().detail->starts_with("the OS keychain is unavailable, so the connection cannot be saved: "))
      << *e->status().detail;
  ASSERT_NE(e->live_tokens(), nullptr);
  EXPECT_EQ(e->live_tokens()->access_token.expose(), "at-new");
  finish();
}

// ---- disconnect ----

TEST_F(PlanConnect, DisconnectingXaiKimiOrMiniMaxSendsNothing) {
  for (PlanProviderId id : {PlanProviderId::Xai, PlanProviderId::Kimi, PlanProviderId::MiniMax}) {
    auto e = engine(id, true);
    ASSERT_TRUE(stored(id));
    e->observe_credit_balance(5);
    auto* done = disconnect(e);
    ASSERT_TRUE(*done && (*done)->has_value());
    PlanStatus empty;
    empty.browser_flow = e->provider().browser_flow;
    EXPECT_EQ(e->status(), empty);
    EXPECT_EQ(e->live_tokens(), nullptr);
    EXPECT_EQ(e->credit_mark(), std::nullopt);
    EXPECT_FALSE(stored(id));
  }
  EXPECT_TRUE(seen().empty());
}

TEST_F(PlanConnect, AHangingRevocationIsGivenTenSeconds) {
  auto e = engine(PlanProviderId::ChatGpt, true);
  auto* done = disconnect(e);
  ASSERT_EQ(seen().size(), 1u);
  EXPECT_EQ(seen()[0].request.body, R"({"client_id":"app_test","token":"rt-old","token_type_hint":"refresh_token"})");
  advance(9s);
  EXPECT_FALSE(*done);
  EXPECT_EQ(e->live_tokens(), nullptr) << "forgotten before the revocation";
  advance(1s);
  ASSERT_TRUE(*done && (*done)->has_value());
  EXPECT_EQ(count(kRevokeTimedOut), 1u);
  EXPECT_EQ(e->status().state, PlanState::Disconnected);
  EXPECT_FALSE(stored(PlanProviderId::ChatGpt));
}

TEST_F(PlanConnect, DisconnectingDuringADeviceSignInStopsIt) {
  auto e = engine(PlanProviderId::Kimi);
  answer(reply(200, R"({"device_code":"dc","user_code":"K-1","verification_uri":"https://kimi/d","interval":5})"));
  answer(reply(400, R"({"error":"authorization_pending"})"));
  ASSERT_TRUE(start(e)->has_value());
  ASSERT_EQ(e->status().state, PlanState::PendingDevice);
  auto* done = disconnect(e);
  ASSERT_TRUE(*done && (*done)->has_value());
  EXPECT_EQ(e->status().state, PlanState::Disconnected);
  EXPECT_EQ(e->status().device, std::nullopt);
  advance(60s);
  EXPECT_EQ(seen().size(), 2u) << "the poll has stopped";
  EXPECT_EQ(e->status().state, PlanState::Disconnected);
  EXPECT_EQ(count(kDidNotComplete), 0u);
}

TEST_F(PlanConnect, DisconnectOutcomes) {
  // Never connected: nothing to delete, success.
  auto never = engine(PlanProviderId::ChatGpt);
  auto* done = disconnect(never);
  ASSERT_TRUE(*done && (*done)->has_value());
  EXPECT_TRUE(seen().empty());

  // A second disconnect changes nothing, so no watcher is woken.
  auto watcher = never->subscribe();
  const auto version = watcher.get().version;
  disconnect(never);
  EXPECT_EQ(watcher.get().version, version);

  // A refused delete: the tokens outlive the disconnect, and the user is told.
  auto e = engine(PlanProviderId::ChatGpt, true);
  answer(reply(200, ""));
  store_->inject_failure(platform::MemorySecretStore::Op::Remove,
                         platform::SecretStoreError{platform::SecretStoreErrorKind::Platform, "denied"});
  done = disconnect(e);
  ASSERT_TRUE(*done && !(*done)->has_value());
  const SettingsIpcError& error = (*done)->error();
  EXPECT_EQ(error.code, SettingsIpcCode::Keychain);
  EXPECT_EQ(error.provider, PlanProviderKind::OpenAi);
  EXPECT_EQ(error.message,
            "the OS keychain is unavailable, so the connection cannot be saved: delete ChatGPT plan tokens: "
            "credential store failure: denied");
  EXPECT_EQ(e->status().state, PlanState::KeychainUnavailable);
  EXPECT_EQ(e->status().detail, error.message);
  EXPECT_FALSE(e->status().usable);
  EXPECT_TRUE(stored(PlanProviderId::ChatGpt));
  EXPECT_EQ(capture_.count("corvane_app::plan", "could not delete the stored plan credentials; they outlive this disconnect"), 1u);
}


// ---- browser sign-ins ----

// The query parameter `key` of an address.
std::string query_param(const std::string& url, std::string_view key) {
  const auto parsed = net::Url::parse(url);
  EXPECT_TRUE(parsed.has_value()) << url;
  for (const auto& [k, v] : net::form_decode(parsed->query().value_or(""))) {
    if (k == key) return v;
  }
  return "<none>";
}

class PlanBrowserSignIn : public PlanConnect {
 protected:
  // Plays the connect command up to the task: a listener on a port of the system's choosing, the
  // attempt's secrets, the engine's pending sign-in.
  void begin(std::shared_ptr<PlanEngine> e, PlanProviderId id) {
    auto listener = testkit::loopback_listener(io_, 0);
    port_ = listener.local_endpoint().port();
    auto prepared = plan_sign_in::begin_browser(id, port_, endpoints_);
    ASSERT_TRUE(prepared.has_value());
    state_ = prepared->state;
    auto [cancel, attempt] = *e->begin_sign_in();
    e->set_state(PlanState::PendingBrowser);
    auto flow = BrowserFlow::from(std::move(listener), std::move(*prepared));
    if (id == PlanProviderId::Xai) {
      plan::xai_browser_task(io_.get_executor(), e, std::move(flow), cancel, attempt);
    } else {
      plan::openai_browser_task(io_.get_executor(), e, std::move(flow), cancel, attempt);
    }
    drain();
  }
  // The browser's request to the listener; the reply it got.
  std::string browse(const std::string& request) {
    RawPeer peer(port_);
    EXPECT_TRUE(peer.connected());
    peer.send(request);
    drain();
    return peer.take();
  }

  std::uint16_t port_ = 0;
  std::string state_;
};

TEST_F(PlanBrowserSignIn, ChatGptEndToEnd) {
  struct Case {
    const char* name;
    std::string grant;
    std::optional<std::string> detail;  // none: connected
  };
  const Case cases[] = {
      {"connected", chatgpt_grant(), std::nullopt},
      {"a reply past 65,536 bytes", R"({"pad":")" + std::string(70'000, 'x') + R"(",)" + chatgpt_grant().substr(1),
       "the sign-in service returned a response Brisklode could not read"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_.clear_requests();
    fake_.on("POST", "/oauth/token", FakeReply::json(200, c.grant), 1);
    auto e = engine(PlanProviderId::ChatGpt, false, std::nullopt, /*real=*/true);
    std::vector<std::string> opened;
    std::thread browser;
    std::string page;
    net::BrowserOpener opener = [&](const std::string& url) -> std::expected<void, std::string> {
      opened.push_back(url);
      const std::string redirect = query_param(url, "redirect_uri");
      const std::string state = query_param(url, "state");
      const auto port = net::Url::parse(redirect)->port().value_or(0);
      browser = std::thread([&page, port, state] {
        RawPeer peer(port);
        peer.send("GET /auth/callback?code=the-code&state=" + state + " HTTP/1.1\r\nHost: localhost\r\n\r\n");
        page = peer.read_to_end();
      });
      return {};
    };
    // The connect command: the binder, the attempt, the browser, the task.
    spawn("connect", [&, e]() -> asio::awaitable<void> {
      auto binding = bind_redirect_port(0, false, Clock::system());
      auto bound = co_await std::move(binding);
      EXPECT_TRUE(bound && *bound);
      if (!bound || !*bound) co_return;
      const std::uint16_t port = (*bound)->local_endpoint().port();
      auto prepared = plan_sign_in::begin_browser(PlanProviderId::ChatGpt, port, endpoints_);
      EXPECT_TRUE(prepared.has_value());
      auto [cancel, attempt] = *e->begin_sign_in();
      e->set_state(PlanState::PendingBrowser);
      EXPECT_TRUE(opener(prepared->authorize_url));
      auto ex = co_await asio::this_coro::executor;
      plan::openai_browser_task(ex, e, BrowserFlow::from(std::move(**bound), std::move(*prepared)), cancel, attempt);
    });
    finish();
    if (browser.joinable()) browser.join();

    EXPECT_NE(page.find("Connected. You can close this tab and return to Brisklode."), std::string::npos);
    std::optional<testkit::FakeRequest> exchange;
    bool usage_asked = false;
    for (const auto& r : fake_.requests()) {
      if (r.path == "/oauth/token") exchange = r;
      if (r.path == "/backend-api/wham/usage") usage_asked = true;
    }
    ASSERT_TRUE(exchange);
    ASSERT_EQ(opened.size(), 1u);
    const auto form = nlohmann::json::parse(exchange->body);
    std::vector<std::string> keys;
    for (auto it = form.begin(); it != form.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"client_id", "code", "code_verifier", "grant_type", "redirect_uri"}));
    EXPECT_TRUE(exchange->body.starts_with(R"({"client_id":"app_test","code":"the-code","code_verifier":")"))
        << exchange->body;
    EXPECT_EQ(form["grant_type"], "authorization_code");
    EXPECT_EQ(form["redirect_uri"].get<std::string>(), query_param(opened[0], "redirect_uri"));
    EXPECT_EQ(net::pkce::challenge_of(form["code_verifier"].get<std::string>()), query_param(opened[0], "code_challenge"));
    EXPECT_EQ(exchange->header("Content-Type"), "application/json");
    // Nothing the sign-in handled in secret reaches the log.
    const std::string secrets[] = {"the-code", "rt-new", form["code_verifier"].get<std::string>(),
                                   query_param(opened[0], "state")};
    for (const auto& r : capture_.records()) {
      for (const auto& secret : secrets) {
        EXPECT_EQ(r.message.find(secret), std::string::npos) << r.message;
        for (const auto& [name, value] : r.fields) EXPECT_EQ(value.find(secret), std::string::npos) << name;
      }
    }

    if (!c.detail) {
      EXPECT_EQ(e->status().state, PlanState::Connected);
      EXPECT_EQ(e->status().label, "me@example.com");
      EXPECT_TRUE(stored(PlanProviderId::ChatGpt));
      EXPECT_TRUE(usage_asked);
      ASSERT_TRUE(e->status().usage);
      EXPECT_EQ(e->status().usage->plan_type, "plus");
    } else {
      EXPECT_EQ(e->status().state, PlanState::Disconnected);
      EXPECT_EQ(e->status().detail, *c.detail);
      EXPECT_FALSE(usage_asked);
    }
  }
}

TEST_F(PlanBrowserSignIn, ChatGptFailuresEndDisconnectedWithTheirText) {
  struct Case {
    const char* name;
    std::string query;                // after "/auth/callback"; empty: see `path`
    std::string path = "/auth/callback";
    std::optional<Answer> exchange;   // none: no exchange may be sent
    std::optional<std::string> detail;
  };
  const std::string ok_state = "STATE";  // replaced by the attempt's own state
  const Case cases[] = {
      {"a state that differs", "?code=c&state=other", "/auth/callback", std::nullopt,
       "the sign-in could not be verified — start it again from Brisklode"},
      {"no state", "?code=c", "/auth/callback", std::nullopt,
       "the sign-in could not be verified — start it again from Brisklode"},
      {"access_denied", "?error=access_denied&state=STATE", "/auth/callback", std::nullopt,
       "the sign-in was not completed: access_denied"},
      {"a cancel request", "", "/cancel", std::nullopt, std::nullopt},
      {"refresh_token_reused", "?code=c&state=STATE", "/auth/callback",
       reply(400, R"({"error":{"code":"refresh_token_reused","message":"used"}})"),
       "your sign-in has expired — connect the account again"},
      {"an access token without exp", "?code=c&state=STATE", "/auth/callback",
       reply(200, R"({"access_token":")" + jwt(R"({"sub":"x"})") + R"(","refresh_token":"r"})"),
       "the sign-in service returned a response Brisklode could not read"},
      {"500 with an empty body", "?code=c&state=STATE", "/auth/callback", reply(500, ""),
       "the OpenAI sign-in service returned status 500"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    seen().clear();
    auto e = engine(PlanProviderId::ChatGpt);
    begin(e, PlanProviderId::ChatGpt);
    if (c.exchange) answer(*c.exchange);
    std::string query = c.query;
    if (auto at = query.find(ok_state); at != std::string::npos) query.replace(at, ok_state.size(), state_);
    browse("GET " + c.path + query + " HTTP/1.1\r\n\r\n");
    EXPECT_EQ(seen().size(), c.exchange ? 1u : 0u);
    EXPECT_EQ(e->status().state, PlanState::Disconnected);
    EXPECT_EQ(e->status().detail, c.detail);
    EXPECT_EQ(e->live_tokens(), nullptr);
  }
  EXPECT_EQ(count(kDidNotComplete), std::size(cases));
}

TEST_F(PlanBrowserSignIn, FiveMinutesWithoutARedirectTimeOut) {
  auto e = engine(PlanProviderId::ChatGpt);
  begin(e, PlanProviderId::ChatGpt);
  advance(299s);
  EXPECT_EQ(e->status().state, PlanState::PendingBrowser);
  advance(1s);
  EXPECT_EQ(e->status().state, PlanState::Disconnected);
  EXPECT_EQ(e->status().detail, "the sign-in was not completed in time");
  RawPeer late(port_);
  EXPECT_FALSE(late.connected()) << "the port is let go";
}

TEST_F(PlanBrowserSignIn, CancellingThePendingSignInClosesTheListener) {
  auto e = engine(PlanProviderId::Xai);
  begin(e, PlanProviderId::Xai);
  e->cancel_sign_in();
  drain();
  EXPECT_EQ(e->status().state, PlanState::Disconnected);
  EXPECT_EQ(e->status().detail, std::nullopt);
  RawPeer late(port_);
  EXPECT_FALSE(late.connected());
  EXPECT_EQ(count(kDidNotComplete), 0u) << "a cancelled attempt is stale";
}

TEST_F(PlanBrowserSignIn, XaiExchangesTheCodeWithItsFormAndAnswersOnlyItsOrigins) {
  auto e = engine(PlanProviderId::Xai);
  begin(e, PlanProviderId::Xai);
  const std::string preflight = "OPTIONS /callback HTTP/1.1\r\nOrigin: ";
  EXPECT_NE(browse(preflight + "https://accounts.x.ai\r\n\r\n").find("Access-Control-Allow-Origin: https://accounts.x.ai"),
            std::string::npos);
  EXPECT_EQ(browse(preflight + "https://evil.example\r\n\r\n").find("Access-Control"), std::string::npos);

  answer(reply(200, R"({"access_token":"at","refresh_token":"rt","expires_in":86400,"id_token":")" +
                        jwt(R"({"sub":"u-1","email":"x@example.com"})") + "\"}"));
  browse("GET /callback?code=xc&state=" + state_ + " HTTP/1.1\r\n\r\n");
  ASSERT_EQ(seen().size(), 1u);
  const Seen& exchange = seen()[0];
  EXPECT_EQ(exchange.request.url, "https://auth.x.ai/api/oauth/token");
  EXPECT_EQ(exchange.header("User-Agent"), "brisklode/1.2.3");
  const auto form = exchange.form();
  ASSERT_EQ(form.size(), 5u);
  const char* keys[] = {"grant_type", "code", "redirect_uri", "client_id", "code_verifier"};
  for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(form[i].first, keys[i]);
  EXPECT_EQ(form[0].second, "authorization_code");
  EXPECT_EQ(form[1].second, "xc");
  EXPECT_EQ(form[2].second, "http://127.0.0.1:" + std::to_string(port_) + "/callback");
  EXPECT_EQ(form[3].second, "xai-client");
  EXPECT_EQ(form[4].second.size(), 86u);
  EXPECT_EQ(e->status().state, PlanState::Connected);
  EXPECT_EQ(e->status().label, "x@example.com");
  finish();
}

TEST_F(PlanBrowserSignIn, XaiExchangeRefusals) {
  const std::pair<std::string, std::string> cases[] = {
      {R"({"error":"invalid_grant","error_description":"The code has expired"})", "The code has expired"},
      {R"({"error":"invalid_grant"})", "invalid_grant"},
      {"", "the sign-in service returned status 400"},
  };
  for (const auto& [body, detail] : cases) {
    SCOPED_TRACE(body);
    auto e = engine(PlanProviderId::Xai);
    begin(e, PlanProviderId::Xai);
    answer(reply(400, body));
    browse("GET /callback?code=xc&state=" + state_ + " HTTP/1.1\r\n\r\n");
    EXPECT_EQ(e->status().state, PlanState::Disconnected);
    EXPECT_EQ(e->status().detail, detail);
  }
}

TEST_F(PlanBrowserSignIn, RevocationReadsOnlyARefusal) {
  const PlanProvider& chatgpt = endpoints_.provider(PlanProviderId::ChatGpt);
  auto revoke = [&](FakeReply r) {
    fake_.on("POST", "/oauth/revoke", std::move(r), 1);
    std::optional<std::expected<void, PlanAuthError>> out;
    spawn("revoke", [&]() -> asio::awaitable<void> {
      SignInSend send = [](net::Request request, bool read) { return sign_in_client::send(std::move(request), read); };
      auto revoking = openai_oauth::revoke_refresh_token(send, chatgpt, SecretString(std::string_view("rt")));
      out.emplace(co_await std::move(revoking));
    });
    finish();
    return *out;
  };
  // A 200 whose body breaks off is still a success: the body is never read.
  FakeReply broken = FakeReply::json(200, std::string(4096, 'x'));
  broken.close_after = 10;
  EXPECT_TRUE(revoke(broken).has_value());
  auto refused = revoke(FakeReply::json(401, R"({"error":{"message":"bad token","code":"invalid_token"}})"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, Kind::Rejected);
  EXPECT_EQ(refused.error().status, 401);
  EXPECT_EQ(refused.error().message(), "bad token");
  EXPECT_EQ(fake_.requests().back().body, R"({"client_id":"app_test","token":"rt","token_type_hint":"refresh_token"})");
}

}  // namespace corvane::settings::plan_connect_test
