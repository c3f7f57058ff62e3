// Binding validation: the rules for one binding with their texts, codes and plans, and the fetch
// phases with instrumented sources (bounded concurrency, slug-order failures, which catalogs are asked).
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include <map>
#include <string>
#include <vector>

#include "testkit/http_support.h"
#include "settings/document/binding_validation.h"

namespace corvane::settings::binding_validation_test {

using corvane::testkit::run_coro;

CatalogEndpoint endpoint(std::string tag, bool tools, bool reasoning, std::uint64_t window = 64000) {
  CatalogEndpoint e;
  e.tag = std::move(tag);
  e.supports_tools = tools;
  e.supports_reasoning = reasoning;
  e.context_length = window;
  return e;
}

CatalogModel model(std::string id, std::optional<std::uint64_t> window, std::vector<std::string> efforts = {}) {
  CatalogModel m;
  m.id = std::move(id);
  m.context_length = window;
  m.reasoning_efforts = std::move(efforts);
  return m;
}

ModelBinding binding(std::string model, std::string upstream, std::optional<std::string> effort = std::nullopt,
                     EndpointKind kind = EndpointKind::OpenRouter) {
  return ModelBinding{std::move(model), std::move(upstream), std::move(effort), kind};
}

// One fixture of fetched catalogs that every rule case checks against.
struct Catalogs {
  EndpointListMap lists{
      {"vendor/model", {endpoint("deepinfra/fp8", true, true, 131072), endpoint("NoTools", false, true),
                        endpoint("no-think", true, false)}},
      {"vendor/plain", {endpoint("any", true, true)}},
  };
  std::optional<ModelList> models = ModelList{model("vendor/model", 131072, {"none", "Low", "high"}),
                                              model("vendor/flat", 1000)};
  PlanCatalogMap plans;
  Catalogs() {
    PlanCatalog xai;
    xai.models = {model("grok-4", 256000, {"low", "medium", "high"}), model("grok-blind", std::nullopt)};
    plans.emplace(PlanProviderId::Xai, xai);
  }
};

std::expected<std::vector<ValidatedBinding>, BindingFailure> check(const ModelBinding& b, const Catalogs& c = {}) {
  return binding_validation::validate_bindings({{ModelRole::Planner, b}}, c.lists, c.models, c.plans);
}

TEST(BindingRules, EveryRefusalWithItsTextCodeAndPlan) {
  struct Case {
    ModelBinding binding;
    std::string message;
    BindingCode code;
    std::optional<PlanProviderId> plan;
  };
  const std::vector<Case> cases = {
      {binding("vendor/model", "notools"), "upstream NoTools does not support tools for model vendor/model",
       BindingCode::BindingRule, std::nullopt},
      {binding("vendor/model", "no-think"),
       "upstream no-think does not support reasoning for model vendor/model (the corvane runs reasoning on every "
       "agent turn \u2014 pick a reasoning-capable provider)",
       BindingCode::BindingRule, std::nullopt},
      {binding("vendor/model", "Nowhere"), "upstream Nowhere not found for model vendor/model",
       BindingCode::UpstreamNotFound, std::nullopt},
      {binding("vendor/model", "deepinfra/fp8", "none"),
       "model vendor/model does not support reasoning effort \"none\" (supported: Low, high)", BindingCode::BindingRule,
       std::nullopt},
      {binding("grok-4", "xai", "max", EndpointKind::XaiPlan),
       "model grok-4 does not support reasoning effort \"max\" (supported: low, medium, high)", BindingCode::BindingRule,
       std::nullopt},
      {binding("vendor/plain", "any", "low"),
       "model vendor/plain was not found in the OpenRouter models catalog while validating its reasoning effort "
       "\u2014 retry in a moment",
       BindingCode::BindingRule, std::nullopt},
      {binding("grok-9", "xai", std::nullopt, EndpointKind::XaiPlan),
       "model grok-9 is not served by the connected xAI plan (providers retire models from it \u2014 pick another in "
       "Settings)",
       BindingCode::PlanModelNotFound, PlanProviderId::Xai},
      {binding("grok-blind", "xai", std::nullopt, EndpointKind::XaiPlan),
       "model grok-blind cannot be bound: xAI's catalog reports no context window for it, and an agent needs one to "
       "know when to compact",
       BindingCode::BindingRule, PlanProviderId::Xai},
      {binding("kimi-k2", "kimi", std::nullopt, EndpointKind::KimiPlan),
       "internal: no Kimi plan catalog fetched while validating kimi-k2", BindingCode::BindingRule, std::nullopt},
      {binding("other/model", "x"), "internal: no catalog fetched for model other/model", BindingCode::BindingRule,
       std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = check(c.binding);
    ASSERT_FALSE(r.has_value()) << c.message;
    EXPECT_EQ(r.error(), (BindingFailure{"planner", c.message, c.code, c.plan}));
  }

  Catalogs no_models;
  no_models.models.reset();
  auto missing = check(binding("vendor/model", "deepinfra/fp8", "low"), no_models);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message, "internal: no models catalog fetched while validating the effort for vendor/model");

  BindingError flat;
  flat.kind = BindingError::Kind::EffortUnsupported;
  flat.model = "vendor/flat";
  flat.effort = "high";
  EXPECT_EQ(flat.fmt(),
            "model vendor/flat does not support reasoning effort \"high\" (this model has no selectable reasoning "
            "efforts \u2014 use the model default)");

  BindingError not_connected;
  not_connected.kind = BindingError::Kind::PlanNotConnected;
  not_connected.model = "MiniMax-M2";
  not_connected.plan = PlanProviderId::MiniMax;
  EXPECT_EQ(binding_validation::wrap_binding_error("oru", not_connected),
            (BindingFailure{"oru", "connect a MiniMax account in Settings before binding MiniMax-M2 to a role",
                            BindingCode::PlanNotConnected, PlanProviderId::MiniMax}));

  BindingError catalog;
  catalog.kind = BindingError::Kind::CatalogFailure;
  catalog.message = "Network error while loading provider catalog.";
  catalog.code = BindingCode::CatalogFetchFailed;
  EXPECT_EQ(binding_validation::wrap_binding_error("oru", catalog),
            (BindingFailure{"oru", catalog.message, BindingCode::CatalogFetchFailed, std::nullopt}));
}

TEST(BindingRules, AcceptedBindingsCarryTheCatalogsSpelling) {
  Catalogs c;
  auto r = binding_validation::validate_bindings(
      {{ModelRole::Oru, binding("vendor/model", "DEEPINFRA/FP8", "low")},
       {ModelRole::Leader, binding("grok-4", "whatever", "HIGH", EndpointKind::XaiPlan)},
       {ModelRole::Planner, binding("vendor/plain", "any")}},
      c.lists, c.models, c.plans);
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(*r, (std::vector<ValidatedBinding>{{ModelRole::Oru, "deepinfra/fp8", 131072, "Low"},
                                               {ModelRole::Leader, "xai", 256000, "high"},
                                               {ModelRole::Planner, "any", 64000, std::nullopt}}));
  EXPECT_EQ(json_name(BindingCode::CatalogUnauthorized), "catalog_unauthorized");
  EXPECT_EQ(json_name(BindingCode::PlanModelNotFound), "plan_model_not_found");
}

TEST(BindingRules, CatalogAndPlanFailureCodes) {
  struct EndpointCase {
    EndpointsError error;
    BindingCode code;
  };
  for (const auto& c : std::vector<EndpointCase>{{EndpointsError::http(401, "x"), BindingCode::CatalogUnauthorized},
                                                 {EndpointsError::http(403, "x"), BindingCode::CatalogUnauthorized},
                                                 {EndpointsError::http(404, "x"), BindingCode::CatalogFetchFailed},
                                                 {EndpointsError::network("x"), BindingCode::CatalogFetchFailed}}) {
    auto f = binding_validation::catalog_failure("oru", c.error);
    EXPECT_EQ(f.code, c.code) << c.error.message();
    EXPECT_EQ(f.message, operator_error::catalog_message(c.error));
    EXPECT_EQ(f.plan, std::nullopt);
  }
  struct PlanCase {
    PlanAuthError error;
    BindingCode code;
  };
  for (const auto& c : std::vector<PlanCase>{
           {PlanAuthError::rejected("no", std::nullopt, 401), BindingCode::CatalogUnauthorized},
           {PlanAuthError::rejected("no", std::nullopt, 403), BindingCode::CatalogUnauthorized},
           {PlanAuthError::of(PlanAuthError::Kind::Expired), BindingCode::CatalogUnauthorized},
           {PlanAuthError::rejected("no", std::nullopt, 500), BindingCode::CatalogFetchFailed},
           {PlanAuthError::with_text(PlanAuthError::Kind::Network, "down"), BindingCode::CatalogFetchFailed}}) {
    auto f = binding_validation::plan_catalog_failure("leader", PlanProviderId::Kimi, c.error);
    EXPECT_EQ(f, (BindingFailure{"leader", c.error.message(), c.code, PlanProviderId::Kimi}));
  }
}

// Sources whose fetches yield a number of times before answering, and record what they were asked.
struct Instrumented {
  int in_flight = 0;
  int max_in_flight = 0;
  std::vector<std::string> asked;
  std::map<std::string, int> delay;  // yields before answering, by slug
  std::map<std::string, EndpointsError> fail;
  int models_calls = 0;
  int plan_calls = 0;
  std::set<PlanProviderId> connected = {PlanProviderId::ChatGpt, PlanProviderId::Xai, PlanProviderId::Kimi,
                                        PlanProviderId::MiniMax};

