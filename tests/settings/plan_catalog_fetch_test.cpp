// Plan catalog fetches against the fake HTTPS provider, with time moved by a manual clock: the requests
// each provider gets, one shared fetch per plan, freshness, invalidation during a fetch, failure
// memory, and the soft failures of the xAI windows route and of OpenRouter for MiniMax.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/log/log.h"
#include "settings/plans/plan_catalog.h"
#include "testkit/http_support.h"

namespace corvane::settings::plan_catalog_fetch_test {

using corvane::testkit::rethrow_into_test;
using testkit::FakeHttps;
using testkit::FakeReply;
using testkit::FakeHandler;
using testkit::FakeRequest;
using namespace std::chrono_literals;

const std::string kBase = "https://plan.example.test/v1";
constexpr const char* kKimiModels = R"({"data":[{"id":"kimi-k2","context_length":262144}]})";

class PlanCatalogFetch : public ::testing::Test {
 protected:
  FakeHttps fake{{.hosts = {"plan.example.test", "openrouter.ai"}}};
  corvane::net::ScopedTransportOverride route{{"127.0.0.1", fake.port(), fake.ca_pem()}};
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<ModelsCatalog> openrouter = std::make_shared<ModelsCatalog>(clock);
  std::shared_ptr<PlanCatalogs> catalogs = std::make_shared<PlanCatalogs>(clock, openrouter);

  using Got = std::expected<PlanCatalog, PlanAuthError>;

  PlanRequestContext context(std::string base = kBase) { return {std::move(base), SecretString("plan-token"), "acct-1"}; }

  // Starts `n` gets on one io_context before any of them runs, so all are waiting together.
  std::vector<Got> get_concurrently(int n, PlanProviderId plan, std::string base = kBase) {
    asio::io_context io;
    std::vector<std::optional<Got>> out(n);
    for (int i = 0; i < n; ++i) {
      asio::co_spawn(
          io,
          [&, i]() -> asio::awaitable<void> { out[i].emplace(co_await plan_catalog::get(plan, context(base), catalogs)); },
          rethrow_into_test);
    }
    io.run();
    std::vector<Got> done;
    for (auto& o : out) done.push_back(std::move(*o));
    return done;
  }
  Got get(PlanProviderId plan, std::string base = kBase) { return std::move(get_concurrently(1, plan, base).at(0)); }

