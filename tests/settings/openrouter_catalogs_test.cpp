// The OpenRouter catalogs against the fake HTTPS provider, with time moved by a manual clock: the models
// list, the per-model endpoint lists, alias resolution and data-policy pages.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "settings/models.h"
#include "settings/openrouter/alias.h"
#include "settings/openrouter/catalog_cache.h"
#include "settings/openrouter/data_policy.h"
#include "settings/openrouter/data_policy_page.h"
#include "settings/openrouter/endpoints.h"
#include "settings/openrouter/openrouter_models.h"
#include "testkit/http_support.h"

namespace corvane::settings::openrouter_catalogs_test {

using corvane::testkit::rethrow_into_test;
using testkit::FakeHttps;
using testkit::FakeReply;
using testkit::FakeRequest;
using namespace std::chrono_literals;

constexpr const char* kModels = R"({"data":[{"id":"a/one","name":"One","context_length":1000},{"id":"b/two","name":"Two"}]})";
const std::string kApi = "https://openrouter.ai/api/v1";

std::string endpoints_body(const std::string& tag) {
  return R"({"data":{"endpoints":[{"tag":")" + tag +
         R"(","provider_name":"Deep Infra","context_length":64000,"supported_parameters":["tools","reasoning"]}]}})";
}

class OpenRouterCatalogs : public ::testing::Test {
 protected:
  FakeHttps fake{{.hosts = {"openrouter.ai", "OpenRouter.ai", "proxy.example.test"}}};
  net::ScopedTransportOverride route{{"127.0.0.1", fake.port(), fake.ca_pem()}};
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<ModelsCatalog> models = std::make_shared<ModelsCatalog>(clock);
  std::shared_ptr<CatalogCache> endpoint_cache = std::make_shared<CatalogCache>(clock);
  std::shared_ptr<AliasCache> aliases = alias::make_cache(clock);
  std::shared_ptr<DataPolicyCache> policies = data_policy::make_cache(clock);

  // Starts `n` calls on one io_context before any of them runs, so all are waiting together.
  template <class T>
  std::vector<T> concurrently(int n, std::function<asio::awaitable<T>()> call) {
    asio::io_context io;
    std::vector<std::optional<T>> out(n);
    for (int i = 0; i < n; ++i) {
      asio::co_spawn(
          io, [&out, &call, i]() -> asio::awaitable<void> { out[i].emplace(co_await call()); }, rethrow_into_test);
    }
    io.run();
    std::vector<T> done;
    for (auto& o : out) done.push_back(std::move(*o));
    return done;
  }
  template <class T>
  T once(std::function<asio::awaitable<T>()> call) {
    return std::move(concurrently<T>(1, std::move(call)).at(0));
  }

  using Models = std::expected<ModelList, EndpointsError>;
  using Endpoints = std::expected<EndpointList, EndpointsError>;
  using Resolved = std::expected<std::string, EndpointsError>;

  Models list_models(std::string key = "k") {
    return once<Models>([this, key]() { return models_catalog::list(key, models); });
  }
  Endpoints list_endpoints(std::string slug, std::string base = kApi, std::string key = "k") {
    return once<Endpoints>([=, this]() { return endpoints::list(base, slug, key, endpoint_cache, aliases); });
  }
  Resolved resolve(std::string alias) {
    return once<Resolved>([this, alias]() { return alias::resolve("https://openrouter.ai", alias, aliases); });
  }
  SharedPolicyList policies_for(std::string slug) {
    return once<SharedPolicyList>([this, slug]() { return data_policy::policies_for(slug, policies, aliases); });
  }
  std::size_t count(std::string_view path) const {
    std::size_t n = 0;
    for (const auto& r : fake.requests()) n += r.path == path;
    return n;
  }
};

TEST_F(OpenRouterCatalogs, ConcurrentModelListingsShareOneRequest) {
  for (int callers : {2, 10}) {
    models = std::make_shared<ModelsCatalog>(clock);
    fake.clear_requests();
    fake.on("GET", "/api/v1/models", FakeReply::json(200, kModels));
    auto results = concurrently<Models>(callers, [this]() { return models_catalog::list("sk-or-v1-key", models); });
    EXPECT_EQ(fake.requests().size(), 1u) << callers << " callers";
    for (const auto& r : results) {
      ASSERT_TRUE(r.has_value()) << r.error().message();
      ASSERT_EQ(r->size(), 2u);
      EXPECT_EQ(r->at(0).id, "a/one");
      EXPECT_EQ(r->at(0).context_length, 1000u);
      EXPECT_EQ(r->at(1).name, "Two");
    }
    EXPECT_EQ(fake.requests().at(0).header("Authorization"), "Bearer sk-or-v1-key");
    EXPECT_EQ(fake.requests().at(0).query, "");
  }
}

