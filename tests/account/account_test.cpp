#include "account/account.h"

#include "account/account_client.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <string>

#include "base/clock.h"
#include "net/http_error.h"

namespace corvane::account {
namespace {

constexpr std::int64_t ACCOUNT_NOW = 1'750'000'000;

TEST(AccountApiKey, EnvironmentOverridesOnlyWhenUsable) {
  AccountBackendSettings settings;
  settings.api_key = "sb_publishable_from_settings";
  struct Case {
    std::optional<std::string_view> env;
    std::string expected;
  };
  const Case cases[] = {
      {std::nullopt, "sb_publishable_from_settings"},
      {"", "sb_publishable_from_settings"},
      {"   ", "sb_publishable_from_settings"},
      {"\t\u3000\n", "sb_publishable_from_settings"},
      {"key\xff", "sb_publishable_from_settings"},
      {"sb_publishable_env ", "sb_publishable_env "},  // used exactly as set
  };
  for (const auto& c : cases) EXPECT_EQ(account::api_key_from(c.env, settings), c.expected);

  ::setenv("BRISKLODE_SUPABASE_KEY", " env-key", 1);
  EXPECT_EQ(account::api_key(settings), " env-key");
  ::setenv("BRISKLODE_SUPABASE_KEY", "  ", 1);
  EXPECT_EQ(account::api_key(settings), "sb_publishable_from_settings");
  ::unsetenv("BRISKLODE_SUPABASE_KEY");
  // Neither the key nor the address is built in unless the build names them.
  EXPECT_EQ(AccountBackendSettings{}.api_key, AccountBackendSettings::built_in_api_key());
  EXPECT_EQ(account::base_url(), AccountBackendSettings::built_in_base_url());
}

TEST(AccountTokenResponse, SessionExpiryAndEmail) {
  ManualClock clock(Clock::system_time{} + std::chrono::seconds(ACCOUNT_NOW));
  struct Case {
    const char* body;
    std::int64_t expires_at;
    std::string email;
  };
  const Case cases[] = {
      {R"({"access_token":"a","refresh_token":"r","expires_in":60,"user":{"id":"u","email":"e@x"}})", ACCOUNT_NOW + 60,
       "e@x"},
      {R"({"access_token":"a","refresh_token":"r","user":{"id":"u"}})", ACCOUNT_NOW + 3600, ""},
      {R"({"access_token":"a","refresh_token":"r","expires_at":42,"expires_in":60,"user":{"id":"u"}})", 42, ""},
      {R"({"access_token":"a","refresh_token":"r","expires_in":9223372036854775807,"user":{"id":"u"}})",
       std::numeric_limits<std::int64_t>::max(), ""},
  };
  for (const auto& c : cases) {
    auto reply = account::read_token_response(c.body);
    ASSERT_TRUE(reply) << reply.error().message();
    StoredSession tokens = StoredSession::from_token_response(std::move(*reply), clock);
    EXPECT_EQ(tokens.expires_at, c.expires_at) << c.body;
    EXPECT_EQ(tokens.email, c.email);
    EXPECT_EQ(tokens.user_id, "u");
    EXPECT_EQ(tokens.access_token.expose(), "a");
    EXPECT_EQ(tokens.refresh_token.expose(), "r");
  }
  auto missing_user = account::read_token_response(R"({"access_token":"a","refresh_token":"r"})");
  ASSERT_FALSE(missing_user);
  EXPECT_NE(missing_user.error().message().find("missing field `user`"), std::string::npos);
}

TEST(AccountErrorReply, CodesPickTheVariantElseTheServerMessage) {
  using K = AccountError::Kind;
  const std::string html = "<html><head><title>502 Bad Gateway</title></head><body>" + std::string(300, 'x') +
                           "</body></html>";
  struct Case {
    std::uint16_t status;
    std::string body;
    K kind;
    std::string message;
  };
  const Case cases[] = {
      {400, R"({"error_code":"invalid_credentials","msg":"Invalid login credentials"})", K::InvalidCredentials,
       "invalid email or password"},
      {400, R"({"error":"invalid_grant","error_description":"bad"})", K::InvalidCredentials,
       "invalid email or password"},
      {422, R"({"error_code":400,"code":"weak_password"})", K::WeakPassword, "password is too weak"},
      {422, R"({"code":"user_already_exists"})", K::EmailTaken, "that email is already registered"},
      {422, R"({"code":"email_exists"})", K::EmailTaken, "that email is already registered"},
      {400, R"({"error_code":"email_not_confirmed"})", K::EmailNotConfirmed,
       "this email address has not been confirmed yet"},
      {400, R"({"error_code":"validation_failed"})", K::OtpInvalid, "that code is not valid"},
      {403, R"({"error_code":"otp_expired"})", K::OtpExpired, "that code has expired — request a new one"},
      {429, R"({"error_code":"over_email_send_rate_limit"})", K::RateLimited,
       "too many attempts — wait a little and try again"},
      {403, R"({"error_code":"refresh_token_already_used"})", K::NotSignedIn,
       "your session has expired — sign in again"},
      {403, R"({"error_code":"user_banned"})", K::NotSignedIn, "your session has expired — sign in again"},
      // Codes are exact and case-sensitive; unknown ones fall through to the server message.
      {400, R"({"error_code":"Invalid_Credentials","msg":"nope"})", K::Server, "server error 400: nope"},
      {500, R"({"message":"database is down"})", K::Server, "server error 500: database is down"},
      {400, R"({"error_description":"desc","message":"msg2"})", K::Server, "server error 400: desc"},
      {502, html, K::Server, "server error 502: " + html.substr(0, 200)},
      {503, "d\xe9j\xe0 vu", K::Server, "server error 503: d\xef\xbf\xbdj\xef\xbf\xbd vu"},
  };
  for (const auto& c : cases) {
    AccountError error = account::parse_error_reply(c.status, c.body);
    EXPECT_EQ(error.kind, c.kind) << c.body;
    EXPECT_EQ(error.message(), c.message) << c.body;
    if (c.kind == K::Server) {
      EXPECT_EQ(error.status, c.status);
    }
  }
}

TEST(AccountErrorReply, FunctionRepliesReadOnlyTheCodeMember) {
  EXPECT_EQ(account::parse_function_error(401, R"({"code":"not_signed_in","message":"x"})").kind,
            AccountError::Kind::NotSignedIn);
  AccountError other = account::parse_function_error(401, R"({"error_code":"not_signed_in","message":"x"})");
  EXPECT_EQ(other.kind, AccountError::Kind::Server);
  EXPECT_EQ(other.message(), "server error 401: x");
  EXPECT_EQ(account::parse_function_error(500, R"({"code":"invalid_credentials"})").kind, AccountError::Kind::Server);
  EXPECT_EQ(AccountError::from_transport("connection refused: tcp connect").message(),
            "network error: connection refused: tcp connect");
  net::HttpError refused{net::HttpErrorKind::connect, "Connection refused", 7};
  EXPECT_EQ(AccountError::from_transport(refused).message(), "network error: " + refused.message());
}

TEST(AccountClientProfile, CarriesItsSettingsAndIsBuiltOnce) {
  using namespace std::chrono_literals;
  const net::ClientConfig config = client_config();
  EXPECT_EQ(config.request_timeout, 15s);
  EXPECT_EQ(config.connect_timeout, 10s);
  EXPECT_EQ(config.idle_per_host, 4u);
  EXPECT_EQ(config.user_agent, std::nullopt);
  auto built = client();
  ASSERT_TRUE(built.has_value());
  EXPECT_TRUE(built->same_profile(*client()));
  EXPECT_EQ(built->config().request_timeout, 15s);
}

}  // namespace
}  // namespace corvane::account
