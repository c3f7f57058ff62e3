// The plans' own request headers: ChatGPT's model-list request as the fake provider receives it, and
// Kimi's six device headers.
#include "settings/plans/plan_headers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>

#include "testkit/http_support.h"

namespace corvane::settings::plan_headers_test {

using testkit::FakeHttps;
using testkit::FakeReply;

class ChatGptModelsRequest : public ::testing::Test {
 protected:
  FakeHttps fake{{.hosts = {"chat.example.test"}}};
  net::ScopedTransportOverride route{{"127.0.0.1", fake.port(), fake.ca_pem()}};

  // Sends the request and gives the status, or the error's text.
  std::string send(plan::PlanRequest request) {
    return testkit::run_coro<std::string>([&]() -> asio::awaitable<std::string> {
      auto sending = std::move(request).send(testkit::test_client());
      auto reply = co_await std::move(sending);
      if (!reply) co_return "error: " + reply.error().message();
      co_return std::to_string(reply->status());
    });
  }

  // The request's headers beyond those libcurl adds on its own, sorted (the fake keeps them by name).
  static std::vector<std::pair<std::string, std::string>> own_headers(const testkit::FakeRequest& r) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& [name, value] : r.headers) {
      if (name == "Host" || name == "Accept" || name == "Accept-Encoding" || name == "REMOTE_ADDR" ||
          name == "REMOTE_PORT" || name == "LOCAL_ADDR" || name == "LOCAL_PORT") {
        continue;
      }
      out.emplace_back(name, value);
    }
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_F(ChatGptModelsRequest, ExactlyItsHeaders) {
  fake.on("GET", "/backend/codex/models", FakeReply::json(200, R"({"models":[]})"));
  struct Case {
    std::optional<std::string> account_id;
    std::vector<std::pair<std::string, std::string>> headers;
  };
  const Case cases[] = {
      {std::nullopt, {{"Authorization", "Bearer tok-1"}, {"originator", "brisklode"}}},
      {"acct-9", {{"Authorization", "Bearer tok-1"}, {"originator", "brisklode"}, {"ChatGPT-Account-Id", "acct-9"}}},
  };
  for (const auto& c : cases) {
    fake.clear_requests();
    const plan::ChatGptCredentials credentials{"https://chat.example.test/backend/codex", c.account_id,
                                               SecretString("tok-1")};
    EXPECT_EQ(send(plan::chatgpt_models_request(credentials, "1.2.3")), "200");
    const auto requests = fake.requests();
    ASSERT_EQ(requests.size(), 1u);
    const auto& got = requests[0];
    EXPECT_EQ(got.method, "GET");
    EXPECT_EQ(got.query, "client_version=1.2.3");
    auto want = c.headers;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(own_headers(got), want);
  }
}

TEST_F(ChatGptModelsRequest, UnsendableFailsAtSendAndSendsNothing) {
  struct Case {
    std::string api_base;
    std::string token;
    std::optional<std::string> account_id;
    std::string error;
  };
  const Case cases[] = {
      {"https://chat.example.test/v1", "tok\r\nX-Injected: 1", std::nullopt,
       "error: network error reaching the plan endpoint: the request could not be made: the header Authorization "
       "holds a control character"},
      {"https://chat.example.test/v1", "tok", "acct\x7f",
       "error: network error reaching the plan endpoint: the request could not be made: the header ChatGPT-Account-Id "
       "holds a control character"},
      {"https://chat.example.test:99999", "tok", std::nullopt,
       "error: network error reaching the plan endpoint: the request could not be made: the address does not parse: "
       "invalid port number"},
  };
  for (const auto& c : cases) {
    const plan::ChatGptCredentials credentials{c.api_base, c.account_id, SecretString(c.token)};
    plan::PlanRequest request = plan::chatgpt_models_request(credentials, "1.2.3");
    EXPECT_FALSE(request.built().has_value());
    EXPECT_EQ(send(std::move(request)), c.error);
  }
  EXPECT_TRUE(fake.requests().empty());
  // A tab is no control character here.
  const plan::ChatGptCredentials tabbed{"https://chat.example.test/v1", "a\tb", SecretString("tok")};
  EXPECT_TRUE(plan::chatgpt_models_request(tabbed, "1.2.3").built().has_value());
}

TEST(KimiDeviceHeaders, SixInOrderPrintableAscii) {
  const plan::DeviceFacts facts{"Jos\xC3\xA9's PC", "x86_64", "linux"};
  const net::Headers headers = plan::kimi_device_headers("0193-ab\ncd", facts);
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& h : headers) got.emplace_back(h.name, h.value);
  const std::vector<std::pair<std::string, std::string>> want = {
      {"x-msh-platform", "brisklode"}, {"x-msh-version", "1.2.3"},    {"x-msh-device-name", "Jos's PC"},
      {"x-msh-device-model", "x86_64"}, {"x-msh-os-version", "linux"}, {"x-msh-device-id", "0193-abcd"},
  };
  EXPECT_EQ(got, want);
  const net::Headers only_accents = plan::kimi_device_headers("id", {"\xC3\xA9\xC3\xA8", "x", "linux"});
  EXPECT_EQ(only_accents.at(2).value, "");
}

TEST(KimiDeviceHeaders, DeviceNameLookupOrder) {
  struct Case {
    std::map<std::string, std::string> env;
    std::optional<std::string> host;
    std::string name;
  };
  const Case cases[] = {
      {{{"COMPUTERNAME", "WIN-BOX"}, {"HOSTNAME", "linux-box"}}, "uts", "WIN-BOX"},
      {{{"COMPUTERNAME", "bad\xFF"}, {"HOSTNAME", "linux-box"}}, "uts", "linux-box"},
      {{{"COMPUTERNAME", ""}, {"HOSTNAME", "linux-box"}}, "uts", "linux-box"},
      {{}, "uts-name", "uts-name"},
      {{}, std::nullopt, "unknown"},
  };
  for (const auto& c : cases) {
    const plan::EnvLookup env = [&](std::string_view name) -> std::optional<std::string> {
      auto it = c.env.find(std::string(name));
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    };
    const plan::DeviceFacts facts = plan::device_facts(env, [&] { return c.host; });
    EXPECT_EQ(facts.name, c.name);
    EXPECT_EQ(facts.os, "linux");
    EXPECT_FALSE(facts.model.empty());
  }
  // The live facts name this machine.
  EXPECT_FALSE(plan::device_facts().name.empty());
}

}  // namespace corvane::settings::plan_headers_test