TEST_F(OpenRouterCatalogs, ModelListIsFreshBelowThreeHundredSeconds) {
  fake.on("GET", "/api/v1/models", FakeReply::json(200, kModels));
  ASSERT_TRUE(list_models().has_value());
  clock->advance(299900ms);
  ASSERT_TRUE(list_models().has_value());
  EXPECT_EQ(count("/api/v1/models"), 1u);
  EXPECT_NE(models->cached(), nullptr);
  clock->advance(100ms);  // exactly 300 s after the store
  EXPECT_EQ(models->cached(), nullptr);
  ASSERT_TRUE(list_models().has_value());
  EXPECT_EQ(count("/api/v1/models"), 2u);

  models->clear();
  ASSERT_TRUE(list_models().has_value());
  EXPECT_EQ(count("/api/v1/models"), 3u);
}

TEST_F(OpenRouterCatalogs, ModelFailuresAreRedactedAndNeverKept) {
  fake.on("GET", "/api/v1/models",
          FakeReply::json(401, R"({"error":"bad key","auth":"Authorization: Bearer sk-or-v1-0123456789abcdef"})"), 1);
  fake.on("GET", "/api/v1/models", FakeReply::json(200, R"({"data":[{"id":"a/b","name":"x","pricing":{"prompt":true}}]})"), 1);
  fake.on("GET", "/api/v1/models", FakeReply::json(200, kModels));

  auto unauthorized = list_models("");
  ASSERT_FALSE(unauthorized.has_value());
  EXPECT_EQ(unauthorized.error().kind, EndpointsError::Kind::Http);
  EXPECT_EQ(unauthorized.error().status, 401);
  EXPECT_EQ(unauthorized.error().text.find("0123456789abcdef"), std::string::npos) << unauthorized.error().text;
  EXPECT_NE(unauthorized.error().text.find("[REDACTED]"), std::string::npos) << unauthorized.error().text;
  EXPECT_EQ(operator_error::catalog_message(unauthorized.error()), "Invalid or unauthorized OpenRouter API key.");
  EXPECT_EQ(fake.requests().at(0).header("Authorization"), std::nullopt);  // an empty key sends none

  auto unreadable = list_models("");
  ASSERT_FALSE(unreadable.has_value());
  EXPECT_EQ(unreadable.error().kind, EndpointsError::Kind::Parse);
  EXPECT_NE(unreadable.error().text.find("untagged enum StringOrNumber"), std::string::npos);

  EXPECT_TRUE(list_models("").has_value());
  EXPECT_EQ(count("/api/v1/models"), 3u);
}

TEST_F(OpenRouterCatalogs, ConcurrentEndpointListingsShareOneRequestOnlyOnTheStandardRoot) {
  fake.on("GET", "/api/v1/models/openai/gpt-5.6-luna/endpoints", FakeReply::json(200, endpoints_body("novita/fp8")));
  auto cached = concurrently<Endpoints>(10, [this]() {
    return endpoints::list(kApi, "openai/gpt-5.6-luna", "k", endpoint_cache, aliases);
  });
  EXPECT_EQ(fake.requests().size(), 1u);
  for (const auto& r : cached) {
    ASSERT_TRUE(r.has_value()) << r.error().message();
    ASSERT_EQ(r->size(), 1u);
    EXPECT_EQ(r->at(0).tag, "novita/fp8");
    EXPECT_EQ(r->at(0).data_policy, std::nullopt);
  }
  EXPECT_EQ(fake.requests().at(0).header("Authorization"), "Bearer k");

  // Any other base goes uncached, one request per call; the key only travels to the OpenRouter host.
  struct Case {
    std::string base;
    std::optional<std::string> authorization;
  };
  const Case cases[] = {
      {"https://proxy.example.test/api/v1", std::nullopt},
      {"https://OpenRouter.ai/api/v1", "Bearer k"},
  };
  for (const auto& c : cases) {
    fake.clear_requests();
    auto uncached = concurrently<Endpoints>(2, [this, base = c.base]() {
      return endpoints::list(base, "openai/gpt-5.6-luna", "k", endpoint_cache, aliases);
    });
    ASSERT_EQ(fake.requests().size(), 2u) << c.base;
    for (const auto& r : uncached) EXPECT_TRUE(r.has_value()) << c.base;
    for (const auto& req : fake.requests()) EXPECT_EQ(req.header("Authorization"), c.authorization) << c.base;
  }
}

