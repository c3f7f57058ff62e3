// OpenRouter's catalog replies as read into catalog entries, and the JSON forms handed to the interface.
#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>
#include <string>

#include "base/json/codec.h"
#include "settings/openrouter/catalog_endpoint.h"
#include "settings/openrouter/openrouter_forms.h"
#include "settings/openrouter/openrouter_models.h"

namespace corvane::settings::openrouter_forms_test {

using openrouter_forms::PageAliasTarget;
using openrouter_forms::PagePolicy;

std::string models_body(const std::string& rows) { return R"({"data":[)" + rows + "]}"; }
std::string model_row(const std::string& id, const std::string& extra = "") {
  return R"({"id":")" + id + R"(","name":"N")" + extra + "}";
}
std::string many_models(std::size_t n) {
  std::string rows;
  for (std::size_t i = 0; i < n; ++i) {
    if (i) rows += ',';
    rows += model_row("p/m" + std::to_string(i));
  }
  return models_body(rows);
}

TEST(OpenRouterModelsReply, PriceTable) {
  struct Case {
    const char* pricing;
    std::optional<double> prompt;
    std::optional<double> completion;
  };
  const Case cases[] = {
      {R"({"prompt":"0.000003","completion":0.000015})", 3e-6, 1.5e-5},
      {R"({"prompt":" 2.5 ","completion":0})", 2.5, 0.0},
      {R"({"prompt":"\u00a02.5\u2003","completion":-1})", 2.5, -1.0},
      {R"({"prompt":"free","completion":""})", std::nullopt, std::nullopt},
      {R"({"prompt":"1.5 USD","completion":null})", std::nullopt, std::nullopt},
      {R"({"prompt":"1e-6","completion":"+7"})", 1e-6, 7.0},
      {R"({"prompt":"0x10","completion":"--1"})", std::nullopt, std::nullopt},
      {R"({})", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    auto list = models_catalog::parse_models_response(models_body(model_row("a/b", std::string(",\"pricing\":") + c.pricing)));
    ASSERT_TRUE(list.has_value()) << c.pricing << ": " << list.error().message();
    ASSERT_EQ(list->size(), 1u);
    EXPECT_EQ(list->at(0).pricing_prompt, c.prompt) << c.pricing;
    EXPECT_EQ(list->at(0).pricing_completion, c.completion) << c.pricing;
  }
  // Words for infinity and not-a-number in any case are numbers to the price reader.
  auto inf = models_catalog::parse_models_response(models_body(model_row("a/b", R"(,"pricing":{"prompt":"-Infinity","completion":"NaN"})")));
  ASSERT_TRUE(inf.has_value());
  EXPECT_TRUE(std::isinf(*inf->at(0).pricing_prompt) && *inf->at(0).pricing_prompt < 0);
  EXPECT_TRUE(std::isnan(*inf->at(0).pricing_completion));
}

TEST(OpenRouterModelsReply, RefusalsFailTheWholeReply) {
  struct Case {
    std::string body;
    std::string text;
  };
  const Case cases[] = {
      {models_body(model_row("a/b") + "," + model_row("c/d", R"(,"pricing":{"prompt":true})")),
       "unexpected response shape: data did not match any variant of untagged enum StringOrNumber at line 1 column 80"},
      {models_body(model_row("a/b", R"(,"pricing":{"completion":[1,2]})")),
       "unexpected response shape: data did not match any variant of untagged enum StringOrNumber at line 1 column 61"},
      {R"({"data":[{"id":"a/b"}]})", "unexpected response shape: missing field `name` at line 1 column 21"},
      {models_body(model_row("a/b", R"(,"supported_parameters":null)")),
       "unexpected response shape: invalid type: null, expected a sequence at line 1 column 59"},
      {models_body(model_row("a/b", R"(,"context_length":-1)")),
       "unexpected response shape: invalid value: integer `-1`, expected u64 at line 1 column 51"},
      {models_body(model_row("a/b", R"(,"context_length":"8192")")),
       "unexpected response shape: invalid type: string \"8192\", expected u64 at line 1 column 55"},
      {models_body(model_row("a/b", R"(,"reasoning":{"mandatory":null})")),
       "unexpected response shape: invalid type: null, expected a boolean at line 1 column 61"},
      {R"({"data":[],"data":[]})", "unexpected response shape: duplicate field `data` at line 1 column 17"},
      {R"({"data":null})", "unexpected response shape: invalid type: null, expected a sequence at line 1 column 12"},
      {R"({"data":[]} {})", "unexpected response shape: trailing characters at line 1 column 13"},
  };
  for (const auto& c : cases) {
    auto list = models_catalog::parse_models_response(c.body);
    ASSERT_FALSE(list.has_value()) << c.body;
    EXPECT_EQ(list.error().kind, EndpointsError::Kind::Parse);
    EXPECT_EQ(list.error().message(), c.text) << c.body;
  }
}

TEST(OpenRouterModelsReply, ModelCapAndRowConversion) {
  auto at_cap = models_catalog::parse_models_response(many_models(4096));
  ASSERT_TRUE(at_cap.has_value());
  EXPECT_EQ(at_cap->size(), 4096u);
  EXPECT_EQ(at_cap->back().id, "p/m4095");
  auto over = models_catalog::parse_models_response(many_models(4097));
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error(), EndpointsError::parse("catalog returned 4097 models, exceeding the 4096 cap"));

  auto rows = models_catalog::parse_models_response(models_body(
      model_row("x/y", R"(,"context_length":8192,"supported_parameters":["Tools","reasoning"],)"
                       R"("reasoning":{"mandatory":true,"supported_efforts":["max","low"],"default_effort":"low"},"extra":{"a":[1]})") +
      "," + model_row("z/w", R"(,"supported_parameters":["tools"],"reasoning":{})")));
  ASSERT_TRUE(rows.has_value()) << rows.error().message();
  const CatalogModel& a = rows->at(0);
  EXPECT_EQ(a.context_length, 8192u);
  EXPECT_FALSE(a.supports_tools);  // only the exact lower-case word counts
  EXPECT_TRUE(a.supports_reasoning);
  EXPECT_EQ(a.reasoning_efforts, (std::vector<std::string>{"max", "low"}));
  EXPECT_EQ(a.default_effort, "low");
  EXPECT_TRUE(a.reasoning_mandatory);
  const CatalogModel& b = rows->at(1);
  EXPECT_TRUE(b.supports_tools);
  EXPECT_FALSE(b.supports_reasoning);
  EXPECT_FALSE(b.reasoning_mandatory);
  EXPECT_TRUE(b.reasoning_efforts.empty());
  EXPECT_EQ(b.context_length, std::nullopt);
}

TEST(CatalogModelJson, WritersAgreeAndOpenRouterHasNoKind) {
  auto rows = models_catalog::parse_models_response(models_body(
      model_row("~deepseek/deepseek-v4-flash-latest", R"(,"pricing":{"prompt":"0","completion":0.000015})")));
  ASSERT_TRUE(rows.has_value());
  std::string text;
  rows->at(0).write_json(text);
  EXPECT_EQ(text,
            R"({"id":"~deepseek/deepseek-v4-flash-latest","name":"N","context_length":null,"pricing_prompt":0.0,)"
            R"("pricing_completion":0.000015,"supports_tools":false,"supports_reasoning":false,"reasoning_efforts":[],)"
            R"("default_effort":null,"reasoning_mandatory":false,"recommended_for":["oru","designer","implementer",)"
            R"("documenter","ui_designer","all_rounder","verifier","plan_verifier","design_verifier","explorer",)"
            R"("cheap_coder","audit_runner","workflow_reviewer","researcher","design_reviewer","plan_reviewer",)"
            R"("party_pooper","detective","bug_hunter","custom_agent","observer","consolidator"]})");
  nlohmann::json value;
  rows->at(0).to_json_value(value);
  EXPECT_FALSE(value.contains("kind"));
  EXPECT_EQ(value["pricing_completion"].get<double>(), 1.5e-5);
  EXPECT_EQ(value["recommended_for"].size(), 22u);

  CatalogModel plan = rows->at(0);
  plan.kind = EndpointKind::KimiPlan;
  plan.recommended_for.clear();
  std::string plan_text;
  plan.write_json(plan_text);
  EXPECT_TRUE(plan_text.ends_with(R"("recommended_for":[],"kind":"kimi_plan"})")) << plan_text;
}

TEST(OpenRouterEndpointsReply, RowsCapAndRefusals) {
  auto parsed = endpoints::parse_response(
      R"({"data":{"id":"x","endpoints":[)"
      R"({"tag":"novita/fp8","provider_name":"NovitaAI","context_length":163840,"supported_parameters":["tools"],)"
      R"("pricing":{"prompt":"0.0000003","completion":"0.0000012"},"max_completion_tokens":8192,"status":0},)"
      R"({"tag":"deepinfra","provider_name":"DeepInfra","context_length":0,"supported_parameters":["tools","reasoning"]}]}})");
  ASSERT_TRUE(parsed.has_value()) << parsed.error().message();
  ASSERT_EQ(parsed->size(), 2u);
  EXPECT_TRUE(parsed->at(0).supports_tools);
  EXPECT_FALSE(parsed->at(0).supports_reasoning);
  EXPECT_EQ(parsed->at(0).pricing_prompt, 3e-7);
  EXPECT_EQ(parsed->at(1).context_length, 0u);
  EXPECT_EQ(endpoints::write_entries(*parsed),
            R"([{"tag":"novita/fp8","provider_name":"NovitaAI","context_length":163840,"supports_tools":true,)"
            R"("supports_reasoning":false,"pricing_prompt":3e-7,"pricing_completion":1.2e-6,"max_completion_tokens":8192,)"
            R"("data_policy":null},{"tag":"deepinfra","provider_name":"DeepInfra","context_length":0,"supports_tools":true,)"
            R"("supports_reasoning":true,"pricing_prompt":null,"pricing_completion":null,"max_completion_tokens":null,)"
            R"("data_policy":null}])");
  EXPECT_EQ(endpoints::write_entries({}), "[]");

  auto rows = [](std::size_t n) {
    std::string s = R"({"data":{"endpoints":[)";
    for (std::size_t i = 0; i < n; ++i) {
      if (i) s += ',';
      s += R"({"tag":"t)" + std::to_string(i) + R"(","provider_name":"P","context_length":1,"supported_parameters":[]})";
    }
    return s + "]}}";
  };
  EXPECT_TRUE(endpoints::parse_response(rows(256)).has_value());
  auto over = endpoints::parse_response(rows(257));
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error(), EndpointsError::parse("catalog returned 257 endpoints, exceeding the 256 cap"));

