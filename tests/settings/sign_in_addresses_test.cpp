// The browser sign-in's addresses and the preparation of one attempt, with a scripted random source so
// that every byte of the addresses is pinned.
#include "settings/plans/sign_in_addresses.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace corvane::settings::sign_in_addresses_test {

// Bytes 0, 1, 2, ... in order: the verifier takes 0..63, the state 64..95, the nonce 96..127.
net::RandomSource counting() {
  auto next = std::make_shared<std::uint8_t>(0);
  return [next](std::span<std::uint8_t> out) {
    for (auto& b : out) b = (*next)++;
  };
}

constexpr std::string_view kConfigured = R"({
  "chatgpt": {"auth_base": "https://auth.example.test", "client_id": "app_AbCdEfGhIjKlMnOpQrStUvWx"},
  "xai": {"auth_base": "https://accounts.x.example.test/", "client_id": "3f2a1c9e-0b5d-4e7a-9c1b-2d3e4f5a6b7c"}
})";
constexpr std::string_view kVerifier = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUmJygpKissLS4vMDEyMzQ1Njc4OTo7PD0-Pw";
constexpr std::string_view kChallenge = "wsNdZaf3VpLTsEDmR5gPk2C6xYVWxKb0xcaG3O6kX10";
constexpr std::string_view kState = "QEFCQ0RFRkdISUpLTE1OT1BRUlNUVVZXWFlaW1xdXl8";
constexpr std::string_view kNonce = "YGFiY2RlZmdoaWprbG1ub3BxcnN0dXZ3eHl6e3x9fn8";

TEST(BrowserSignIn, ChatGptGolden) {
  const Endpoints e = Endpoints::from_text(kConfigured);
  auto start = plan_sign_in::begin_browser(PlanProviderId::ChatGpt, 1455, e, counting());
  ASSERT_TRUE(start.has_value()) << start.error().message();
  EXPECT_EQ(start->redirect_uri, "http://localhost:1455/auth/callback");
  EXPECT_EQ(start->pkce.verifier, kVerifier);
  EXPECT_EQ(start->pkce.challenge, kChallenge);
  EXPECT_EQ(start->state, kState);
  EXPECT_EQ(start->nonce, std::nullopt);
  EXPECT_EQ(start->authorize_url,
            "https://auth.example.test/oauth/authorize?response_type=code&client_id=app_AbCdEfGhIjKlMnOpQrStUvWx"
            "&redirect_uri=http%3A%2F%2Flocalhost%3A1455%2Fauth%2Fcallback&scope=openid+profile+email+offline_access"
            "&code_challenge=wsNdZaf3VpLTsEDmR5gPk2C6xYVWxKb0xcaG3O6kX10&code_challenge_method=S256"
            "&id_token_add_organizations=true&codex_cli_simplified_flow=true"
            "&state=QEFCQ0RFRkdISUpLTE1OT1BRUlNUVVZXWFlaW1xdXl8&originator=brisklode");
}

TEST(BrowserSignIn, XaiGoldenWithNonce) {
  const Endpoints e = Endpoints::from_text(kConfigured);
  auto start = plan_sign_in::begin_browser(PlanProviderId::Xai, 56121, e, counting());
  ASSERT_TRUE(start.has_value()) << start.error().message();
  EXPECT_EQ(start->redirect_uri, "http://127.0.0.1:56121/callback");
  EXPECT_EQ(start->nonce, kNonce);
  EXPECT_EQ(start->authorize_url,
            "https://accounts.x.example.test/oauth2/authorize?response_type=code"
            "&client_id=3f2a1c9e-0b5d-4e7a-9c1b-2d3e4f5a6b7c&redirect_uri=http%3A%2F%2F127.0.0.1%3A56121%2Fcallback"
            "&scope=openid+profile+email+offline_access+grok-cli%3Aaccess+api%3Aaccess"
            "&code_challenge=wsNdZaf3VpLTsEDmR5gPk2C6xYVWxKb0xcaG3O6kX10&code_challenge_method=S256"
            "&state=QEFCQ0RFRkdISUpLTE1OT1BRUlNUVVZXWFlaW1xdXl8&nonce=YGFiY2RlZmdoaWprbG1ub3BxcnN0dXZ3eHl6e3x9fn8"
            "&plan=generic&referrer=brisklode");
}

TEST(BrowserSignIn, RefusedBeforeAnythingIsMade) {
  const Endpoints configured = Endpoints::from_text(kConfigured);
  const Endpoints bare = Endpoints::built_in();
  struct Case {
    const Endpoints* endpoints;
    PlanProviderId plan;
    std::string message;
  };
  const Case cases[] = {
      {&configured, PlanProviderId::Kimi, "Kimi sign-in uses the device code — there is no browser flow"},
      {&configured, PlanProviderId::MiniMax, "MiniMax sign-in uses the device code — there is no browser flow"},
      {&bare, PlanProviderId::ChatGpt,
       "the sign-in was not completed: ChatGPT sign-in is not configured: set chatgpt.auth_base in endpoints.json"},
  };
  for (const auto& c : cases) {
    std::size_t drawn = 0;
    const net::RandomSource counted = [&](std::span<std::uint8_t> out) { drawn += out.size(); };
    auto start = plan_sign_in::begin_browser(c.plan, 1455, *c.endpoints, counted);
    ASSERT_FALSE(start.has_value());
    EXPECT_EQ(start.error().message(), c.message);
    EXPECT_EQ(drawn, 0u);
  }
}

TEST(RedirectUris, HostsAsTheProvidersAcceptThem) {
  EXPECT_EQ(openai::redirect_uri(1457), "http://localhost:1457/auth/callback");
  EXPECT_EQ(xai::redirect_uri(56121), "http://127.0.0.1:56121/callback");
  EXPECT_EQ(xai::redirect_uri(65535), "http://127.0.0.1:65535/callback");
}

TEST(OpenRouterAuthorize, SiteFromTheApiBase) {
  const std::pair<std::string_view, std::string_view> bases[] = {
      {"", "https://openrouter.ai"},  // the built-in "https://openrouter.ai/api/v1"
      {R"({"openrouter_api_base":"https://or.example.test/api/v1/"})", "https://or.example.test"},
      {R"({"openrouter_api_base":"http://127.0.0.1:8443/api/v2"})", "http://127.0.0.1:8443/api/v2"},
  };
  for (const auto& [file, site] : bases) {
    const Endpoints e = file.empty() ? Endpoints::built_in() : Endpoints::from_text(file);
    EXPECT_EQ(openrouter_oauth::authorize_url("http://127.0.0.1:3000/Ab-_9", kChallenge, e),
              std::string(site) +
                  "/auth?callback_url=http%3A%2F%2F127.0.0.1%3A3000%2FAb-_9"
                  "&code_challenge=wsNdZaf3VpLTsEDmR5gPk2C6xYVWxKb0xcaG3O6kX10&code_challenge_method=S256");
  }
}

TEST(CallbackError, BothFlowsReadAFailedWaitAlike) {
  using O = corvane::net::RedirectOutcome;
  for (auto map : {&openai::callback_error, &xai::callback_error}) {
    EXPECT_EQ(map(O::of(O::Kind::Cancelled)).message(), "the sign-in was cancelled");
    EXPECT_EQ(map(O::with_text(O::Kind::ListenFailed, "reset")).message(),
              "could not listen for the sign-in redirect: loopback accept failed: reset");
    EXPECT_EQ(map(O::with_text(O::Kind::NotCompleted, "access_denied")).kind, PlanAuthError::Kind::NotCompleted);
  }
}

}  // namespace corvane::settings::sign_in_addresses_test
