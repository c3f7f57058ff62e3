// The xAI plan's usage read: its two requests against the fake HTTPS provider, the user id carried to
// the second only when it is safe to send, and the usage read out of the two replies.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "settings/plans/plan_usage.h"
#include "settings/plans/xai_usage.h"
#include "testkit/http_support.h"

namespace corvane::settings::xai_usage_test {

using corvane::testkit::run_coro;
using corvane::testkit::test_client;
using testkit::FakeHttps;
using testkit::FakeReply;

using Got = std::expected<PlanUsage, PlanAuthError>;

// The user record's decoder: both forms, and each failure with its exact text and position.
TEST(XaiUserRecord, DecodesBothFormsAndPlacesEveryFailure) {
  struct Case {
    std::string body;
    std::optional<std::string> user_id;
    std::optional<std::string> tier;
    std::string error = {};
  };
  const std::string deep = std::string(300, '[') + "{\"a\":" + std::string(300, '[') + std::string(300, ']') + "}" +
                           std::string(300, ']');
  const Case cases[] = {
      {R"({"userId":"u-1","subscriptionTier":"SuperGrok"})", "u-1", "SuperGrok"},
      {R"( ["u-1", "SuperGrok"] )", "u-1", "SuperGrok"},
      {R"({"x":)" + deep + R"(,"userId":"u","y":{"z":[1,2.5,true,null,"s"]}})", "u", std::nullopt},
      {"{\"userId\":\"a\\u00e9\"}\n", "a\u00e9", std::nullopt},
      {R"({"userId":null,"userId":"u"})", {}, {}, "duplicate field `userId` at line 1 column 23"},
      {R"({"subscriptionTier":"a","subscriptionTier":null})", {}, {}, "duplicate field `subscriptionTier` at line 1 column 42"},
      {R"({"userId":7})", {}, {}, "invalid type: integer `7`, expected a string at line 1 column 11"},
      {R"({"userId":1.5})", {}, {}, "invalid type: floating point `1.5`, expected a string at line 1 column 13"},
      {R"({"userId":[]})", {}, {}, "invalid type: sequence, expected a string at line 1 column 10"},
      {R"(["u","T","x"])", {}, {}, "trailing characters at line 1 column 10"},
      {"{}\n x", {}, {}, "trailing characters at line 2 column 2"},
      {"true", {}, {}, "invalid type: boolean `true`, expected struct RawXaiUser at line 1 column 4"},
      {"<html>", {}, {}, "expected value at line 1 column 1"},
      {" \n ", {}, {}, "EOF while parsing a value at line 2 column 1"},
  };
  for (const auto& c : cases) {
    const auto got = xai_usage::parse_user_json(c.body);
    if (!c.error.empty()) {
      ASSERT_FALSE(got.has_value()) << c.body;
      EXPECT_EQ(got.error().message(), c.error) << c.body;
      continue;
    }
    ASSERT_TRUE(got.has_value()) << c.body << ": " << got.error().message();
    EXPECT_EQ(got->user_id, c.user_id) << c.body;
    EXPECT_EQ(got->subscription_tier, c.tier) << c.body;
  }
}

TEST(XaiBilling, CreditsFromThePrepaidBalanceAndTheOnDemandCap) {
  struct Case {
    std::string_view billing;
    std::optional<double> balance;
    bool has_credits;
  };
  const Case cases[] = {
      {R"({"config":{"prepaidBalance":{"val":2550},"onDemandCap":{"val":0}}})", 25.5, true},
      {R"({"config":{"prepaidBalance":{"val":1}}})", 0.01, true},
      {R"({"config":{"prepaidBalance":{"val":0},"onDemandCap":{"val":1000},"onDemandUsed":{"val":1000}}})",
       std::nullopt, true},
      {R"({"config":{"prepaidBalance":{"val":-5},"onDemandCap":{"val":0}}})", std::nullopt, false},
      {R"({"config":{}})", std::nullopt, false},
  };
  for (const auto& c : cases) {
    auto got = plan_usage::parse_xai_billing(R"({"userId":"u"})", c.billing);
    ASSERT_TRUE(got.has_value()) << c.billing << ": " << got.error().message();
    EXPECT_EQ(got->credits.balance, c.balance) << c.billing;
    EXPECT_EQ(got->credits.has_credits, c.has_credits) << c.billing;
  }
}

TEST(XaiBilling, UnreadableRepliesAreTheProvidersFailure) {
  const std::string prefix = "Brisklode could not read your xAI plan usage: ";
  struct Case {
    std::string_view user;
    std::string_view billing;
    std::string start;
  };
  const Case cases[] = {
      {"[", R"({"config":{}})", prefix + "user read: "},
      {R"({"userId":"u"})", R"({"config":{"prepaidBalance":{"val":12.5}}})", prefix + "billing read: "},
      {R"({"userId":"u"})", R"({"config":{"prepaidBalance":null}})", prefix + "billing read: "},
      {R"({"userId":"u"})", "{}", prefix + "no config in the billing response"},
  };
  for (const auto& c : cases) {
    auto got = plan_usage::parse_xai_billing(c.user, c.billing);
    ASSERT_FALSE(got.has_value()) << c.billing;
    EXPECT_EQ(got.error().kind, PlanAuthError::Kind::Rejected);
    EXPECT_EQ(got.error().status, 200);
    EXPECT_TRUE(got.error().message().starts_with(c.start)) << got.error().message();
  }
}

class XaiUsageRead : public ::testing::Test {
 protected:
  FakeHttps fake{{.hosts = {"api.x.ai"}}};
  corvane::net::ScopedTransportOverride route{{"127.0.0.1", fake.port(), fake.ca_pem()}};
  net::Client client = test_client();