  std::size_t count(std::string_view path) const {
    std::size_t n = 0;
    for (const auto& r : fake.requests()) n += r.path == path;
    return n;
  }
};

TEST_F(PlanCatalogFetch, ConcurrentGetsMakeOneRequestSequence) {
  fake.on("GET", "/v1/language-models", FakeReply::json(200, R"({"models":[{"id":"grok-4"}]})"));
  fake.on("GET", "/v1/models", FakeReply::json(200, R"({"data":[{"id":"grok-4","context_length":2000000}]})"));
  auto results = get_concurrently(5, PlanProviderId::Xai);
  EXPECT_EQ(count("/v1/language-models"), 1u);
  EXPECT_EQ(count("/v1/models"), 1u);
  for (const auto& r : results) {
    ASSERT_TRUE(r.has_value()) << r.error().message();
    ASSERT_EQ(r->models.size(), 1u);
    EXPECT_EQ(r->models[0].context_length, 2000000u);
  }
  for (const auto& req : fake.requests()) {
    EXPECT_EQ(req.header("Authorization"), "Bearer plan-token");
    EXPECT_EQ(req.header("User-Agent"), "brisklode/1.2.3");
  }
}

TEST_F(PlanCatalogFetch, ChatGptRequestCarriesOriginatorAndAccount) {
  fake.on("GET", "/v1/models", FakeReply::json(200, R"({"models":[{"slug":"m","context_window":1000}]})"));
  auto c = get(PlanProviderId::ChatGpt);
  ASSERT_TRUE(c.has_value()) << c.error().message();
  const FakeRequest req = fake.requests().at(0);
  EXPECT_EQ(req.query, "client_version=1.2.3");
  EXPECT_EQ(req.header("Authorization"), "Bearer plan-token");
  EXPECT_EQ(req.header("originator"), "brisklode");
  EXPECT_EQ(req.header("ChatGPT-Account-Id"), "acct-1");
  EXPECT_EQ(req.header("User-Agent"), std::nullopt);
  EXPECT_EQ(plan_catalog::context_window(PlanProviderId::ChatGpt, "m", *catalogs), 1000u);
}

TEST_F(PlanCatalogFetch, FreshFor899SecondsAndFetchedAgainAt900) {
  fake.on("GET", "/v1/models", FakeReply::json(200, kKimiModels));
  ASSERT_TRUE(get(PlanProviderId::Kimi).has_value());
  clock->advance(899s);
  ASSERT_TRUE(get(PlanProviderId::Kimi).has_value());
  EXPECT_EQ(count("/v1/models"), 1u);
  EXPECT_EQ(plan_catalog::context_window(PlanProviderId::Kimi, "kimi-k2", *catalogs), 262144u);
  clock->advance(1s);
  EXPECT_EQ(catalogs->slot(PlanProviderId::Kimi).fresh(), nullptr);
  EXPECT_EQ(plan_catalog::context_window(PlanProviderId::Kimi, "kimi-k2", *catalogs), std::nullopt);
  ASSERT_TRUE(get(PlanProviderId::Kimi).has_value());
  EXPECT_EQ(count("/v1/models"), 2u);
  // Slots are per plan.
  EXPECT_EQ(catalogs->slot(PlanProviderId::MiniMax).fresh(), nullptr);
}

TEST_F(PlanCatalogFetch, InvalidationDuringAFetchServesTheWaitersAndStoresNothing) {
  fake.on("GET", "/v1/models", FakeHandler([this](const FakeRequest&) {
            plan_catalog::invalidate(PlanProviderId::Kimi, *catalogs);
            return FakeReply::json(200, kKimiModels);
          }),
          1);
  fake.on("GET", "/v1/models", FakeReply::json(200, kKimiModels));
  auto results = get_concurrently(3, PlanProviderId::Kimi);
  for (const auto& r : results) {
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->models.at(0).id, "kimi-k2");
  }
  EXPECT_EQ(count("/v1/models"), 1u);
  EXPECT_EQ(catalogs->slot(PlanProviderId::Kimi).fresh(), nullptr);
  EXPECT_EQ(catalogs->slot(PlanProviderId::Kimi).generation(), 1u);
  ASSERT_TRUE(get(PlanProviderId::Kimi).has_value());
  EXPECT_EQ(count("/v1/models"), 2u);
  EXPECT_NE(catalogs->slot(PlanProviderId::Kimi).fresh(), nullptr);
}

TEST_F(PlanCatalogFetch, FailureIsRememberedForSixtySecondsAndKeepsTheCatalog) {
  fake.on("GET", "/v1/models", FakeReply::json(200, kKimiModels), 1);
  fake.on("GET", "/v1/models", FakeReply::json(401, R"({"error":{"message":"token revoked","code":"bad_token"}})"));
  ASSERT_TRUE(get(PlanProviderId::Kimi).has_value());
  PlanCatalogSlot& slot = catalogs->slot(PlanProviderId::Kimi);
  EXPECT_FALSE(slot.recently_failed());
  clock->advance(900s);
  auto failed = get(PlanProviderId::Kimi);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind, PlanAuthError::Kind::Rejected);
  EXPECT_EQ(failed.error().message(), "token revoked");
  EXPECT_EQ(failed.error().code, "bad_token");
  EXPECT_EQ(failed.error().status, 401);
  EXPECT_TRUE(slot.recently_failed());
  clock->advance(59s);
  EXPECT_TRUE(slot.recently_failed());
  clock->advance(1s);
  EXPECT_FALSE(slot.recently_failed());
  // A success clears the memory; an invalidation does too.
  auto store_ok = slot.store(PlanCatalogResult(std::make_shared<const PlanCatalog>()), slot.generation());
  EXPECT_TRUE(store_ok);
  EXPECT_FALSE(slot.store(PlanCatalogResult(std::unexpected(PlanAuthError::of(PlanAuthError::Kind::Expired))),
                          slot.generation() + 1));
  EXPECT_FALSE(slot.recently_failed());
  EXPECT_TRUE(slot.store(PlanCatalogResult(std::unexpected(PlanAuthError::of(PlanAuthError::Kind::Expired))),
                         slot.generation()));
  EXPECT_NE(slot.fresh(), nullptr);  // a failure keeps the stored catalog
  slot.invalidate();
  EXPECT_FALSE(slot.recently_failed());
  EXPECT_EQ(slot.fresh(), nullptr);
}

