// Which stored reasoning each endpoint receives back, the warning about what it does not, and the mark a
// plan call puts on what it produced.
#include <array>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/log/log.h"
#include "router/reasoning_replay.h"
#include "settings/endpoint_kind.h"

namespace corvane::router::reasoning_replay_test {

using nlohmann::json;
using settings::EndpointKind;

constexpr std::array<EndpointKind, 5> kEndpoints = {EndpointKind::OpenRouter, EndpointKind::OpenAiPlan,
                                                    EndpointKind::XaiPlan, EndpointKind::KimiPlan,
                                                    EndpointKind::MinimaxPlan};
// Bit i: replayed to kEndpoints[i].
constexpr unsigned OR = 1, GPT = 2, XAI = 4, KIMI = 8, MM = 16, NONE = 0;

json item(std::string_view type, std::optional<json> mark) {
  json j = {{"type", type}, {"text", "t"}};
  if (mark) j["brisklode_minted_by"] = *mark;
  return j;
}

TEST(ReasoningReplay, MatrixOfEndpointClassAndMark) {
  struct Row {
    const char* name;
    json element;
    unsigned replayed_to;
  };
  const Row rows[] = {
      {"responses, no mark", item("reasoning", std::nullopt), NONE},
      {"responses, chatgpt's", item("reasoning", "openai_plan"), GPT},
      {"responses, xai's", item("reasoning", "xai_plan"), XAI},
      {"responses, mark not a string", item("reasoning", 1), NONE},
      {"kimi, no mark", item("reasoning_content", std::nullopt), NONE},
      {"kimi, own", item("reasoning_content", "kimi_plan"), KIMI},
      {"kimi, other plan's", item("reasoning_content", "openai_plan"), NONE},
      {"thinking, no mark", item("thinking", std::nullopt), NONE},
      {"thinking, own", item("thinking", "minimax_plan"), MM},
      {"redacted thinking, own", item("redacted_thinking", "minimax_plan"), MM},
      {"thinking, other plan's", item("thinking", "kimi_plan"), NONE},
      {"openrouter detail, no mark", item("reasoning.text", std::nullopt), OR},
      {"openrouter detail, a plan's mark is not consulted", item("reasoning.encrypted", "openai_plan"), OR},
      {"openrouter detail, bare prefix", item("reasoning.", std::nullopt), OR},
      {"other type, no mark", item("summary", std::nullopt), OR},
      {"other type, own-looking mark", item("reasoningx", "kimi_plan"), OR},
      {"type not a string", json{{"type", 7}, {"brisklode_minted_by", "openai_plan"}}, OR},
      {"no type", json::object(), OR},
      {"a string element", json("reasoning"), OR},
      {"a number element", json(5), OR},
  };
  for (const Row& row : rows) {
    for (std::size_t i = 0; i < kEndpoints.size(); ++i) {
      SCOPED_TRACE(std::string(row.name) + " to " + std::string(settings::json_name(kEndpoints[i])));
      EXPECT_EQ(dialect::may_replay_to(kEndpoints[i], row.element), (row.replayed_to & (1u << i)) != 0);
    }
  }
}

std::vector<ChatMessage> with_details(std::vector<std::optional<json>> details) {
  std::vector<ChatMessage> out;
  for (auto& d : details) {
    ChatMessage m;
    m.role = ChatRole::Assistant;
    m.reasoning_details = std::move(d);
    out.push_back(std::move(m));
  }
  return out;
}

TEST(ReasoningReplay, WithheldElementsAreCountedInOneWarningPerRequest) {
  const std::vector<ChatMessage> messages = with_details({
      json::array({item("thinking", "minimax_plan"), item("reasoning.text", std::nullopt), json("s")}),
      std::nullopt,
      json::object({{"type", "thinking"}}),  // not an array: neither counted nor replayed
      json::array({item("reasoning", "xai_plan")}),
  });
  struct Case {
    EndpointKind endpoint;
    std::size_t withheld;
  };
  const Case cases[] = {
      {EndpointKind::OpenRouter, 2}, {EndpointKind::MinimaxPlan, 3}, {EndpointKind::XaiPlan, 3},
      {EndpointKind::OpenAiPlan, 4}, {EndpointKind::KimiPlan, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(settings::json_name(c.endpoint));
    log::Capture capture;
    EXPECT_EQ(dialect::count_withheld(c.endpoint, messages), c.withheld);
    const auto records = capture.records();
    ASSERT_EQ(capture.count(dialect::kLogTarget, dialect::kWithholdingMessage), 1u);
    for (const log::Record& r : records) {
      if (r.message != dialect::kWithholdingMessage) continue;
      EXPECT_EQ(r.level, log::Level::warn);
      ASSERT_NE(r.field("endpoint"), nullptr);
      EXPECT_EQ(*r.field("endpoint"), settings::json_name(c.endpoint));
      ASSERT_NE(r.field("withheld"), nullptr);
      EXPECT_EQ(*r.field("withheld"), std::to_string(c.withheld));
    }
  }

  log::Capture quiet;
  EXPECT_EQ(dialect::count_withheld(EndpointKind::MinimaxPlan,
                                    with_details({json::array({item("thinking", "minimax_plan")}), json(nullptr)})),
            0u);
  EXPECT_EQ(quiet.count(dialect::kLogTarget, dialect::kWithholdingMessage), 0u);
}

TEST(ReasoningReplay, StampMarksObjectsOfPlanCallsOnly) {
  const json fresh = json::array({item("reasoning", std::nullopt), item("reasoning", "kimi_plan"), json("s"), json(3)});
  struct Case {
    EndpointKind endpoint;
    const char* mark;  // nullptr: left unmarked
  };
  const Case cases[] = {{EndpointKind::OpenRouter, nullptr},     {EndpointKind::OpenAiPlan, "openai_plan"},
                        {EndpointKind::XaiPlan, "xai_plan"},     {EndpointKind::KimiPlan, "kimi_plan"},
                        {EndpointKind::MinimaxPlan, "minimax_plan"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(settings::json_name(c.endpoint));
    json details = fresh;
    dialect::stamp_minted_by(c.endpoint, details);
    if (c.mark == nullptr) {
      EXPECT_EQ(details, fresh);
      continue;
    }
    EXPECT_EQ(details[0]["brisklode_minted_by"], c.mark);
    EXPECT_EQ(details[1]["brisklode_minted_by"], c.mark);  // an earlier mark is overwritten
    EXPECT_EQ(details[0].size(), 3u);
    EXPECT_EQ(details[2], "s");
    EXPECT_EQ(details[3], 3);
  }
  json not_array = item("reasoning", std::nullopt);
  const json before = not_array;
  dialect::stamp_minted_by(EndpointKind::OpenAiPlan, not_array);
  EXPECT_EQ(not_array, before);
}

TEST(ReasoningReplay, KimiTextJoinsTheFirstAdmittedDetailAndLaterAdmittedOnes) {
  const json details = json::array({
      json{{"type", "reasoning_content"}, {"text", "a"}, {"brisklode_minted_by", "kimi_plan"}},
      json{{"type", "reasoning_content"}, {"text", "X"}, {"brisklode_minted_by", "minimax_plan"}},
      json{{"type", "reasoning_content"}, {"text", 5}, {"brisklode_minted_by", "kimi_plan"}},
      json{{"type", "reasoning_content"}, {"text", "b"}, {"brisklode_minted_by", "kimi_plan"}},
  });
  const auto& arr = details.get_ref<const json::array_t&>();
  EXPECT_EQ(kimi_reasoning::replay_text(arr[0], std::span(arr).subspan(1)), "ab");
  const json textless = {{"type", "reasoning_content"}, {"brisklode_minted_by", "kimi_plan"}};
  EXPECT_EQ(kimi_reasoning::replay_text(textless, {}), "");
}

}  // namespace corvane::router::reasoning_replay_test