  const std::pair<const char*, const char*> refused[] = {
      {R"({"data":{}})", "missing field `endpoints`"},
      {R"({"data":{"endpoints":[{"tag":"t","provider_name":"P","supported_parameters":[]}]}})", "missing field `context_length`"},
      {R"({"data":{"endpoints":[{"tag":"t","provider_name":"P","context_length":1}]}})", "missing field `supported_parameters`"},
      {R"({"data":{"endpoints":[{"tag":"t","provider_name":"P","context_length":1.5,"supported_parameters":[]}]}})",
       "invalid type: floating point `1.5`, expected u64"},
  };
  for (const auto& [body, text] : refused) {
    auto r = endpoints::parse_response(body);
    ASSERT_FALSE(r.has_value()) << body;
    EXPECT_NE(r.error().text.find(text), std::string::npos) << r.error().text;
  }
}

TEST(EndpointEntryJson, PolicyAndZeroPrice) {
  CatalogEndpoint e;
  e.tag = "t";
  e.provider_name = "P";
  e.pricing_prompt = 0.0;
  e.data_policy = DataPolicy{true, false};
  std::string text;
  e.write_json(text);
  EXPECT_EQ(text, R"({"tag":"t","provider_name":"P","context_length":0,"supports_tools":false,"supports_reasoning":false,)"
                  R"("pricing_prompt":0.0,"pricing_completion":null,"max_completion_tokens":null,)"
                  R"("data_policy":{"training":true,"retains_prompts":false}})");
  nlohmann::json value;
  endpoints::entries_value({e}, value);
  EXPECT_EQ(value.dump(), R"([{"context_length":0,"data_policy":{"retains_prompts":false,"training":true},)"
                          R"("max_completion_tokens":null,"pricing_completion":null,"pricing_prompt":0.0,)"
                          R"("provider_name":"P","supports_reasoning":false,"supports_tools":false,"tag":"t"}])");
}

