// The ChatGPT sign-in reply reader and the sign-in client: plan errors, not engine errors.
#include <gtest/gtest.h>

#include "settings/plans/openai_oauth.h"
#include "settings/plans/sign_in_client.h"
#include "testkit/http_support.h"

namespace corvane_settings_testing {
namespace {

using namespace corvane::testkit;

using corvane::settings::PlanAuthError;
using corvane::testkit::FakeHttps;
using corvane::testkit::FakeReply;

TEST(OpenAiTokenReply, ReadsAtMost64KiBAndReportsABrokenBodyAsNetwork) {
  FakeHttps fake({.hosts = {"auth.openai.com"}});
  net::ScopedTransportOverride route({"127.0.0.1", fake.port(), fake.ca_pem()});
  FakeReply broken = FakeReply::json(200, std::string(1000, ' '));
  broken.close_after = 10;
  fake.on("POST", "/big", FakeReply::json(200, std::string(70000, ' ')))
      .on("POST", "/broken", broken);
  auto client = corvane::settings::sign_in_client::client();
  ASSERT_TRUE(client.has_value());
  EXPECT_TRUE(client->same_profile(*corvane::settings::sign_in_client::base()));

  auto read = [&](const std::string& path) {
    return run_coro<std::expected<std::string, PlanAuthError>>(
        [&]() -> asio::awaitable<std::expected<std::string, PlanAuthError>> {
          net::Request r = get("https://auth.openai.com" + path);
          r.method = "POST";
          r.body = "grant_type=x";
          auto reply = co_await client->send(r);
          if (!reply) co_return std::unexpected(PlanAuthError::with_text(PlanAuthError::Kind::Network, "send"));
          auto text = co_await corvane::settings::openai_oauth::read_token_response(std::move(*reply));
          co_return text;
        });
  };
  auto big = read("/big");
  ASSERT_TRUE(big.has_value());
  EXPECT_EQ(big->size(), 65536u);

  auto cut = read("/broken");
  ASSERT_FALSE(cut.has_value());
  EXPECT_EQ(cut.error().kind, PlanAuthError::Kind::Network);
  EXPECT_TRUE(cut.error().message().starts_with(
      "network error reaching the plan endpoint: error reading response body"))
      << cut.error().message();
}

TEST(SignInClientProfile, CarriesItsSettingsAndIsItsOwnProfile) {
  using namespace std::chrono_literals;
  const net::ClientConfig config = corvane::settings::sign_in_client::config();
  EXPECT_EQ(config.request_timeout, 30s);
  EXPECT_EQ(config.connect_timeout, 10s);
  EXPECT_EQ(config.idle_per_host, 2u);
  EXPECT_EQ(config.user_agent, std::nullopt);
  auto base = corvane::settings::sign_in_client::base();
  ASSERT_TRUE(base.has_value());
  EXPECT_TRUE(base->same_profile(*corvane::settings::sign_in_client::base()));
  EXPECT_EQ(base->config().idle_per_host, 2u);
}

}  // namespace
}  // namespace corvane_settings_testing
