// The provider plans' model-list readers: each provider's rules for keeping rows and filling windows,
// efforts and flags, and the failures of unreadable or oversized replies.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/log/log.h"
#include "net/secret_address.h"
#include "settings/plans/plan_catalog.h"

namespace corvane::settings::plan_catalogs_parse_test {

const CatalogModel* find_model(const PlanCatalog& c, std::string_view id) {
  for (const auto& m : c.models) {
    if (m.id == id) return &m;
  }
  return nullptr;
}

std::vector<std::string> ids_of(const PlanCatalog& c) {
  std::vector<std::string> out;
  for (const auto& m : c.models) out.push_back(m.id);
  return out;
}

// `n` rows made by `row(i)`, inside `{"<key>":[...]}`.
std::string rows_body(std::string_view key, std::size_t n, const std::function<std::string(std::size_t)>& row) {
  std::string body = "{\"" + std::string(key) + "\":[";
  for (std::size_t i = 0; i < n; ++i) {
    if (i) body += ",";
    body += row(i);
  }
  return body + "]}";
}

TEST(ChatGptCatalog, KeepsListedRowsOrderedByPriorityThenSlug) {
  const std::string body = R"({"models":[
    {"slug":"no-prio-b"},
    {"slug":"p10","priority":10,"visibility":"LIST","supports_parallel_tool_calls":true},
    {"slug":"hidden","priority":1,"visibility":"hide","supports_reasoning_summary_parameter":true},
    {"slug":"p5-z","priority":5,"visibility":"List"},
    {"slug":"no-prio-a"},
    {"slug":"p5-a","priority":5,"supports_reasoning_summary_parameter":true},
    {"slug":"neg","priority":-3,"visibility":"lisT "}
  ]})";
  auto c = chatgpt_catalog::build(body);
  ASSERT_TRUE(c.has_value()) << c.error().message();
  EXPECT_EQ(ids_of(*c), (std::vector<std::string>{"p5-a", "p5-z", "p10", "no-prio-a", "no-prio-b"}));
  EXPECT_FALSE(c->request_traits.contains("hidden"));
  EXPECT_FALSE(c->request_traits.contains("neg"));  // "lisT " is not "list"
  EXPECT_EQ(c->request_traits.at("p5-a"), (RequestTraits{true, false}));
  EXPECT_EQ(c->request_traits.at("p10"), (RequestTraits{false, true}));
  for (const auto& m : c->models) EXPECT_EQ(m.kind, EndpointKind::OpenAiPlan);
}

TEST(ChatGptCatalog, EffortsWindowsAndNames) {
  const std::string body = R"({"models":[
    {"slug":"a","display_name":"Model A","supported_reasoning_levels":[{"effort":"low"},{"effort":"ultra"},{},{"effort":null,"x":1}],
     "default_reasoning_level":"ultra","max_context_window":400000},
    {"slug":"b","supported_reasoning_levels":[{"effort":"ultra"}],"default_reasoning_level":"high",
     "context_window":272000,"max_context_window":400000},
    {"slug":"c"}
  ]})";
  auto c = chatgpt_catalog::build(body);
  ASSERT_TRUE(c.has_value()) << c.error().message();
  const CatalogModel& a = *find_model(*c, "a");
  EXPECT_EQ(a.name, "Model A");
  EXPECT_EQ(a.reasoning_efforts, std::vector<std::string>{"low"});
  EXPECT_TRUE(a.supports_reasoning);
  EXPECT_EQ(a.default_effort, std::nullopt);
  EXPECT_EQ(a.context_length, 400000u);
  const CatalogModel& b = *find_model(*c, "b");
  EXPECT_TRUE(b.reasoning_efforts.empty());
  EXPECT_FALSE(b.supports_reasoning);
  EXPECT_EQ(b.default_effort, "high");
  EXPECT_EQ(b.context_length, 272000u);
  const CatalogModel& cm = *find_model(*c, "c");
  EXPECT_EQ(cm.name, "c");
  EXPECT_EQ(cm.context_length, std::nullopt);
  EXPECT_FALSE(cm.reasoning_mandatory);
}

TEST(ChatGptCatalog, LaterRowOfTheSameSlugReplacesItsTraits) {
  auto c = chatgpt_catalog::build(
      R"({"models":[{"slug":"s","supports_parallel_tool_calls":true},{"slug":"s","supports_reasoning_summary_parameter":true}]})");
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->request_traits.at("s"), (RequestTraits{true, false}));
}