TEST_F(OpenRouterCatalogs, EndpointListIsFreshThroughThreeHundredSeconds) {
  fake.on("GET", "/api/v1/models/a/one/endpoints", FakeReply::json(200, endpoints_body("t")));
  ASSERT_TRUE(list_endpoints("a/one").has_value());
  clock->advance(300s);
  ASSERT_TRUE(list_endpoints("a/one").has_value());
  EXPECT_EQ(count("/api/v1/models/a/one/endpoints"), 1u);
  clock->advance(1ms);
  ASSERT_TRUE(list_endpoints("a/one").has_value());
  EXPECT_EQ(count("/api/v1/models/a/one/endpoints"), 2u);

  endpoint_cache->clear();
  ASSERT_TRUE(list_endpoints("a/one").has_value());
  EXPECT_EQ(count("/api/v1/models/a/one/endpoints"), 3u);
}

TEST_F(OpenRouterCatalogs, EndpointFailuresAreRedactedAndNeverKept) {
  fake.on("GET", "/api/v1/models/a/one/endpoints",
          FakeReply::json(401, R"({"error":{"message":"No auth","sent":"Bearer sk-or-v1-deadbeefdeadbeef"}})"), 1);
  fake.on("GET", "/api/v1/models/a/one/endpoints", FakeReply::json(200, endpoints_body("t")));
  auto failed = list_endpoints("a/one");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().status, 401);
  EXPECT_EQ(failed.error().text.find("deadbeef"), std::string::npos) << failed.error().text;
  EXPECT_NE(failed.error().text.find("[REDACTED]"), std::string::npos);
  EXPECT_EQ(endpoint_cache->size(), 0u);
  EXPECT_TRUE(list_endpoints("a/one").has_value());
  EXPECT_EQ(count("/api/v1/models/a/one/endpoints"), 2u);

  auto invalid = list_endpoints("a/../b");
  ASSERT_FALSE(invalid.has_value());
  EXPECT_EQ(invalid.error().kind, EndpointsError::Kind::Parse);
  EXPECT_EQ(fake.requests().size(), 2u);  // nothing sent for a slug that breaks the rules
}

TEST(CatalogCacheEviction, SixtyFifthSlugEvictsTheOldest) {
  auto clock = std::make_shared<ManualClock>();
  CatalogCache cache(clock);
  auto list = std::make_shared<const EndpointList>();
  for (int i = 0; i < 64; ++i) {
    cache.insert("m/" + std::to_string(i), list, clock->now_steady());
    clock->advance(1s);
  }
  // Re-storing a cached slug evicts nothing, and restamps it.
  cache.insert("m/0", list, clock->now_steady());
  EXPECT_EQ(cache.size(), 64u);
  cache.insert("m/64", list, clock->now_steady());
  EXPECT_EQ(cache.size(), 64u);
  EXPECT_EQ(cache.get_fresh("m/1"), nullptr);  // the oldest after m/0's restamp
  EXPECT_NE(cache.get_fresh("m/0"), nullptr);
  EXPECT_NE(cache.get_fresh("m/2"), nullptr);
  EXPECT_NE(cache.get_fresh("m/64"), nullptr);
}

TEST(AliasCacheEviction, SixtyFifthAliasEvictsTheOldest) {
  auto clock = std::make_shared<ManualClock>();
  auto cache = alias::make_cache(clock);
  for (int i = 0; i < 64; ++i) {
    alias::cache_target("~m/" + std::to_string(i), "m/t", *cache);
    clock->advance(1s);
  }
  alias::cache_target("~m/5", "m/u", *cache);
  EXPECT_EQ(cache->size(), 64u);
  alias::cache_target("~m/64", "m/t", *cache);
  EXPECT_EQ(cache->size(), 64u);
  EXPECT_EQ(alias::cached_target("~m/0", *cache), std::nullopt);
  EXPECT_EQ(alias::cached_target("~m/5", *cache), "m/u");
}

TEST_F(OpenRouterCatalogs, AliasEndpointsUseTheResolvedSlug) {
  fake.on("GET", "/~deepseek/deepseek-v4-flash-latest",
          FakeReply::text(200, R"(<script>push("{\"aliasTarget\":{\"targetSlug\":\"deepseek/deepseek-v4-flash\"}}")</script>)"));
  fake.on("GET", "/api/v1/models/deepseek/deepseek-v4-flash/endpoints", FakeReply::json(200, endpoints_body("novita/fp8")));

  auto rows = list_endpoints("~deepseek/deepseek-v4-flash-latest");
  ASSERT_TRUE(rows.has_value()) << rows.error().message();
  EXPECT_EQ(rows->at(0).tag, "novita/fp8");
  auto log = fake.requests();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].path, "/~deepseek/deepseek-v4-flash-latest");
  EXPECT_EQ(log[0].header("User-Agent"), std::string(data_policy::kBrowserUserAgent));
  EXPECT_EQ(log[0].header("Authorization"), std::nullopt);  // model pages never carry the key
  EXPECT_EQ(log[1].path, "/api/v1/models/deepseek/deepseek-v4-flash/endpoints");
  // The catalog cache keeps the alias's own form as its key.
  EXPECT_NE(endpoint_cache->get_fresh("~deepseek/deepseek-v4-flash-latest"), nullptr);
  EXPECT_EQ(data_policy::kBrowserUserAgent.size(), 111u);
}

