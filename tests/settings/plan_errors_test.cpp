#include "settings/plans/loopback.h"
#include "settings/plans/openai_oauth.h"
#include "settings/plans/plan_http.h"
#include "settings/plans/rfc8628.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "settings/keyring.h"
#include "settings/plans/plan_catalog.h"
#include "settings/plans/plan_provider.h"

namespace corvane::settings {
namespace {

struct ErrorCase {
  const char* body;
  PlanAuthError::Kind kind;
  std::string message;
  std::optional<std::string> code;
};

void expect_error(const PlanAuthError& got, const ErrorCase& want, std::uint16_t status) {
  EXPECT_EQ(got.kind, want.kind) << want.body;
  EXPECT_EQ(got.message(), want.message) << want.body;
  if (want.kind == PlanAuthError::Kind::Rejected) {
    EXPECT_EQ(got.code, want.code) << want.body;
    EXPECT_EQ(got.status, status) << want.body;
  }
}

TEST(Rfc8628StatusError, DeviceFlowReplies) {
  using K = PlanAuthError::Kind;
  struct Row {
    PlanProviderId provider;
    ErrorCase c;
  };
  const Row rows[] = {
      {PlanProviderId::Xai, {R"({"error":"invalid_grant","error_description":"gone"})", K::Expired,
                             "your sign-in has expired — connect the account again", {}}},
      {PlanProviderId::Kimi, {R"({"error":"invalid_grant"})", K::Expired,
                              "your sign-in has expired — connect the account again", {}}},
      // MiniMax names no refresh-dead code; matching is exact and case-sensitive.
      {PlanProviderId::MiniMax, {R"({"error":"invalid_grant"})", K::Rejected, "invalid_grant", "invalid_grant"}},
      {PlanProviderId::Xai, {R"({"error":"Invalid_Grant"})", K::Rejected, "Invalid_Grant", "Invalid_Grant"}},
      {PlanProviderId::Kimi, {R"({"error":"authorization_pending"})", K::Rejected, "authorization_pending",
                              "authorization_pending"}},
      {PlanProviderId::Kimi, {R"({"error":"access_denied","error_description":"The user said no"})", K::Rejected,
                              "The user said no", "access_denied"}},
      {PlanProviderId::Xai, {R"({"error_description":"only a description"})", K::Rejected, "only a description", {}}},
      {PlanProviderId::Xai, {"{}", K::Rejected, "the sign-in service returned status 400", {}}},
      {PlanProviderId::Xai, {"<html>bad gateway</html>", K::Rejected, "the sign-in service returned status 400", {}}},
      {PlanProviderId::Xai, {R"({"error":5})", K::Rejected, "the sign-in service returned status 400", {}}},
  };
  for (const auto& row : rows) {
    const auto& provider = plan_provider(row.provider);
    auto error = rfc8628::status_error(rfc8628::parse_rfc_error(row.c.body), 400, provider.refresh_dead_codes);
    expect_error(error, row.c, 400);
  }
}

TEST(OpenAiOAuthStatusError, ChatGptReplies) {
  using K = PlanAuthError::Kind;
  const std::string status_text = "the OpenAI sign-in service returned status 401";
  const ErrorCase cases[] = {
      {R"({"error":{"code":"refresh_token_reused","message":"whatever"}})", K::Expired,
       "your sign-in has expired — connect the account again", {}},
      {R"({"error":{"code":"  refresh_token_expired "}})", K::Expired,
       "your sign-in has expired — connect the account again", {}},
      {R"({"error":{"message":"  Invalid request  ","param":" grant_type ","code":"invalid_request"}})", K::Rejected,
       "Invalid request (grant_type)", "invalid_request"},
      // A blank "message" in the error object does not fall back to the top level; "detail" comes next.
      {R"({"error":{"message":"   "},"message":"top level"})", K::Rejected, status_text, {}},
      {R"({"error":{"message":"   "},"detail":"from detail"})", K::Rejected, "from detail", {}},
      {R"({"error":{"message":5},"message":"top level"})", K::Rejected, status_text, {}},
      // An "error" that is no object leaves every lookup to the top level.
      {R"({"error":"invalid_grant","message":"top level","code":"c1"})", K::Rejected, "top level", "c1"},
      {R"({"param":"p"})", K::Rejected, status_text, {}},
      {R"({"code":""})", K::Rejected, status_text, {}},
      {"not json at all", K::Rejected, status_text, {}},
      {R"([1,2])", K::Rejected, status_text, {}},
  };
  const auto& chatgpt = plan_provider(PlanProviderId::ChatGpt);
  for (const auto& c : cases) {
    auto error = openai_oauth::status_error(plan_http::parse_error_body(c.body), 401, chatgpt.refresh_dead_codes);
    expect_error(error, c, 401);
  }
}

TEST(LoopbackOutcome, MapsToItsPlanErrors) {
  using O = corvane::net::RedirectOutcome;
  struct Case {
    O outcome;
    PlanAuthError::Kind kind;
    std::string message;
  };
  const Case cases[] = {
      {O::with_text(O::Kind::NotCompleted, "access_denied"), PlanAuthError::Kind::NotCompleted,
       "the sign-in was not completed: access_denied"},
      {O::of(O::Kind::Cancelled), PlanAuthError::Kind::Cancelled, "the sign-in was cancelled"},
      {O::of(O::Kind::TimedOut), PlanAuthError::Kind::TimedOut, "the sign-in was not completed in time"},
      {O::with_text(O::Kind::ListenFailed, "too many open files"), PlanAuthError::Kind::ListenFailed,
       "could not listen for the sign-in redirect: loopback accept failed: too many open files"},
      {O::with_code("abc", std::nullopt), PlanAuthError::Kind::BadResponse,
       "the sign-in service returned a response Brisklode could not read"},
  };
  for (const auto& c : cases) {
    auto error = loopback::to_plan_error(c.outcome);
    EXPECT_EQ(error.kind, c.kind);
    EXPECT_EQ(error.message(), c.message);
  }
}

TEST(PlanHttpUrls, JoinWithNothingInserted) {
  plan_http::DeviceFlowConfig config;
  config.sign_in_base = "https://auth.example.com";
  config.device_authorization_path = "/oauth/device/code";
  config.token_path = "oauth/token";
  config.code_exchange_path = "/api/oauth/token";
  EXPECT_EQ(plan_http::device_url(config), "https://auth.example.com/oauth/device/code");
  EXPECT_EQ(plan_http::endpoint_url(config), "https://auth.example.comoauth/token");
  EXPECT_EQ(plan_http::code_exchange_url(config), "https://auth.example.com/api/oauth/token");
}

TEST(PlanAuthErrorText, EveryVariantHasItsText) {
  using K = PlanAuthError::Kind;
  PlanAuthError ports = PlanAuthError::of(K::PortsBusy);
  ports.port = 1455;
  ports.second_port = 1457;
  PlanAuthError port = PlanAuthError::of(K::PortBusy);
  port.port = 1455;
  PlanAuthError large = PlanAuthError::of(K::CredentialsTooLarge);
  large.length = 3000;
  large.limit = 2560;
  const std::pair<PlanAuthError, std::string> cases[] = {
      {PlanAuthError::with_text(K::Network, "timed out"), "network error reaching the plan endpoint: timed out"},
      {PlanAuthError::rejected("Invalid client", "invalid_client", 401), "Invalid client"},
      {PlanAuthError::of(K::Expired), "your sign-in has expired — connect the account again"},
      {PlanAuthError::with_text(K::RefreshFailed, "x"), "the plan's access token could not be refreshed: x"},
      {PlanAuthError::of(K::BadResponse), "the sign-in service returned a response Brisklode could not read"},
      {PlanAuthError::with_text(K::NotCompleted, "x"), "the sign-in was not completed: x"},
      {PlanAuthError::of(K::VerificationFailed), "the sign-in could not be verified — start it again from Brisklode"},
      {PlanAuthError::of(K::Cancelled), "the sign-in was cancelled"},
      {PlanAuthError::of(K::TimedOut), "the sign-in was not completed in time"},
      {ports,
       "ports 1455 and 1457 are both in use — the sign-in only redirects to those two, so close whatever is holding "
       "them and try again"},
      {port,
       "port 1455 is in use — the sign-in only redirects to that one, so close whatever is holding it and try again"},
      {PlanAuthError::with_text(K::ListenFailed, "x"), "could not listen for the sign-in redirect: x"},
      {PlanAuthError::with_text(K::KeychainUnavailable, "x"),
       "the OS keychain is unavailable, so the connection cannot be saved: x"},
      {large,
       "Brisklode's plan credentials are 3000 bytes, past the 2560 this OS keychain accepts per credential — this is "
       "a bug, please report it"},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(error.message(), text);
}

TEST(PlanHttpStatusError, MessageCodeAndStatus) {
  const PlanAuthError empty = plan_http::status_error(500, "");
  EXPECT_EQ(empty.kind, PlanAuthError::Kind::Rejected);
  EXPECT_EQ(empty.message(), "the plan endpoint returned status 500");
  EXPECT_EQ(empty.code, std::nullopt);
  EXPECT_EQ(empty.status, 500);
  const PlanAuthError told = plan_http::status_error(400, R"({"error":{"message":"bad model","code":"model_not_found"}})");
  EXPECT_EQ(told.message(), "bad model");
  EXPECT_EQ(told.code, "model_not_found");
  EXPECT_EQ(told.status, 400);
}

TEST(PlanAuthErrorFromKeyring, TooLargeKeepsItsFigures) {
  const PlanAuthError large = PlanAuthError::from_keyring(KeyringError::too_large("persist plan tokens", 3001, 2560));
  EXPECT_EQ(large.kind, PlanAuthError::Kind::CredentialsTooLarge);
  EXPECT_EQ(large.message(),
            "Brisklode's plan credentials are 3001 bytes, past the 2560 this OS keychain accepts per credential — this "
            "is a bug, please report it");
  const KeyringError locked = KeyringError::unavailable("the collection is locked");
  const PlanAuthError unavailable = PlanAuthError::from_keyring(locked);
  EXPECT_EQ(unavailable.kind, PlanAuthError::Kind::KeychainUnavailable);
  EXPECT_EQ(unavailable.message(),
            "the OS keychain is unavailable, so the connection cannot be saved: " + locked.message());
}

TEST(PlanAuthErrorText, PortsInTheirOrder) {
  PlanAuthError ports = PlanAuthError::of(PlanAuthError::Kind::PortsBusy);
  ports.port = 1455;
  ports.second_port = 1457;
  EXPECT_TRUE(ports.message().starts_with("ports 1455 and 1457 are both in use"));
  PlanAuthError swapped = ports;
  std::swap(swapped.port, swapped.second_port);
  EXPECT_TRUE(swapped.message().starts_with("ports 1457 and 1455 are both in use"));
}

TEST(RefreshDeadCodes, PerProvider) {
  const std::string_view codes[] = {"refresh_token_expired", "refresh_token_reused", "refresh_token_invalidated",
                                    "invalid_grant"};
  // Which codes mean a dead refresh token, per provider in table order.
  const std::vector<std::string_view> dead[] = {
      {"refresh_token_expired", "refresh_token_reused", "refresh_token_invalidated"},
      {"invalid_grant"},
      {"invalid_grant"},
      {},  // MiniMax: never Expired
  };
  for (std::uint8_t i = 0; i < 4; ++i) {
    const PlanProvider& p = PlanProvider::get(i);
    for (std::string_view code : codes) {
      const bool is_dead = std::find(dead[i].begin(), dead[i].end(), code) != dead[i].end();
      const PlanAuthError chatgpt_form = openai_oauth::status_error(PlanErrorBody{std::string(code), std::nullopt}, 400,
                                                                    p.refresh_dead_codes);
      const PlanAuthError rfc_form = rfc8628::status_error(RfcError{std::string(code), std::nullopt}, 400,
                                                           p.refresh_dead_codes);
      const auto want = is_dead ? PlanAuthError::Kind::Expired : PlanAuthError::Kind::Rejected;
      EXPECT_EQ(chatgpt_form.kind, want) << p.id << " " << code;
      EXPECT_EQ(rfc_form.kind, want) << p.id << " " << code;
    }
  }
}

TEST(PlanAuthErrorTransient, ByKindAndStatus) {
  using K = PlanAuthError::Kind;
  const std::pair<PlanAuthError, bool> cases[] = {
      {PlanAuthError::with_text(K::Network, "reset"), true},
      {PlanAuthError::with_text(K::KeychainUnavailable, "locked"), true},
      {PlanAuthError::rejected("slow down", std::nullopt, 429), true},
      {PlanAuthError::rejected("client closed", std::nullopt, 499), false},
      {PlanAuthError::rejected("oops", std::nullopt, 500), true},
      {PlanAuthError::rejected("unavailable", std::nullopt, 503), true},
      {PlanAuthError::rejected("bad", "invalid_request", 400), false},
      {PlanAuthError::refresh_failed("timed out", true), true},
      {PlanAuthError::refresh_failed("refused", false), false},
      {PlanAuthError::of(K::Expired), false},
      {PlanAuthError::of(K::BadResponse), false},
      {PlanAuthError::with_text(K::NotCompleted, "x"), false},
      {PlanAuthError::of(K::TimedOut), false},
  };
  for (const auto& [error, transient] : cases) EXPECT_EQ(error.is_transient(), transient) << error.message();
  // The flag is never shown.
  EXPECT_EQ(PlanAuthError::refresh_failed("x", true).message(), PlanAuthError::refresh_failed("x", false).message());
}

}  // namespace
}  // namespace corvane::settings
