// The per-call OpenRouter client: its base URL check keeps the key on OpenRouter's hosts over https,
// a refused client holds on to nothing, and each client carries the key of the moment it was made.
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "print.h"
#include "router/openrouter_client.h"
#include "router_rig.h"

namespace corvane::router::openrouter_client_test {

using testing::RouterRig;

TEST(OpenRouterClient, BaseUrlCheck) {
  struct Case {
    std::string base_url;
    std::optional<std::string> error;  // the ConfigError text; none: accepted
  };
  const Case cases[] = {
      {"https://openrouter.ai", std::nullopt},
      {"https://openrouter.ai/", std::nullopt},
      {"https://openrouter.ai/api/v1", std::nullopt},
      {"https://openrouter.ai:8443", std::nullopt},
      {"https://user:pw@openrouter.ai/?q#f", std::nullopt},
      {"https://eu.openrouter.ai", std::nullopt},
      {"https://a.b.c.openrouter.ai/x", std::nullopt},
      {"HTTPS://OpenRouter.AI", std::nullopt},
      {"https://openrouter.ai.", "api_base_url host openrouter.ai. is not openrouter.ai"},
      {"https://evilopenrouter.ai", "api_base_url host evilopenrouter.ai is not openrouter.ai"},
      {"https://openrouter.ai.evil.com", "api_base_url host openrouter.ai.evil.com is not openrouter.ai"},
      {"https://openrouter.aii", "api_base_url host openrouter.aii is not openrouter.ai"},
      {"https://104.18.2.115", "api_base_url host 104.18.2.115 is not openrouter.ai"},
      {"https://0x7f.1", "api_base_url host 127.0.0.1 is not openrouter.ai"},
      {"https://[2606:4700::6812:273]:443/", "api_base_url host [2606:4700::6812:273] is not openrouter.ai"},
      {"http://openrouter.ai", "api_base_url must use https"},
      {"http://evil.example", "api_base_url must use https"},
      {"wss://openrouter.ai", "api_base_url must use https"},
      {"openrouter.ai", "invalid api_base_url: relative URL without a base"},
      {"", "invalid api_base_url: relative URL without a base"},
      {"https://openrouter.ai:99999", "invalid api_base_url: invalid port number"},
      {"ftp://openrouter.ai", "invalid api_base_url: unsupported URL scheme"},
  };
  RouterRig rig;
  for (const auto& c : cases) {
    auto key = std::make_shared<const settings::SecretString>("sk-or-k");
    std::weak_ptr<const settings::SecretString> held = key;
    auto made = OpenRouterClient::make(rig.router->general_client(), c.base_url, std::move(key), rig.router->writer());
    if (!c.error) {
      ASSERT_TRUE(made.has_value()) << c.base_url << ": " << made.error().short_text();
      EXPECT_EQ(made->base_url(), c.base_url) << "kept as given";
      EXPECT_FALSE(held.expired());
      EXPECT_TRUE(made->client().same_profile(rig.router->general_client()));
      continue;
    }
    ASSERT_FALSE(made.has_value()) << c.base_url;
    EXPECT_EQ(made.error(), RouterError(RouterError::ConfigError{*c.error})) << c.base_url;
    EXPECT_EQ(made.error().short_text(), "config: " + *c.error);
    EXPECT_TRUE(held.expired()) << c.base_url << ": a refused client lets go of the key";
  }
}

TEST(OpenRouterClient, FromTheRouterCarriesTheKeyOfItsMoment) {
  RouterRig rig;
  auto first = rig.router->openrouter_client();
  ASSERT_TRUE(first.has_value()) << first.error().short_text();
  EXPECT_EQ(first->base_url(), Router::kApiBase);
  EXPECT_EQ(first->api_key()->expose(), "sk-or-first");

  rig.router->set_api_key(settings::SecretString("sk-or-second"));
  auto second = rig.router->openrouter_client();
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(first->api_key()->expose(), "sk-or-first") << "a made client keeps its key";
  EXPECT_EQ(second->api_key()->expose(), "sk-or-second");

  // A copy shares the key rather than copying it.
  OpenRouterClient copy = *second;
  EXPECT_EQ(copy.api_key().get(), second->api_key().get());
}

}  // namespace corvane::router::openrouter_client_test