TEST(ModelPageFragments, PolicyAndAliasTargetForms) {
  struct Case {
    const char* text;
    bool reads;
    bool training;
    bool retains;
  };
  const Case policies[] = {
      {R"({"training": false})", true, false, false},
      {R"({"training": true, "retainsPrompts": true, "other": {"x": [null]}})", true, true, true},
      {R"({"retainsPrompts": true})", false, false, false},
      {R"({"training": null})", false, false, false},
      {R"({"training": "false"})", false, false, false},
      {R"({"training": false, "retainsPrompts": null})", false, false, false},
      {R"({"training": false, "training": true})", false, false, false},
  };
  for (const auto& c : policies) {
    auto p = json::from_json<PagePolicy>(c.text);
    ASSERT_EQ(p.has_value(), c.reads) << c.text;
    if (!p) continue;
    EXPECT_EQ(p->training, c.training) << c.text;
    EXPECT_EQ(p->retains_prompts, c.retains) << c.text;
  }
  EXPECT_EQ(json::from_json<PagePolicy>(R"({"retainsPrompts": true})").error().message(),
            "missing field `training` at line 1 column 24");

  EXPECT_EQ(json::from_json<PageAliasTarget>(R"({"targetSlug":"","x":1})")->target_slug, "");
  EXPECT_FALSE(json::from_json<PageAliasTarget>("{}").has_value());
  EXPECT_FALSE(json::from_json<PageAliasTarget>(R"({"targetSlug":null})").has_value());
}

}  // namespace corvane::settings::openrouter_forms_test
