// The plan table behind the endpoint and provider kinds, and the names of both enumerations.
#include "settings/endpoint_kind.h"

#include <gtest/gtest.h>

#include "base/json/codec.h"

namespace corvane::settings::endpoint_kind_test {

TEST(PlanTable, EachPlansSpellingsStayTogether) {
  struct Want {
    PlanProviderId plan;
    std::string_view text, upstream, provider, endpoint;
  };
  const Want plans[] = {
      {PlanProviderId::ChatGpt, "ChatGPT", "chatgpt", "openai", "openai_plan"},
      {PlanProviderId::Xai, "xAI", "xai", "xai", "xai_plan"},
      {PlanProviderId::Kimi, "Kimi", "kimi", "kimi", "kimi_plan"},
      {PlanProviderId::MiniMax, "MiniMax", "minimax", "minimax", "minimax_plan"},
  };
  for (const Want& w : plans) {
    EXPECT_EQ(plan_text(w.plan), w.text);
    EXPECT_EQ(plan_upstream(w.plan), w.upstream);
    EXPECT_EQ(json_name(provider_kind_of(w.plan)), w.provider);
    EXPECT_EQ(json_name(endpoint_kind_of(w.plan)), w.endpoint);
    EXPECT_EQ(plan_of(endpoint_kind_of(w.plan)), w.plan);
    EXPECT_EQ(plan_of(provider_kind_of(w.plan)), w.plan);
  }
  EXPECT_EQ(plan_of(EndpointKind::OpenRouter), std::nullopt);
}

TEST(PlanTable, DebugNamesAreNeverReadAsJson) {
  for (std::size_t i = 0; i < 5; ++i) {
    const auto kind = static_cast<EndpointKind>(i);
    const std::string quoted = "\"" + std::string(debug_name(kind)) + "\"";
    EXPECT_FALSE(json::from_json<EndpointKind>(quoted)) << quoted;
  }
  EXPECT_EQ(debug_name(EndpointKind::OpenAiPlan), "OpenAiPlan");
  EXPECT_EQ(debug_name(PlanProviderKind::Minimax), "Minimax");
  // Neither vocabulary reads the other's names.
  EXPECT_FALSE(json::from_json<EndpointKind>(R"("openai")"));
  EXPECT_FALSE(json::from_json<PlanProviderKind>(R"("openai_plan")"));
}

}  // namespace corvane::settings::endpoint_kind_test