struct Refusal {
  const char* name;
  std::string body;
  std::string prefix;  // of the message
};

TEST(ChatGptCatalog, RefusedReplies) {
  const std::vector<Refusal> cases = {
      {"null models", R"({"models":null})", "Brisklode could not read OpenAI's model list: invalid type: null"},
      {"row without slug", R"({"models":[{"display_name":"x"}]})", "Brisklode could not read OpenAI's model list: missing field `slug`"},
      {"null levels", R"({"models":[{"slug":"a","supported_reasoning_levels":null}]})", "Brisklode could not read OpenAI's model list: "},
      {"fractional priority", R"({"models":[{"slug":"a","priority":2.5}]})", "Brisklode could not read OpenAI's model list: "},
      {"window as text", R"({"models":[{"slug":"a","context_window":"1"}]})", "Brisklode could not read OpenAI's model list: "},
      {"trailing value", R"({"models":[]} {})", "Brisklode could not read OpenAI's model list: "},
  };
  for (const auto& c : cases) {
    auto r = chatgpt_catalog::build(c.body);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().kind, PlanAuthError::Kind::Rejected) << c.name;
    EXPECT_EQ(r.error().status, 200) << c.name;
    EXPECT_EQ(r.error().code, std::nullopt) << c.name;
    EXPECT_TRUE(r.error().message().starts_with(c.prefix)) << c.name << ": " << r.error().message();
  }
  auto empty = chatgpt_catalog::build("{}");
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->models.empty());
}

TEST(XaiCatalog, ReasoningFromTheIdAndTextModalities) {
  const std::string models = R"({"models":[
    {"id":"grok-4-fast-non-reasoning","display_name":"Fast"},
    {"id":"grok-4-fast-reasoning","output_modalities":["text"]},
    {"id":"grok-4","output_modalities":["image","text"]},
    {"id":"grok-Reasoning-x"},
    {"id":"grok-imagine","output_modalities":["image"]},
    {"id":"grok-null-mods","output_modalities":null},
    {"id":"grok-empty-mods","output_modalities":[]}
  ]})";
  const std::string windows = R"({"data":[{"id":"grok-4","context_length":2000000},{"id":"grok-4","context_length":1000000},
                                           {"id":"grok-4-fast-reasoning","context_length":0},{"id":"other"}]})";
  auto c = plan_catalog::parse_xai(models, std::string_view(windows));
  ASSERT_TRUE(c.has_value()) << c.error().message();
  EXPECT_EQ(ids_of(*c), (std::vector<std::string>{"grok-4-fast-non-reasoning", "grok-4-fast-reasoning", "grok-4",
                                                   "grok-Reasoning-x", "grok-null-mods"}));
  const std::vector<std::string> three = {"low", "medium", "high"};
  struct Row {
    const char* id;
    bool reasoning;
    bool mandatory;
    bool efforts;
    std::uint64_t window;
  };
  for (const Row& r : std::vector<Row>{{"grok-4-fast-non-reasoning", false, false, false, 256000},
                                       {"grok-4-fast-reasoning", true, true, true, 256000},
                                       {"grok-4", true, false, true, 1000000},
                                       {"grok-Reasoning-x", true, false, true, 256000}}) {
    const CatalogModel& m = *find_model(*c, r.id);
    EXPECT_EQ(m.supports_reasoning, r.reasoning) << r.id;
    EXPECT_EQ(m.reasoning_mandatory, r.mandatory) << r.id;
    EXPECT_EQ(m.reasoning_efforts, r.efforts ? three : std::vector<std::string>{}) << r.id;
    EXPECT_EQ(m.context_length, r.window) << r.id;
    EXPECT_EQ(m.kind, EndpointKind::XaiPlan);
  }
  EXPECT_EQ(find_model(*c, "grok-4-fast-non-reasoning")->name, "Fast");
  EXPECT_EQ(find_model(*c, "grok-4")->name, "grok-4");
}

TEST(XaiCatalog, RowWithoutIdFailsTheWholeReply) {
  auto c = plan_catalog::parse_xai(R"({"models":[{"id":"a"},{"display_name":"no id"}]})", std::nullopt);
  ASSERT_FALSE(c.has_value());
  EXPECT_TRUE(c.error().message().starts_with("Brisklode could not read xAI's model list: missing field `id`"))
      << c.error().message();
}