TEST_F(PlanCatalogFetch, XaiWindowsRouteFailingGivesTheFloorToEveryModel) {
  fake.on("GET", "/v1/language-models",
          FakeReply::json(200, R"({"models":[{"id":"grok-4"},{"id":"grok-4-fast-non-reasoning"},{"id":"grok-3"}]})"));
  fake.on("GET", "/v1/models", FakeReply::json(500, "oops"));
  log::Capture capture;
  auto c = get(PlanProviderId::Xai);
  ASSERT_TRUE(c.has_value()) << c.error().message();
  ASSERT_EQ(c->models.size(), 3u);
  for (const auto& m : c->models) EXPECT_EQ(m.context_length, 256000u) << m.id;
  const std::string message = "xAI's /models windows route failed; context windows fall back to the smallest in the lineup";
  EXPECT_EQ(capture.count("corvane_settings::plan", message), 1u);
  for (const auto& rec : capture.records()) {
    if (rec.message == message) {
      EXPECT_EQ(*rec.field("error"), "the plan endpoint returned status 500");
    }
  }
  EXPECT_NE(catalogs->slot(PlanProviderId::Xai).fresh(), nullptr);
}

TEST_F(PlanCatalogFetch, FailuresOfTheModelsRequest) {
  // The language-models route failing ends the xAI fetch before the windows route is asked.
  fake.on("GET", "/v1/language-models", FakeReply::json(404, R"({"message":"no such plan"})"));
  auto xai = get(PlanProviderId::Xai);
  ASSERT_FALSE(xai.has_value());
  EXPECT_EQ(xai.error().message(), "no such plan");
  EXPECT_EQ(count("/v1/models"), 0u);

  // An unreadable MiniMax reply ends the fetch before OpenRouter is asked.
  fake.on("GET", "/v1/models", FakeReply::json(200, R"({"data":[{"display_name":"x"}]})"));
  auto minimax = get(PlanProviderId::MiniMax);
  ASSERT_FALSE(minimax.has_value());
  EXPECT_TRUE(minimax.error().message().starts_with("Brisklode could not read MiniMax's model list: "));
  EXPECT_EQ(count("/api/v1/models"), 0u);

  // A body past the 4 MiB cap is cut, and the cut text no longer reads.
  std::string huge = R"({"data":[{"id":")" + std::string(plan_catalog::kBodyCap, 'x') + R"("}]})";
  fake.on("GET", "/v2/models", FakeReply::json(200, huge));
  auto kimi = get(PlanProviderId::Kimi, "https://plan.example.test/v2");
  ASSERT_FALSE(kimi.has_value());
  EXPECT_TRUE(kimi.error().message().starts_with("Brisklode could not read Kimi's model list: "));
}

TEST_F(PlanCatalogFetch, TokenNeverGoesToAPlainAddress) {
  fake.on("GET", "/v1/models", FakeReply::json(200, kKimiModels));
  for (const char* base : {"http://plan.example.test/v1", "ftp://plan.example.test/v1", ""}) {
    auto r = get(PlanProviderId::Kimi, base);
    ASSERT_FALSE(r.has_value()) << base;
    EXPECT_EQ(r.error().kind, PlanAuthError::Kind::Network);
  }
  EXPECT_TRUE(fake.requests().empty());
  // The https base reaches the server (this also keeps the fake from being torn down before it listens).
  ASSERT_TRUE(get(PlanProviderId::Kimi).has_value());
  EXPECT_EQ(fake.requests().size(), 1u);
}