  static asio::awaitable<void> yield_times(int n) {
    for (int i = 0; i < n; ++i) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  }

  binding_validation::Sources sources() {
    binding_validation::Sources s;
    s.endpoints = [this](std::string slug) -> asio::awaitable<std::expected<EndpointList, EndpointsError>> {
      asked.push_back(slug);
      max_in_flight = std::max(max_in_flight, ++in_flight);
      co_await yield_times(delay.contains(slug) ? delay[slug] : 3);
      --in_flight;
      if (fail.contains(slug)) co_return std::unexpected(fail.at(slug));
      co_return EndpointList{endpoint("up", true, true)};
    };
    s.models = [this]() -> asio::awaitable<std::expected<ModelList, EndpointsError>> {
      ++models_calls;
      co_return ModelList{model("m/0", 1000, {"low"})};
    };
    s.plan_connected = [this](PlanProviderId p) { return connected.contains(p); };
    s.plan_catalog = [this](PlanProviderId) -> asio::awaitable<std::expected<PlanCatalog, PlanAuthError>> {
      ++plan_calls;
      co_return PlanCatalog{{model("p", 5000)}, {}};
    };
    return s;
  }
};

std::vector<RoleBinding> ten_slugs() {
  std::vector<RoleBinding> out;
  for (int i = 0; i < 10; ++i) {
    out.push_back({static_cast<ModelRole>(i), binding("m/" + std::to_string(9 - i), "up")});
  }
  out.push_back({ModelRole::Inspector, binding("m/3", "up")});  // a repeat is fetched once
  return out;
}

TEST(BindingFetches, AtMostEightEndpointListsInFlightInSlugOrder) {
  Instrumented inst;
  auto r = run_coro<std::expected<EndpointListMap, BindingFailure>>(
      [&]() { return binding_validation::fetch_endpoint_lists(ten_slugs(), inst.sources()); });
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(r->size(), 10u);
  EXPECT_EQ(inst.max_in_flight, 8);
  EXPECT_EQ(inst.asked, (std::vector<std::string>{"m/0", "m/1", "m/2", "m/3", "m/4", "m/5", "m/6", "m/7", "m/8", "m/9"}));
}

TEST(BindingFetches, FirstFailureInSlugOrderWinsEvenWhenItArrivesLater) {
  Instrumented inst;
  inst.delay["m/2"] = 40;
  inst.fail.emplace("m/2", EndpointsError::http(401, "no"));
  inst.delay["m/5"] = 0;
  inst.fail.emplace("m/5", EndpointsError::network("down"));
  auto r = run_coro<std::expected<EndpointListMap, BindingFailure>>(
      [&]() { return binding_validation::fetch_endpoint_lists(ten_slugs(), inst.sources()); });
  ASSERT_FALSE(r.has_value());
  // m/2 is bound by the role at index 7 (slugs are numbered backwards), m/5 by the one at index 4.
  EXPECT_EQ(r.error(), (BindingFailure{"design_reviewer", "Invalid or unauthorized OpenRouter API key.",
                                       BindingCode::CatalogUnauthorized, std::nullopt}));
}

TEST(BindingFetches, ModelsCatalogOnlyForAnEffortAndPlansCheckedBeforeFetching) {
  Instrumented inst;
  auto plain = run_coro<std::expected<std::vector<ValidatedBinding>, BindingFailure>>(
      [&]() { return binding_validation::validate_all({{ModelRole::Oru, binding("m/0", "up")}}, inst.sources()); });
  ASSERT_TRUE(plain.has_value()) << plain.error().message;
  EXPECT_EQ(inst.models_calls, 0);
  auto with_effort = run_coro<std::expected<std::vector<ValidatedBinding>, BindingFailure>>([&]() {
    return binding_validation::validate_all({{ModelRole::Oru, binding("m/0", "up")}, {ModelRole::Leader, binding("m/0", "up", "LOW")}},
                                  inst.sources());
  });
  ASSERT_TRUE(with_effort.has_value()) << with_effort.error().message;
  EXPECT_EQ(inst.models_calls, 1);
  EXPECT_EQ(with_effort->at(1).effort, "low");
  // A plan effort does not need OpenRouter's models catalog.
  auto plan_effort = run_coro<std::expected<std::vector<ValidatedBinding>, BindingFailure>>([&]() {
    return binding_validation::validate_all({{ModelRole::Oru, binding("p", "kimi", "high", EndpointKind::KimiPlan)}}, inst.sources());
  });
  EXPECT_EQ(inst.models_calls, 1);
  ASSERT_FALSE(plan_effort.has_value());
  EXPECT_EQ(plan_effort.error().message,
            "model p does not support reasoning effort \"high\" (this model has no selectable reasoning efforts \u2014 "
            "use the model default)");

  inst.plan_calls = 0;
  inst.connected = {PlanProviderId::ChatGpt, PlanProviderId::MiniMax};
  auto r = run_coro<std::expected<std::vector<ValidatedBinding>, BindingFailure>>([&]() {
    return binding_validation::validate_all({{ModelRole::Oru, binding("p", "chatgpt", std::nullopt, EndpointKind::OpenAiPlan)},
                                   {ModelRole::Leader, binding("x1", "xai", std::nullopt, EndpointKind::XaiPlan)},
                                   {ModelRole::Planner, binding("k1", "kimi", std::nullopt, EndpointKind::KimiPlan)},
                                   {ModelRole::Auditor, binding("x2", "xai", std::nullopt, EndpointKind::XaiPlan)}},
                                  inst.sources());
  });
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), (BindingFailure{"leader", "connect a xAI account in Settings before binding x1 to a role",
                                       BindingCode::PlanNotConnected, PlanProviderId::Xai}));
  EXPECT_EQ(inst.plan_calls, 0);

  inst.connected.insert({PlanProviderId::Xai, PlanProviderId::Kimi});
  auto ok = run_coro<std::expected<std::vector<ValidatedBinding>, BindingFailure>>([&]() {
    return binding_validation::validate_all({{ModelRole::Oru, binding("p", "chatgpt", std::nullopt, EndpointKind::OpenAiPlan)},
                                   {ModelRole::Leader, binding("p", "xai", std::nullopt, EndpointKind::XaiPlan)}},
                                  inst.sources());
  });
  ASSERT_TRUE(ok.has_value()) << ok.error().message;
  EXPECT_EQ(inst.plan_calls, 2);
  EXPECT_EQ(ok->at(0).upstream, "chatgpt");
  EXPECT_EQ(ok->at(1).upstream, "xai");
  EXPECT_EQ(ok->at(1).context_length, 5000u);
}

}  // namespace corvane::settings::binding_validation_test
