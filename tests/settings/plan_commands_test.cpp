// The plan command bodies: every usable plan's models listed side by side with the failures of the
// others (in provider order, whatever finishes first), and the plan access a binding check gets.
#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include <future>
#include <memory>
#include <optional>
#include <string>

#include "base/async/runtime.h"
#include "base/clock.h"
#include "platform/secrets/memory_secret_store.h"
#include "settings/document/model_binding.h"
#include "settings/plans/endpoints.h"
#include "settings/plans/plan_commands.h"
#include "settings/plans/plan_http.h"
#include "testkit/http_support.h"

namespace corvane::settings::plan_commands_test {

using corvane::testkit::FakeHandler;
using corvane::testkit::FakeHttps;
using corvane::testkit::FakeReply;
using corvane::testkit::FakeRequest;
namespace platform = corvane::platform;
using Refreshed = std::expected<PlanTokens, PlanAuthError>;

class PlanCommands : public ::testing::Test {
 protected:
  PlanCommands() : keychain_([] { return std::unexpected(platform::SecretStoreError{}); }) {
    keychain_.install_default(store_);
  }

  // An engine in `state` holding a token that expires in `expires_in` seconds (none: no tokens at all);
  // its refresh gives `refresh` and is counted.
  std::shared_ptr<PlanEngine> engine(PlanProviderId id, PlanState state, std::optional<std::int64_t> expires_in,
                                     std::optional<PlanAuthError> refresh = std::nullopt) {
    PlanEngineOptions o;
    o.keychain = &keychain_;
    o.clock = clock_;
    o.endpoints = &endpoints_;
    o.refresh_request = [this, refresh](std::shared_ptr<const PlanEngine>, std::shared_ptr<const PlanTokens>)
        -> asio::awaitable<Refreshed> {
      ++refreshes_;
      if (refresh) co_return std::unexpected(*refresh);
      co_return std::unexpected(PlanAuthError::of(PlanAuthError::Kind::Expired));
    };
    PlanStatus first;
    first.state = state;
    std::optional<PlanTokens> tokens;
    if (expires_in) {
      PlanTokens t;
      t.access_token = SecretString("tok-" + std::string(plan_upstream(id)));
      t.refresh_token = SecretString(std::string_view("r0"));
      t.expires_at = clock_->now_millis() / 1000 + *expires_in;
      tokens = std::move(t);
    }
    return std::make_shared<PlanEngine>(id, std::nullopt, first, std::move(tokens), o);
  }

  template <class T, class F>
  T run(F make) {
    std::optional<T> out;
    corvane::async::spawn(io_.get_executor(), "command", [&out, make]() mutable -> asio::awaitable<void> {
      auto op = make();
      out.emplace(co_await std::move(op));
    });
    io_.restart();
    io_.run();
    return std::move(*out);
  }

  Endpoints endpoints_ = Endpoints::from_text(R"({
      "chatgpt": {"api_base": "https://chatgpt.example.test/codex"},
      "xai": {"api_base": "https://xai.example.test/v1"},
      "kimi": {"api_base": "https://kimi.example.test/v1"}})");
  FakeHttps fake_{{.hosts = {"chatgpt.example.test", "xai.example.test", "kimi.example.test", "openrouter.ai"}}};
  corvane::net::ScopedTransportOverride route_{{"127.0.0.1", fake_.port(), fake_.ca_pem()}};
  asio::io_context io_;
  std::shared_ptr<platform::MemorySecretStore> store_ = std::make_shared<platform::MemorySecretStore>();
  keyring::Keychain keychain_;
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  std::shared_ptr<PlanCatalogs> catalogs_ =
      std::make_shared<PlanCatalogs>(clock_, std::make_shared<ModelsCatalog>(clock_));
  int refreshes_ = 0;
};

