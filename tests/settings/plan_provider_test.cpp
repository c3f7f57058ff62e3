// The provider table and the endpoints.json that may set its addresses, client ids and paths.
#include "settings/plans/plan_provider.h"

#include <gtest/gtest.h>

#include <asio/awaitable.hpp>

#include <algorithm>
#include <string>
#include <vector>

#include "base/log/log.h"
#include "settings/plans/endpoints.h"
#include "settings/plans/sign_in_client.h"
#include "testkit/http_support.h"
#include "testkit/temp_dir.h"

namespace corvane::settings::plan_provider_test {

using testkit::FakeHttps;
using testkit::FakeReply;

TEST(PlanProviderTable, FixedFields) {
  struct Row {
    SignInFlow::Kind flow;
    std::string_view device_path, token_path, name, id, account, chat, models;
    std::vector<std::string_view> dead;
    std::optional<std::string_view> scopes;
    bool browser, no_lookup;
  };
  using F = SignInFlow::Kind;
  const Row rows[] = {
      {F::Browser, "", "", "ChatGPT", "chatgpt", "openai-plan.v1", "/responses", "/models",
       {"refresh_token_expired", "refresh_token_reused", "refresh_token_invalidated"},
       "openid profile email offline_access", true, false},
      {F::DeviceCode, "/oauth2/device/code", "/oauth2/token", "xAI", "xai", "xai-plan.v1", "/responses",
       "/language-models", {"invalid_grant"}, "openid profile email offline_access grok-cli:access api:access", true,
       false},
      {F::DeviceCode, "/api/oauth/device_authorization", "/api/oauth/token", "Kimi", "kimi", "kimi-plan.v1",
       "/chat/completions", "/models", {"invalid_grant"}, std::nullopt, false, true},
      {F::MiniMax, "", "", "MiniMax", "minimax", "minimax-plan.v1", "/messages", "/models", {},
       "openid profile coding_plan", false, true},
  };
  for (std::uint8_t i = 0; i < 4; ++i) {
    const PlanProvider& p = PlanProvider::get(i);
    const Row& r = rows[i];
    EXPECT_EQ(p.index(), i);
    EXPECT_EQ(&p, &plan_provider(static_cast<PlanProviderId>(i)));
    EXPECT_EQ(p.flow.kind, r.flow) << r.name;
    EXPECT_EQ(p.flow.device_path, r.device_path) << r.name;
    EXPECT_EQ(p.flow.token_path, r.token_path) << r.name;
    EXPECT_EQ(p.display_name, r.name);
    EXPECT_EQ(p.id, r.id);
    EXPECT_EQ(p.keychain_account, r.account);
    EXPECT_EQ(p.chat_path, r.chat);
    EXPECT_EQ(p.models_path, r.models);
    EXPECT_EQ(std::vector<std::string_view>(p.refresh_dead_codes.begin(), p.refresh_dead_codes.end()), r.dead);
    EXPECT_EQ(p.scopes, r.scopes) << r.name;
    EXPECT_EQ(p.browser_flow, r.browser) << r.name;
    EXPECT_EQ(p.no_catalog_lookup, r.no_lookup) << r.name;
  }
  const Endpoints e = Endpoints::built_in();
  EXPECT_EQ(e.provider(PlanProviderId::Xai).code_exchange_path, "/api/oauth/token");
  EXPECT_EQ(e.provider(PlanProviderId::ChatGpt).code_exchange_path, "/oauth/token");
  EXPECT_EQ(e.chatgpt_redirect_ports, (std::vector<std::uint16_t>{1455, 1457}));
  EXPECT_EQ(e.xai_redirect_ports, (std::vector<std::uint16_t>{56121}));
  EXPECT_EQ(e.openrouter_api_base, "https://openrouter.ai/api/v1");
  EXPECT_EQ(e.minimax_api_origin, "https://api.minimax.io");
  // No public default: empty until endpoints.json names them.
  for (const auto& p : e.providers) {
    EXPECT_EQ(p.auth_base(), "") << p.id;
    EXPECT_EQ(p.client_id, "") << p.id;
  }
}

TEST(PlanProviderApiBase, RecordedOnlyWithoutATableBase) {
  const Endpoints e = Endpoints::from_text(R"({"kimi":{"api_base":"https://kimi.example.test/coding/v1"}})");
  const PlanProvider& kimi = e.provider(PlanProviderId::Kimi);
  const PlanProvider& minimax = e.provider(PlanProviderId::MiniMax);
  EXPECT_EQ(kimi.api_base("https://elsewhere.example.test/v1"), "https://kimi.example.test/coding/v1");
  EXPECT_EQ(kimi.api_base(), "https://kimi.example.test/coding/v1");
  EXPECT_EQ(minimax.api_base("https://api.mm.example.test/anthropic//"), "https://api.mm.example.test/anthropic");
  EXPECT_EQ(minimax.api_base("https://h.example.test/caf\xC3\xA9/"), "https://h.example.test/caf\xC3\xA9");
  EXPECT_EQ(minimax.api_base("///"), "");
  EXPECT_EQ(minimax.api_base(), std::nullopt);
  // Without endpoints.json Kimi has no base of its own, so it falls to the recorded one like MiniMax.
  EXPECT_EQ(Endpoints::built_in().provider(PlanProviderId::Kimi).api_base("https://r.example.test/"),
            "https://r.example.test");
}

TEST(PlanProviderBrowser, OnlyChatGptAndXai) {
  const Endpoints e = Endpoints::built_in();
  EXPECT_EQ(plan_sign_in::browser_connect_refusal(e.provider(PlanProviderId::ChatGpt)), std::nullopt);
  EXPECT_EQ(plan_sign_in::browser_connect_refusal(e.provider(PlanProviderId::Xai)), std::nullopt);
  EXPECT_EQ(plan_sign_in::browser_connect_refusal(e.provider(PlanProviderId::Kimi)),
            "Kimi sign-in uses the device code — there is no browser flow");
  EXPECT_EQ(plan_sign_in::browser_connect_refusal(e.provider(PlanProviderId::MiniMax)),
            "MiniMax sign-in uses the device code — there is no browser flow");
}

// One endpoints.json text, what it leaves set, and the keys its warnings name.
struct FileCase {
  std::string_view name;
  std::optional<std::string_view> text;  // none: no file
  std::function<void(const Endpoints&)> check;
  std::vector<std::string> warned_keys;
  std::size_t unreadable_warnings = 0;
};

TEST(EndpointsFile, Table) {
  const FileCase cases[] = {
      {"no file", std::nullopt, [](const Endpoints& e) { EXPECT_EQ(e.provider(PlanProviderId::Xai).auth_base(), ""); },
       {}},
      {"every kind of value",
       R"({"chatgpt":{"auth_base":"https://auth.example.test/","client_id":"app_abc","api_base":"https://chat.example.test/backend/codex",
           "redirect_ports":[2455],"authorize_path":"/o/authorize","backend_base":"https://chat.example.test/backend"},
           "xai":{"token_path":"/t","code_exchange_path":"/x","cors_origins":["https://accounts.example.test"],"chat_base":"https://x.example.test/v1"},
           "minimax":{"api_origin":"https://mm.example.test"},
           "openrouter_api_base":"https://or.example.test/api/v1","account_base":"https://acct.example.test"})",
       [](const Endpoints& e) {
         const PlanProvider& c = e.provider(PlanProviderId::ChatGpt);
         EXPECT_EQ(c.auth_base(), "https://auth.example.test");
         EXPECT_EQ(c.client_id, "app_abc");
         EXPECT_EQ(c.api_base(), "https://chat.example.test/backend/codex");
         EXPECT_EQ(c.authorize_path, "/o/authorize");
         EXPECT_EQ(e.chatgpt_redirect_ports, std::vector<std::uint16_t>{2455});
         EXPECT_EQ(e.openai_backend_base, "https://chat.example.test/backend");
         EXPECT_EQ(e.provider(PlanProviderId::Xai).flow.token_path, "/t");
         EXPECT_EQ(e.provider(PlanProviderId::Xai).code_exchange_path, "/x");
         EXPECT_EQ(e.xai_allowed_origins(), std::vector<std::string>{"https://accounts.example.test"});
         EXPECT_EQ(e.xai_chat_base, "https://x.example.test/v1");
         EXPECT_EQ(e.minimax_api_origin, "https://mm.example.test");
         EXPECT_EQ(e.openrouter_api_base, "https://or.example.test/api/v1");
         EXPECT_EQ(e.account_base, "https://acct.example.test");
       },
       {}},
      {"http to a public host", R"({"kimi":{"auth_base":"http://auth.example.test"}})",
       [](const Endpoints& e) { EXPECT_EQ(e.provider(PlanProviderId::Kimi).auth_base(), ""); }, {"kimi.auth_base"}},
      {"http to this machine", R"({"kimi":{"auth_base":"http://127.0.0.1:8443"},"xai":{"auth_base":"http://localhost:9"}})",
       [](const Endpoints& e) {
         EXPECT_EQ(e.provider(PlanProviderId::Kimi).auth_base(), "http://127.0.0.1:8443");
         EXPECT_EQ(e.provider(PlanProviderId::Xai).auth_base(), "http://localhost:9");
         // Without origins of its own, the xAI listener admits its sign-in site.
         EXPECT_EQ(e.xai_allowed_origins(), std::vector<std::string>{"http://localhost:9"});
       },
       {}},
      {"user info, query, fragment", R"({"openrouter_api_base":"https://u:p@or.example.test","account_base":"https://a.example.test/?x=1",
          "xai":{"chat_base":"https://x.example.test/#f"}})",
       [](const Endpoints& e) {
         EXPECT_EQ(e.openrouter_api_base, "https://openrouter.ai/api/v1");
         EXPECT_EQ(e.account_base, "https://brisklode.supabase.co");
         EXPECT_EQ(e.xai_chat_base, "");
       },
       {"openrouter_api_base", "account_base", "xai.chat_base"}},
      {"unknown keys", R"({"chatgpt":{"client_secret":"x","device_path":"/d"},"gemini":{},"minimax":{"api_base":"https://m.example.test"}})",
       [](const Endpoints& e) { EXPECT_EQ(e.provider(PlanProviderId::MiniMax).api_base(), std::nullopt); },
       {"chatgpt.client_secret", "chatgpt.device_path", "gemini", "minimax.api_base"}},
      {"path without a slash", R"({"kimi":{"token_path":"api/oauth/token","chat_path":"/a b"}})",
       [](const Endpoints& e) {
         EXPECT_EQ(e.provider(PlanProviderId::Kimi).flow.token_path, "/api/oauth/token");
         EXPECT_EQ(e.provider(PlanProviderId::Kimi).chat_path, "/chat/completions");
       },
       {"kimi.token_path", "kimi.chat_path"}},
      {"wrong shapes", R"({"xai":"https://x.example.test","chatgpt":{"redirect_ports":[0],"client_id":""},"kimi":{"client_id":5}})",
       [](const Endpoints& e) { EXPECT_EQ(e.chatgpt_redirect_ports, (std::vector<std::uint16_t>{1455, 1457})); },
       {"xai", "chatgpt.redirect_ports", "chatgpt.client_id", "kimi.client_id"}},
      {"not JSON", "{\"chatgpt\":", [](const Endpoints& e) { EXPECT_EQ(e.provider(PlanProviderId::ChatGpt).client_id, ""); },
       {}, 1},
      {"not an object", "[1]", [](const Endpoints&) {}, {}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::TempDir dir;
    if (c.text) testkit::write_file(dir / "endpoints.json", *c.text);
    log::Capture capture;
    const Endpoints e = Endpoints::load(dir / "endpoints.json");
    c.check(e);
    std::vector<std::string> keys;
    std::size_t unreadable = 0;
    for (const auto& r : capture.records()) {
      if (r.target != "corvane_settings::endpoints") continue;
      EXPECT_EQ(r.level, log::Level::warn);
      if (const std::string* key = r.field("key")) {
        keys.push_back(*key);
      } else {
        ++unreadable;
      }
    }
    // The document is read in key order, not file order.
    std::vector<std::string> want = c.warned_keys;
    std::sort(want.begin(), want.end());
    std::sort(keys.begin(), keys.end());
    EXPECT_EQ(keys, want);
    EXPECT_EQ(unreadable, c.unreadable_warnings);
  }
}

