// The plan usage GET against the fake HTTPS provider: its headers, the size cap, provider errors.
#include <gtest/gtest.h>

#include <string>

#include "settings/plans/plan_catalog.h"
#include "settings/plans/plan_usage.h"
#include "testkit/http_support.h"

namespace corvane::settings::plan_usage_test {

using corvane::testkit::run_coro;
using corvane::testkit::test_client;
using testkit::FakeHttps;
using testkit::FakeReply;

using Got = std::expected<std::string, PlanAuthError>;

class PlanUsageGet : public ::testing::Test {
 protected:
  FakeHttps fake{{.hosts = {"plan.example.test"}}};
  corvane::net::ScopedTransportOverride route{{"127.0.0.1", fake.port(), fake.ca_pem()}};
  net::Client client = test_client();

  Got get(std::string url, std::optional<plan_usage::ExtraHeader> extra = std::nullopt) {
    return run_coro<Got>([&]() { return plan_usage::get(client, url, "tok-123", extra); });
  }
};

TEST_F(PlanUsageGet, SetsExactlyItsHeaders) {
  std::string token = "tok-123";
  net::Request plain = plan_usage::build_request("https://plan.example.test/user", token, std::nullopt);
  ASSERT_EQ(plain.headers.size(), 2u);
  EXPECT_EQ(plain.headers[0].name, "User-Agent");
  EXPECT_EQ(plain.headers[0].value, "brisklode/1.2.3");
  EXPECT_EQ(plain.headers[1].name, "Authorization");
  EXPECT_EQ(plain.headers[1].value, "Bearer tok-123");
  EXPECT_EQ(plain.method, "GET");
  EXPECT_TRUE(token.empty() || token.find_first_not_of('\0') == std::string::npos);  // wiped once copied

  token = "tok-123";
  net::Request billing = plan_usage::build_request("https://plan.example.test/billing", token,
                                                    plan_usage::ExtraHeader{"x-userid", "u-9"});
  ASSERT_EQ(billing.headers.size(), 3u);
  EXPECT_EQ(billing.headers[2].name, "x-userid");
  EXPECT_EQ(billing.headers[2].value, "u-9");

  fake.on("GET", "/billing", FakeReply::json(200, R"({"config":{}})"));
  auto r = get("https://plan.example.test/billing?format=credits", plan_usage::ExtraHeader{"x-userid", "u-9"});
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(*r, R"({"config":{}})");
  const auto req = fake.requests().at(0);
  EXPECT_EQ(req.query, "format=credits");
  EXPECT_EQ(req.header("User-Agent"), "brisklode/1.2.3");
  EXPECT_EQ(req.header("Authorization"), "Bearer tok-123");
  EXPECT_EQ(req.header("x-userid"), "u-9");
}

TEST_F(PlanUsageGet, SuccessBodyIsCutAt262144Bytes) {
  fake.on("GET", "/usage", FakeReply::text(200, std::string(300'000, 'a')));
  auto r = get("https://plan.example.test/usage");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->size(), 262'144u);
}

TEST_F(PlanUsageGet, ErrorStatusesGiveTheProvidersError) {
  struct Case {
    int status;
    std::string body;
    std::string message;
    std::optional<std::string> code;
  };
  const std::vector<Case> cases = {
      {404, R"({"error":{"message":"user not found","code":"not_found"}})", "user not found", "not_found"},
      {429, R"({"message":"slow down"})", "slow down", std::nullopt},
      {500, "<html>busy</html>", "the plan endpoint returned status 500", std::nullopt},
      // Only the first 64 KiB of an error body are read, so a message past it is not seen.
      {502, std::string(70'000, ' ') + R"({"message":"late"})", "the plan endpoint returned status 502", std::nullopt},
  };
  for (const auto& c : cases) {
    fake.on("GET", "/e" + std::to_string(c.status), FakeReply::json(c.status, c.body));
    auto r = get("https://plan.example.test/e" + std::to_string(c.status));
    ASSERT_FALSE(r.has_value()) << c.status;
    EXPECT_EQ(r.error().kind, PlanAuthError::Kind::Rejected) << c.status;
    EXPECT_EQ(r.error().message(), c.message);
    EXPECT_EQ(r.error().code, c.code);
    EXPECT_EQ(r.error().status, c.status);
  }
}

TEST_F(PlanUsageGet, TransportFailuresAndPlainAddressesAreNetworkErrors) {
  auto plain = get("http://plan.example.test/usage");
  ASSERT_FALSE(plain.has_value());
  EXPECT_EQ(plain.error().kind, PlanAuthError::Kind::Network);
  EXPECT_TRUE(fake.requests().empty());

  fake.on("GET", "/cut", [] {
    FakeReply r = FakeReply::text(200, std::string(1000, 'a'));
    r.close_after = 10;
    return r;
  }());
  auto cut = get("https://plan.example.test/cut");
  ASSERT_FALSE(cut.has_value());
  EXPECT_EQ(cut.error().kind, PlanAuthError::Kind::Network);
  EXPECT_TRUE(cut.error().message().starts_with("network error reaching the plan endpoint: ")) << cut.error().message();
}

}  // namespace corvane::settings::plan_usage_test