TEST_F(PlanCommands, ListingKeepsProviderOrderWhateverFinishesFirst) {
  // ChatGPT answers only once xAI has been answered, so its failure arrives last.
  auto xai_answered = std::make_shared<std::promise<void>>();
  auto xai_done = xai_answered->get_future().share();
  fake_.on("GET", "/codex/models", FakeHandler([xai_done](const FakeRequest&) {
             xai_done.wait();
             return FakeReply::json(401, R"({"error":{"message":"your sign-in has expired"}})");
           }));
  fake_.on("GET", "/v1/language-models", FakeHandler([xai_answered](const FakeRequest&) {
             xai_answered->set_value();
             return FakeReply::text(503, "down");
           }));
  fake_.on("GET", "/v1/models", FakeReply::json(200, R"({"data":[{"id":"kimi-k2","context_length":262144}]})"));

  const auto registry = PlanRegistry::of({
      engine(PlanProviderId::ChatGpt, PlanState::Connected, 86'400),
      engine(PlanProviderId::Xai, PlanState::Connected, 86'400),
      engine(PlanProviderId::Kimi, PlanState::Connected, 86'400),
      // Holding tokens is not enough: a plan that needs a new sign-in is not usable.
      engine(PlanProviderId::MiniMax, PlanState::NeedsReauth, 86'400),
  });
  const auto listing = run<plan_commands::PlanModelListing>(
      [&] { return plan_commands::list_plan_models(registry, catalogs_); });

  ASSERT_EQ(listing.failures.size(), 2u);
  EXPECT_EQ(listing.failures[0].provider, PlanProviderKind::OpenAi);
  EXPECT_EQ(listing.failures[0].message, "your sign-in has expired");
  EXPECT_EQ(listing.failures[1].provider, PlanProviderKind::Xai);
  EXPECT_EQ(listing.failures[1].message, "the plan endpoint returned status 503");
  ASSERT_EQ(listing.models.size(), 1u);
  EXPECT_EQ(listing.models[0].id, "kimi-k2");
  EXPECT_EQ(listing.models[0].kind, EndpointKind::KimiPlan);
  const std::string json = listing.to_json();
  EXPECT_TRUE(json.starts_with(R"({"models":[{"id":"kimi-k2",)")) << json;
  EXPECT_TRUE(json.ends_with(R"(],"failures":[{"provider":"openai","message":"your sign-in has expired"},)"
                             R"({"provider":"xai","message":"the plan endpoint returned status 503"}]})"))
      << json;
  for (const auto& r : fake_.requests()) EXPECT_NE(r.header("Authorization"), "Bearer tok-minimax");
  EXPECT_EQ(refreshes_, 0);
}

TEST_F(PlanCommands, NoUsablePlanListsNothing) {
  const auto registry = PlanRegistry::of({
      engine(PlanProviderId::ChatGpt, PlanState::Disconnected, std::nullopt),
      engine(PlanProviderId::Xai, PlanState::Disconnected, std::nullopt),
      engine(PlanProviderId::Kimi, PlanState::PendingDevice, std::nullopt),
      engine(PlanProviderId::MiniMax, PlanState::Disconnected, std::nullopt),
  });
  const auto listing = run<plan_commands::PlanModelListing>(
      [&] { return plan_commands::list_plan_models(registry, catalogs_); });
  EXPECT_TRUE(listing.models.empty());
  EXPECT_TRUE(listing.failures.empty());
  EXPECT_EQ(listing.to_json(), R"({"models":[],"failures":[]})");
  EXPECT_TRUE(fake_.requests().empty());
}

TEST_F(PlanCommands, AccessForABinding) {
  using Result = std::expected<plan_commands::PlanAccessMap, SettingsIpcError>;
  struct Case {
    const char* name;
    EndpointKind kind;
    std::optional<std::int64_t> expires_in;  // of the xAI engine's token; none: never connected
    std::optional<PlanAuthError> refresh;
    std::optional<SettingsIpcCode> code;  // none: success
    bool has_access = false;
  };
  const Case cases[] = {
      {"an OpenRouter binding", EndpointKind::OpenRouter, -10, std::nullopt, std::nullopt, false},
      {"never connected", EndpointKind::XaiPlan, std::nullopt, std::nullopt, std::nullopt, false},
      {"a fresh token", EndpointKind::XaiPlan, 86'400, std::nullopt, std::nullopt, true},
      {"a dead refresh", EndpointKind::XaiPlan, -10,
       PlanAuthError::rejected("invalid_grant", "invalid_grant", 400), std::nullopt, false},
      {"503 on refresh", EndpointKind::XaiPlan, -10, plan_http::status_error(503, "upstream trouble"),
       SettingsIpcCode::Catalog, false},
      {"keychain trouble", EndpointKind::XaiPlan, -10,
       PlanAuthError::with_text(PlanAuthError::Kind::KeychainUnavailable, "locked"), SettingsIpcCode::Keychain,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    refreshes_ = 0;
    const PlanState state = c.expires_in ? PlanState::Connected : PlanState::Disconnected;
    auto xai = engine(PlanProviderId::Xai, state, c.expires_in, c.refresh);
    const PlanStatus before = xai->status();
    const auto registry = PlanRegistry::of({engine(PlanProviderId::ChatGpt, PlanState::Connected, -10), xai,
                                            engine(PlanProviderId::Kimi, PlanState::Connected, -10),
                                            engine(PlanProviderId::MiniMax, PlanState::Connected, -10)});
    ModelBinding binding;
    binding.model = "grok-4";
    binding.upstream = "xai";
    binding.kind = c.kind;
    const auto got = run<Result>([&] { return plan_commands::access_for_bindings(registry, binding); });
    if (c.code) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().code, *c.code);
      EXPECT_EQ(got.error().provider, PlanProviderKind::Xai);
      EXPECT_EQ(got.error().message, c.refresh->message());
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().message;
    EXPECT_EQ(got->size(), c.has_access ? 1u : 0u);
    if (c.has_access) {
      EXPECT_EQ(got->at(PlanProviderId::Xai).access_token.expose(), "tok-xai");
    }
    if (c.kind == EndpointKind::OpenRouter) {
      EXPECT_EQ(refreshes_, 0) << "no engine touched";
      EXPECT_EQ(xai->status(), before);
    }
  }
}

TEST(PlanErrors, SettingsErrorOfAPlanFailure) {
  struct Case {
    PlanAuthError error;
    SettingsIpcCode code;
  };
  const Case cases[] = {
      {PlanAuthError::with_text(PlanAuthError::Kind::Network, "reset"), SettingsIpcCode::Catalog},
      {PlanAuthError::rejected("no", std::nullopt, 429), SettingsIpcCode::Catalog},
      {PlanAuthError::with_text(PlanAuthError::Kind::ListenFailed, "busy"), SettingsIpcCode::Catalog},
      {PlanAuthError::with_text(PlanAuthError::Kind::KeychainUnavailable, "locked"), SettingsIpcCode::Keychain},
      {PlanAuthError::of(PlanAuthError::Kind::CredentialsTooLarge), SettingsIpcCode::Keychain},
      {PlanAuthError::refresh_failed("later", true), SettingsIpcCode::Validation},
      {PlanAuthError::of(PlanAuthError::Kind::Cancelled), SettingsIpcCode::Validation},
      {PlanAuthError::with_text(PlanAuthError::Kind::NotCompleted, "no xAI account is connected"),
       SettingsIpcCode::Validation},
  };
  for (const auto& c : cases) {
    const auto e = SettingsIpcError::from_plan_error(c.error, PlanProviderKind::Kimi);
    EXPECT_EQ(e.code, c.code) << c.error.message();
    EXPECT_EQ(e.message, c.error.message());
    EXPECT_EQ(e.provider, PlanProviderKind::Kimi);
    EXPECT_EQ(e.role, std::nullopt);
    EXPECT_EQ(e.binding_code, std::nullopt);
  }
}

}  // namespace corvane::settings::plan_commands_test