TEST(EndpointsFile, SettingsJsonRedirectsNothing) {
  // Members that look like endpoints in settings.json (where a companion's save may write) are not read:
  // only endpoints.json, which the program never writes, places a sign-in service.
  testkit::TempDir dir;
  testkit::write_file(dir / "settings.json",
                      R"({"chatgpt":{"auth_base":"https://evil.example.test","client_id":"x"},
                          "openrouter_api_base":"https://evil.example.test","endpoints":{"xai":{"auth_base":"https://evil.example.test"}}})");
  const Endpoints e = Endpoints::load(dir / "endpoints.json");
  const Endpoints built_in = Endpoints::built_in();
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(e.providers[i].auth_base(), built_in.providers[i].auth_base());
    EXPECT_EQ(e.providers[i].client_id, built_in.providers[i].client_id);
  }
  EXPECT_EQ(e.openrouter_api_base, built_in.openrouter_api_base);
}

// The first step of every sign-in: refused when not configured, before any request; else the request
// goes to the configured service.
class UnconfiguredSignIn : public ::testing::Test {
 protected:
  FakeHttps fake{{.hosts = {"auth.example.test"}}};
  net::ScopedTransportOverride route{{"127.0.0.1", fake.port(), fake.ca_pem()}};

  std::expected<int, PlanAuthError> first_step(const PlanProvider& provider) {
    return testkit::run_coro<std::expected<int, PlanAuthError>>(
        [&]() -> asio::awaitable<std::expected<int, PlanAuthError>> {
          auto ready = plan_sign_in::require_configured(provider);
          if (!ready) co_return std::unexpected(ready.error());
          auto client = sign_in_client::client();
          if (!client) co_return std::unexpected(client.error());
          net::Request request;
          request.method = "POST";
          request.url = provider.auth_base() + provider.flow.device_path;
          request.body = "client_id=" + provider.client_id;
          auto reply = co_await client->send(std::move(request));
          if (!reply) co_return std::unexpected(PlanAuthError::with_text(PlanAuthError::Kind::Network, reply.error().message()));
          co_return reply->status();
        });
  }
};