TEST_F(PlanCatalogFetch, MinimaxWindowsComeFromOpenRouter) {
  fake.on("GET", "/v1/models", FakeReply::json(200, R"({"data":[{"id":"MiniMax-M2"},{"id":"MiniMax-M3"}]})"));
  fake.on("GET", "/api/v1/models",
          FakeReply::json(200, R"({"data":[{"id":"minimax/minimax-m2","name":"M2","context_length":196608}]})"));
  auto c = get(PlanProviderId::MiniMax);
  ASSERT_TRUE(c.has_value()) << c.error().message();
  EXPECT_EQ(c->models.at(0).context_length, 196608u);
  EXPECT_EQ(c->models.at(1).context_length, 1000000u);
  EXPECT_EQ(fake.requests().back().path, "/api/v1/models");
  EXPECT_EQ(fake.requests().back().header("Authorization"), std::nullopt);  // the plan token stays with the plan
  EXPECT_NE(openrouter->cached(), nullptr);  // the shared fetch fills OpenRouter's own cache
}

TEST_F(PlanCatalogFetch, MinimaxFallsBackWhenOpenRouterIsUnreachable) {
  fake.on("GET", "/v1/models", FakeReply::json(200, R"({"data":[{"id":"MiniMax-M2"},{"id":"minimax-m3-pro"}]})"));
  fake.on("GET", "/api/v1/models", FakeReply::json(503, "down"));
  log::Capture capture;
  auto c = get(PlanProviderId::MiniMax);
  ASSERT_TRUE(c.has_value()) << c.error().message();
  EXPECT_EQ(c->models.at(0).context_length, 204800u);
  EXPECT_EQ(c->models.at(1).context_length, 1000000u);
  EXPECT_EQ(capture.count("corvane_settings::plan",
                          "OpenRouter's catalog was unreachable; MiniMax windows fall back to the documented floors"),
            1u);
}

TEST_F(PlanCatalogFetch, OpenRouterLookupJoinsTheMinimaxFetchInFlight) {
  asio::io_context io;
  std::optional<Got> minimax;
  std::optional<std::expected<ModelList, EndpointsError>> listed;
  std::promise<void> joined;
  std::shared_future<void> joined_future = joined.get_future().share();
  fake.on("GET", "/v1/models", FakeReply::json(200, R"({"data":[{"id":"MiniMax-M2"}]})"));
  // While MiniMax's keyless OpenRouter request is at the server, a keyed lookup starts on the test's
  // io_context; the reply is held until that lookup is about to ask.
  fake.on("GET", "/api/v1/models", FakeHandler([&](const FakeRequest&) {
            asio::co_spawn(
                io,
                [&]() -> asio::awaitable<void> {
                  joined.set_value();
                  listed.emplace(co_await models_catalog::list("sk-or-user", openrouter));
                },
                rethrow_into_test);
            joined_future.wait();
            return FakeReply::json(200, R"({"data":[{"id":"minimax/minimax-m2","name":"M2","context_length":196608}]})");
          }));
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { minimax.emplace(co_await plan_catalog::get(PlanProviderId::MiniMax, context(), catalogs)); },
      rethrow_into_test);
  io.run();
  ASSERT_TRUE(minimax && minimax->has_value());
  EXPECT_EQ((*minimax)->models.at(0).context_length, 196608u);
  ASSERT_TRUE(listed && listed->has_value());
  EXPECT_EQ((*listed)->at(0).id, "minimax/minimax-m2");
  EXPECT_EQ(count("/api/v1/models"), 1u);
}

}  // namespace corvane::settings::plan_catalog_fetch_test