TEST(XaiCatalog, UnreadableWindowsOnlyWarn) {
  log::Capture capture;
  auto c = plan_catalog::parse_xai(R"({"models":[{"id":"grok-4"}]})", std::string_view("<html>"));
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->models.at(0).context_length, 256000u);
  EXPECT_EQ(capture.count("corvane_settings::plan",
                          "xAI's /models body did not parse; context windows fall back to the smallest in the lineup"),
            1u);
}

TEST(KimiCatalog, WindowsAndReasoningFlags) {
  const std::string body = R"({"data":[
    {"id":"Kimi-K2-Instruct"},
    {"id":"moonshot-v1","context_length":0,"supports_reasoning":false},
    {"id":"moonshot-v2","context_length":65536},
    {"id":"Moonshot-THINKING-preview","supports_reasoning":false},
    {"display_name":"no id"},
    {"id":"","display_name":"empty id"}
  ]})";
  auto c = plan_catalog::parse_kimi(body);
  ASSERT_TRUE(c.has_value()) << c.error().message();
  EXPECT_EQ(ids_of(*c), (std::vector<std::string>{"Kimi-K2-Instruct", "moonshot-v1", "moonshot-v2",
                                                   "Moonshot-THINKING-preview"}));
  struct Row {
    const char* id;
    std::uint64_t window;
    bool reasoning;
    bool mandatory;
  };
  for (const Row& r : std::vector<Row>{{"Kimi-K2-Instruct", 131072, true, false},
                                       {"moonshot-v1", 131072, false, false},
                                       {"moonshot-v2", 65536, true, false},  // no flag: counts as true
                                       {"Moonshot-THINKING-preview", 131072, true, true}}) {
    const CatalogModel& m = *find_model(*c, r.id);
    EXPECT_EQ(m.context_length, r.window) << r.id;
    EXPECT_EQ(m.supports_reasoning, r.reasoning) << r.id;
    EXPECT_EQ(m.reasoning_mandatory, r.mandatory) << r.id;
    EXPECT_TRUE(m.reasoning_efforts.empty());
    EXPECT_TRUE(m.supports_tools);
    EXPECT_EQ(m.kind, EndpointKind::KimiPlan);
  }
}

TEST(MinimaxCatalog, WindowsFromOpenRouterElseTheFloors) {
  auto rows = plan_catalog::parse_minimax(
      R"({"data":[{"id":"MiniMax-M3-Pro"},{"id":"MiniMax-M2","display_name":"M2"},{"id":"MiniMax-M1"},{"id":"MiniMax-M2.5"}]})");
  ASSERT_TRUE(rows.has_value()) << rows.error().message();
  ModelList openrouter(4);
  openrouter[0].id = "minimax/minimax-m2";
  openrouter[0].context_length = 196608;
  openrouter[1].id = "minimax/MiniMax-M1";
  openrouter[1].context_length = 0;  // gives nothing
  openrouter[2].id = "other/minimax-m2.5";
  openrouter[2].context_length = 5;
  openrouter[3].id = "minimax/minimax-m2.5";  // no window: gives nothing
  auto c = plan_catalog::minimax_entries(*rows, openrouter);
  EXPECT_EQ(find_model(c, "MiniMax-M3-Pro")->context_length, 1000000u);
  EXPECT_EQ(find_model(c, "MiniMax-M2")->context_length, 196608u);
  EXPECT_EQ(find_model(c, "MiniMax-M2")->name, "M2");
  EXPECT_EQ(find_model(c, "MiniMax-M1")->context_length, 204800u);
  EXPECT_EQ(find_model(c, "MiniMax-M2.5")->context_length, 204800u);
  for (const auto& m : c.models) {
    EXPECT_TRUE(m.supports_reasoning);
    EXPECT_FALSE(m.reasoning_mandatory);
    EXPECT_EQ(m.kind, EndpointKind::MinimaxPlan);
  }

  auto without = plan_catalog::minimax_entries(*rows, {});
  EXPECT_EQ(find_model(without, "MiniMax-M2")->context_length, 204800u);
}