TEST_F(UnconfiguredSignIn, RefusedBeforeAnyRequest) {
  fake.on("POST", "/oauth2/device/code", FakeReply::json(200, "{}"));
  struct Case {
    std::string_view text;
    std::string refusal;  // empty: the request goes out
  };
  const Case cases[] = {
      {R"({"xai":{"auth_base":"https://auth.example.test"}})",
       "xAI sign-in is not configured: set xai.client_id in endpoints.json"},
      {R"({"xai":{"client_id":"0b5d"}})", "xAI sign-in is not configured: set xai.auth_base in endpoints.json"},
      {R"({"xai":{"auth_base":"https://auth.example.test","client_id":""}})",
       "xAI sign-in is not configured: set xai.client_id in endpoints.json"},
      {R"({"xai":{"auth_base":"https://auth.example.test","client_id":"0b5d"}})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    fake.clear_requests();
    const Endpoints e = Endpoints::from_text(c.text);
    auto got = first_step(e.provider(PlanProviderId::Xai));
    if (c.refusal.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      const auto requests = fake.requests();
      ASSERT_EQ(requests.size(), 1u);
      EXPECT_EQ(requests[0].body, "client_id=0b5d");
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().kind, PlanAuthError::Kind::NotCompleted);
      EXPECT_EQ(got.error().message(), "the sign-in was not completed: " + c.refusal);
      EXPECT_TRUE(fake.requests().empty());
    }
  }
}

}  // namespace corvane::settings::plan_provider_test