  Got read() {
    return run_coro<Got>(
        [&]() { return plan_usage::read_xai_usage(client, "https://api.x.ai/v1", SecretString("xai-token")); });
  }
};

TEST_F(XaiUsageRead, TheUserIdGoesToTheBillingReadOnly) {
  fake.on("GET", "/v1/user", FakeReply::json(200, R"({"userId":"u-7\tx","subscriptionTier":"SuperGrok"})"));
  fake.on("GET", "/v1/billing", FakeReply::json(200, R"({"config":{"prepaidBalance":{"val":1234}}})"));
  auto got = read();
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->credits.balance, 12.34);
  EXPECT_TRUE(got->credits.has_credits);
  EXPECT_EQ(got->plan_type, "SuperGrok");
  const auto requests = fake.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].path + "?" + requests[0].query, "/v1/user?include=subscription");
  EXPECT_EQ(requests[0].header("x-userid"), std::nullopt);
  EXPECT_EQ(requests[1].path + "?" + requests[1].query, "/v1/billing?format=credits");
  EXPECT_EQ(requests[1].header("x-userid"), "u-7\tx");
  for (const auto& r : requests) EXPECT_EQ(r.header("Authorization"), "Bearer xai-token");
}

TEST_F(XaiUsageRead, AUserIdWithAControlByteIsNeverSent) {
  for (const char* id : {"a\\u0001b", "a\\u007fb", "a\\rb", "a\\u0000b"}) {
    fake.clear_requests();
    fake.on("GET", "/v1/user", FakeReply::json(200, std::string(R"({"userId":")") + id + "\"}"), 1);
    auto got = read();
    ASSERT_FALSE(got.has_value()) << id;
    EXPECT_EQ(got.error().kind, PlanAuthError::Kind::Network) << id;
    EXPECT_TRUE(got.error().message().starts_with("network error reaching the plan endpoint: ")) << id;
    EXPECT_EQ(fake.requests().size(), 1u) << id;
  }
}

TEST_F(XaiUsageRead, AFailedUserReadEndsTheRead) {
  fake.on("GET", "/v1/user", FakeReply::text(401, ""), 1);
  fake.on("GET", "/v1/user", FakeReply::json(200, R"({"subscriptionTier":"x"})"), 1);
  auto got = read();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "the plan endpoint returned status 401");
  got = read();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "Brisklode could not read your xAI plan usage: the user read named no userId");
  EXPECT_EQ(fake.requests().size(), 2u);
}

}  // namespace corvane::settings::xai_usage_test