TEST(PlanCatalogReaders, MissingListsAndRefusals) {
  using Reader = std::function<std::expected<std::size_t, PlanAuthError>(std::string_view)>;
  struct Provider {
    const char* name;
    const char* key;
    Reader read;
  };
  const std::vector<Provider> providers = {
      {"xAI", "models",
       [](std::string_view b) -> std::expected<std::size_t, PlanAuthError> {
         auto r = plan_catalog::parse_xai(b, std::nullopt);
         if (!r) return std::unexpected(r.error());
         return r->models.size();
       }},
      {"Kimi", "data",
       [](std::string_view b) -> std::expected<std::size_t, PlanAuthError> {
         auto r = plan_catalog::parse_kimi(b);
         if (!r) return std::unexpected(r.error());
         return r->models.size();
       }},
      {"MiniMax", "data",
       [](std::string_view b) -> std::expected<std::size_t, PlanAuthError> {
         auto r = plan_catalog::parse_minimax(b);
         if (!r) return std::unexpected(r.error());
         return r->size();
       }},
  };
  for (const auto& p : providers) {
    const std::string prefix = "Brisklode could not read " + std::string(p.name) + "'s model list: ";
    for (std::string body : {std::string("{}"), "{\"" + std::string(p.key) + "\":null}"}) {
      auto r = p.read(body);
      ASSERT_FALSE(r.has_value()) << p.name << " " << body;
      EXPECT_EQ(r.error().message(), prefix + "no model array in the response");
      EXPECT_EQ(r.error().status, 200);
    }
    auto object = p.read("{\"" + std::string(p.key) + "\":{}}");
    ASSERT_FALSE(object.has_value()) << p.name;
    EXPECT_TRUE(object.error().message().starts_with(prefix)) << object.error().message();
    auto twice = p.read("{\"" + std::string(p.key) + "\":[],\"" + std::string(p.key) + "\":[]}");
    EXPECT_FALSE(twice.has_value()) << p.name;
    auto empty = p.read("{\"" + std::string(p.key) + "\":[]}");
    ASSERT_TRUE(empty.has_value()) << p.name;
    EXPECT_EQ(*empty, 0u);
  }
}

TEST(PlanCatalogReaders, FiveHundredTwelveRowsPassAndOneMoreFails) {
  // Rows the readers drop still count: the bound is on the reply, not on what is kept.
  auto chatgpt_row = [](std::size_t i) {
    return "{\"slug\":\"m" + std::to_string(i) + "\",\"visibility\":\"" + (i == 0 ? "list" : "hide") + "\"}";
  };
  auto xai_row = [](std::size_t i) {
    return "{\"id\":\"m" + std::to_string(i) + "\",\"output_modalities\":[\"" + (i == 0 ? "text" : "image") + "\"]}";
  };
  auto kimi_row = [](std::size_t i) { return i == 0 ? std::string("{\"id\":\"m\"}") : std::string("{}"); };
  auto minimax_row = [](std::size_t i) { return "{\"id\":\"m" + std::to_string(i) + "\"}"; };
  struct Case {
    const char* provider;
    const char* key;
    std::function<std::string(std::size_t)> row;
    std::function<std::optional<std::string>(std::string_view)> read;  // the error text, if any
  };
  auto error_of = [](const auto& r) -> std::optional<std::string> {
    if (r) return std::nullopt;
    return r.error().message();
  };
  const std::vector<Case> cases = {
      {"OpenAI", "models", chatgpt_row, [&](std::string_view b) { return error_of(chatgpt_catalog::build(b)); }},
      {"xAI", "models", xai_row, [&](std::string_view b) { return error_of(plan_catalog::parse_xai(b, std::nullopt)); }},
      {"Kimi", "data", kimi_row, [&](std::string_view b) { return error_of(plan_catalog::parse_kimi(b)); }},
      {"MiniMax", "data", minimax_row, [&](std::string_view b) { return error_of(plan_catalog::parse_minimax(b)); }},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.read(rows_body(c.key, 512, c.row)), std::nullopt) << c.provider;
    EXPECT_EQ(c.read(rows_body(c.key, 513, c.row)),
              std::string(c.provider) + "'s model list returned 513 models, past the 512 Brisklode accepts");
  }
}

TEST(PlanAddresses, OnlyHttpsTakesAToken) {
  EXPECT_TRUE(net::may_carry_secret("https://api.example.test/v1"));
  EXPECT_TRUE(net::may_carry_secret("HTTPS://api.example.test"));
  EXPECT_FALSE(net::may_carry_secret("http://api.example.test"));
  EXPECT_FALSE(net::may_carry_secret("https:/api.example.test"));
  EXPECT_FALSE(net::may_carry_secret(" https://api.example.test"));
  EXPECT_FALSE(net::may_carry_secret("https://"));
  EXPECT_EQ(minimax::default_api_base(), "https://api.minimax.io/anthropic/v1");
  EXPECT_TRUE(net::may_carry_secret(minimax::default_api_base()));
}

}  // namespace corvane::settings::plan_catalogs_parse_test