TEST_F(OpenRouterCatalogs, AliasResolutionsAreKeptAndFailuresAreNot) {
  fake.on("GET", "/~a/good", FakeReply::text(200, R"({"aliasTarget":{"targetSlug":"a/concrete"}})"));
  fake.on("GET", "/~a/empty", FakeReply::text(200, R"({"aliasTarget":{"targetSlug":""}})"));
  fake.on("GET", "/~a/invalid", FakeReply::text(200, R"({"aliasTarget":{"targetSlug":"a/../etc"}})"));
  fake.on("GET", "/~a/gone", FakeReply::text(404, "not found page body"));

  EXPECT_EQ(resolve("~a/good"), "a/concrete");
  clock->advance(300s);
  EXPECT_EQ(resolve("~a/good"), "a/concrete");
  EXPECT_EQ(count("/~a/good"), 1u);
  clock->advance(1ms);
  EXPECT_EQ(resolve("~a/good"), "a/concrete");
  EXPECT_EQ(count("/~a/good"), 2u);

  struct Case {
    const char* alias;
    EndpointsError error;
  };
  const Case cases[] = {
      {"~a/empty", EndpointsError::alias_unresolved("~a/empty")},
      {"~a/invalid", EndpointsError::parse("~a/invalid resolved to an invalid slug: " +
                                           settings::models::validate_slug("a/../etc").error().message())},
      {"~a/gone", EndpointsError::http(404, "")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(resolve(c.alias), std::unexpected(c.error)) << c.alias;
    EXPECT_EQ(resolve(c.alias), std::unexpected(c.error)) << c.alias;
    EXPECT_EQ(count(std::string("/") + c.alias), 2u) << c.alias << " was kept";
  }
}

std::string policy_page() {
  return R"(<script>push("[{\"provider_name\":\"Deep Infra\",\"data_policy\":{\"training\":false,\"retainsPrompts\":true}},)"
         R"({\"provider_name\":\"Novita\",\"data_policy\":{\"training\":true}}]")</script>)";
}

TEST_F(OpenRouterCatalogs, PoliciesAreSharedByVariantSuffixesAndAnnotateRows) {
  fake.on("GET", "/a/one", FakeReply::text(200, policy_page()));
  auto free_variant = policies_for("a/one:free");
  auto beta_variant = policies_for("a/one:beta");
  auto plain = policies_for("a/one");
  EXPECT_EQ(count("/a/one"), 1u);
  EXPECT_EQ(free_variant, beta_variant);  // the same cached list
  EXPECT_EQ(free_variant, plain);
  ASSERT_EQ(free_variant->size(), 2u);
  EXPECT_EQ(free_variant->at(0), (ProviderPolicy{"Deep Infra", false, true}));

  EndpointList rows(2);
  rows[0].provider_name = "deepinfra";
  rows[1].provider_name = "Together";
  data_policy::annotate(rows, *free_variant);
  EXPECT_EQ(rows[0].data_policy, (DataPolicy{false, true}));
  EXPECT_EQ(rows[1].data_policy, std::nullopt);
}

TEST_F(OpenRouterCatalogs, FailedPolicyLookupsAreKeptEmptyForThreeHundredSeconds) {
  fake.on("GET", "/a/broken", FakeReply::text(500, "oops"));
  fake.on("GET", "/~a/alias", FakeReply::text(200, "no alias record here"));
  fake.on("GET", "/a/bare", FakeReply::text(200, "<html>no records</html>"));
  for (const char* slug : {"a/broken", "~a/alias", "a/bare"}) {
    EXPECT_TRUE(policies_for(slug)->empty()) << slug;
    clock->advance(300s);
    EXPECT_TRUE(policies_for(slug)->empty()) << slug;
    EXPECT_EQ(count(std::string("/") + slug), 1u) << slug;
    clock->advance(1ms);
    EXPECT_TRUE(policies_for(slug)->empty()) << slug;
    EXPECT_EQ(count(std::string("/") + slug), 2u) << slug;
  }
  // A slug that breaks the rules asks for nothing and keeps nothing.
  const std::size_t before = fake.requests().size();
  const std::size_t kept = policies->size();
  EXPECT_TRUE(policies_for("../etc")->empty());
  EXPECT_EQ(fake.requests().size(), before);
  EXPECT_EQ(policies->size(), kept);
}

}  // namespace corvane::settings::openrouter_catalogs_test
