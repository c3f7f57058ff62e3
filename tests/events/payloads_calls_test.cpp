// Model-call, cost and web search payloads: exact texts, the two keys left out, the positional forms that
// may stop short, and the refusals of counts, amounts, digests and ids.
#include <cctype>
#include <string>

#include <gtest/gtest.h>

#include "events/payload_check.h"

namespace corvane::events::payloads_calls_test {

using payload_check::counting_digest;
using payload_check::Golden;
using payload_check::kCountingHex;
using payload_check::ReadCase;

Uuid project() { return *Uuid::parse("0190a5c1-2b3c-7d4e-8f90-a1b2c3d4e5f6"); }
const std::string H = std::string(kCountingHex);

TEST(CallPayloads, GoldenTexts) {
  payload::LlmCallStarted started{"c1", "implementer", "m/x", "openrouter", counting_digest(), std::nullopt,
                                  EndpointKind::OpenRouter};
  payload::LlmCallStarted planned = started;
  planned.project_id = project();
  planned.kind = EndpointKind::XaiPlan;
  payload::LlmCallCompleted done{"c1", FinishReason::ToolCalls, 10, 20, 3, 4, 5, std::nullopt, std::nullopt};
  payload::LlmCallCompleted billed = done;
  billed.cost_usd_micros = 18446744073709551615u;
  billed.plan_credits_micros = 0;
  payload_check::run_golden({
      Golden{{started}, "llm.call.started",
             R"({"LlmCallStarted":{"call_id":"c1","role":"implementer","model":"m/x","upstream":"openrouter","request_canonical_hash":")" +
                 H + R"(","project_id":null}})"},
      Golden{{planned}, "llm.call.started",
             R"({"LlmCallStarted":{"call_id":"c1","role":"implementer","model":"m/x","upstream":"openrouter","request_canonical_hash":")" +
                 H + R"(","project_id":"0190a5c1-2b3c-7d4e-8f90-a1b2c3d4e5f6","kind":"xai_plan"}})"},
      Golden{{done}, "llm.call.completed",
             R"({"LlmCallCompleted":{"call_id":"c1","finish_reason":"ToolCalls","prompt_tokens":10,"completion_tokens":20,"reasoning_tokens":3,"cached_tokens":4,"cache_write_tokens":5,"cost_usd_micros":null}})"},
      Golden{{billed}, "llm.call.completed",
             R"({"LlmCallCompleted":{"call_id":"c1","finish_reason":"ToolCalls","prompt_tokens":10,"completion_tokens":20,"reasoning_tokens":3,"cached_tokens":4,"cache_write_tokens":5,"cost_usd_micros":18446744073709551615,"plan_credits_micros":0}})"},
      Golden{{payload::LlmCallCancelled{"c1", "actor-7"}}, "llm.call.cancelled",
             R"({"LlmCallCancelled":{"call_id":"c1","by_actor":"actor-7"}})"},
      Golden{{payload::LlmCallFailed{"c1", "rate limited", true}}, "llm.call.failed",
             R"({"LlmCallFailed":{"call_id":"c1","reason":"rate limited","retryable":true}})"},
      Golden{{payload::EmbeddingCallStarted{"e1", "p/embed", 3, counting_digest(), project()}}, "embedding.call.started",
             R"({"EmbeddingCallStarted":{"call_id":"e1","model":"p/embed","input_count":3,"request_canonical_hash":")" + H +
                 R"(","project_id":"0190a5c1-2b3c-7d4e-8f90-a1b2c3d4e5f6"}})"},
      Golden{{payload::EmbeddingCallCompleted{"e1", 7, 9, 12}}, "embedding.call.completed",
             R"({"EmbeddingCallCompleted":{"call_id":"e1","prompt_tokens":7,"total_tokens":9,"cost_usd_micros":12}})"},
      Golden{{payload::EmbeddingCallFailed{"e1", "", false}}, "embedding.call.failed",
             R"({"EmbeddingCallFailed":{"call_id":"e1","reason":"","retryable":false}})"},
      Golden{{payload::RerankCallStarted{"r1", "v/rerank", 4294967295u, 0, counting_digest(), std::nullopt}},
             "rerank.call.started",
             R"({"RerankCallStarted":{"call_id":"r1","model":"v/rerank","query_chars":4294967295,"document_count":0,"request_canonical_hash":")" +
                 H + R"(","project_id":null}})"},
      Golden{{payload::RerankCallCompleted{"r1", 40, std::nullopt}}, "rerank.call.completed",
             R"({"RerankCallCompleted":{"call_id":"r1","total_tokens":40,"cost_usd_micros":null}})"},
      Golden{{payload::RerankCallFailed{"r1", "timeout", true}}, "rerank.call.failed",
             R"({"RerankCallFailed":{"call_id":"r1","reason":"timeout","retryable":true}})"},
      Golden{{payload::CallCostResolved{"c1", 0}}, "call.cost.resolved",
             R"({"CallCostResolved":{"call_id":"c1","cost_usd_micros":0}})"},
      Golden{{payload::CostResolutionPending{"c1", "gen-42"}}, "call.cost.resolution.pending",
             R"({"CostResolutionPending":{"call_id":"c1","generation_id":"gen-42"}})"},
      Golden{{payload::CostResolutionAbandoned{"c1", "upstream omitted usage.cost and generation id"}},
             "call.cost.resolution.abandoned",
             R"({"CostResolutionAbandoned":{"call_id":"c1","reason":"upstream omitted usage.cost and generation id"}})"},
      Golden{{payload::WebSearchPerformed{"w1", {{"https://a.example/x?q=1", "A \"quoted\" title"}, {"u", ""}}}},
             "web.search.performed",
             R"({"WebSearchPerformed":{"call_id":"w1","citations":[{"url":"https://a.example/x?q=1","title":"A \"quoted\" title"},{"url":"u","title":""}]}})"},
      Golden{{payload::WebSearchPerformed{"w1", {}}}, "web.search.performed",
             R"({"WebSearchPerformed":{"call_id":"w1","citations":[]}})"},
  });
}

TEST(CallPayloads, EndpointKindLeftOutWhileOpenRouter) {
  const std::string head = R"({"LlmCallStarted":["c","r","m","u",")" + H + R"(",null)";
  payload::LlmCallStarted base{"c", "r", "m", "u", counting_digest(), std::nullopt, EndpointKind::OpenRouter};
  payload_check::expect_reads_as(head + "]}", {base});
  payload::LlmCallStarted kimi = base;
  kimi.kind = EndpointKind::KimiPlan;
  payload_check::expect_reads_as(head + R"(,"kimi_plan"]})", {kimi});
  payload_check::expect_reads_as(head + R"(,{"kimi_plan":null}]})", {kimi});
  payload_check::run_reads({
      {R"({"LlmCallStarted":{"call_id":"c","role":"r","model":"m","upstream":"u","request_canonical_hash":")" + H +
           R"(","kind":null}})",
       "expected value at line 1 column 171"},
      {R"({"LlmCallStarted":["c","r","m","u",")" + H + R"("]})", "invalid length 5, expected struct variant EventPayload::LlmCallStarted with 7 elements at line 1 column 102"},
      {head + R"(,"openrouter",1]})", "trailing characters at line 1 column 121"},
      {R"({"LlmCallStarted":{"call_id":"c","role":"r","model":"m","upstream":"u","request_canonical_hash":")" + H +
           R"(","kind":"OpenRouter"}})",
       "unknown variant `OpenRouter`, expected one of `openrouter`, `openai_plan`, `xai_plan`, `kimi_plan`, `minimax_plan` at line 1 column 182"},
  });
}

TEST(CallPayloads, CompletedMayStopBeforePlanCredits) {
  const std::string eight = R"({"LlmCallCompleted":["c","Stop",1,2,3,4,5,null)";
  payload::LlmCallCompleted plain{"c", FinishReason::Stop, 1, 2, 3, 4, 5, std::nullopt, std::nullopt};
  payload_check::expect_reads_as(eight + "]}", {plain});
  payload_check::expect_reads_as(eight + ",null]}", {plain});
  payload::LlmCallCompleted credited = plain;
  credited.plan_credits_micros = 9;
  payload_check::expect_reads_as(eight + ",9]}", {credited});
  const std::string keyed =
      R"({"LlmCallCompleted":{"call_id":"c","finish_reason":"Stop","prompt_tokens":1,"completion_tokens":2,"reasoning_tokens":3,"cached_tokens":4,"cache_write_tokens":5)";
  // No cost key at all reads as an unknown cost, as null does.
  payload_check::expect_reads_as(keyed + "}}", {plain});
  payload_check::expect_reads_as(keyed + R"(,"plan_credits_micros":null,"cost_usd_micros":null}})", {plain});
  payload_check::run_reads({
      {R"({"LlmCallCompleted":["c","Stop",1,2,3,4,5]})", "invalid length 7, expected struct variant EventPayload::LlmCallCompleted with 9 elements at line 1 column 42"},
      {eight + ",9,10]}", "trailing characters at line 1 column 50"},
      {keyed + R"(,"plan_credits_micros":null,"plan_credits_micros":3}})", "duplicate field `plan_credits_micros` at line 1 column 208"},
      {keyed + R"(,"finish_reason":"Stop"}})", "duplicate field `finish_reason` at line 1 column 175"},
      {R"({"LlmCallCompleted":5})", "invalid type: integer `5`, expected struct variant EventPayload::LlmCallCompleted at line 1 column 21"},
      {R"({"LlmCallCompleted":["c","stop",1,2,3,4,5,null]})", "unknown variant `stop`, expected one of `Stop`, `Length`, `ToolCalls`, `ContentFilter`, `Error` at line 1 column 31"},
      {R"({"LlmCallCompleted":["c",{"ContentFilter":1},1,2,3,4,5,null]})", "invalid type: integer `1`, expected unit at line 1 column 43"},
  });
  payload::LlmCallCompleted filtered = plain;
  filtered.finish_reason = FinishReason::ContentFilter;
  payload_check::expect_reads_as(R"({"LlmCallCompleted":["c",{"ContentFilter":null},1,2,3,4,5,null]})", {filtered});
}

TEST(CallPayloads, CountsAmountsAndFlagsAreRangeChecked) {
  auto embed = [](std::string_view tokens) {
    return R"({"EmbeddingCallCompleted":{"call_id":"e","prompt_tokens":)" + std::string(tokens) +
           R"(,"total_tokens":1,"cost_usd_micros":null}})";
  };
  payload_check::expect_reads_as(embed("4294967295"),
                                 {payload::EmbeddingCallCompleted{"e", 4294967295u, 1, std::nullopt}});
  payload_check::run_reads({
      {embed("4294967296"), "invalid value: integer `4294967296`, expected u32 at line 1 column 67"},
      {embed("-1"), "invalid value: integer `-1`, expected u32 at line 1 column 59"},
      {embed("10.0"), "invalid type: floating point `10.0`, expected u32 at line 1 column 61"},
      {embed("1e2"), "invalid type: floating point `100.0`, expected u32 at line 1 column 60"},
      {R"({"CallCostResolved":{"call_id":"c","cost_usd_micros":null}})", "invalid type: null, expected u64 at line 1 column 57"},
      {R"({"CallCostResolved":{"call_id":"c"}})", "missing field `cost_usd_micros` at line 1 column 35"},
      {R"({"CallCostResolved":{"call_id":"c","cost_usd_micros":-5}})", "invalid value: integer `-5`, expected u64 at line 1 column 55"},
      {R"({"CallCostResolved":{"call_id":"c","cost_usd_micros":18446744073709551616}})", "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 73"},
      {R"({"LlmCallFailed":{"call_id":"c","reason":"r","retryable":"true"}})", "invalid type: string \"true\", expected a boolean at line 1 column 63"},
      {R"({"LlmCallFailed":{"reason":"r"}})", "missing field `call_id` at line 1 column 31"},
      {R"({"LlmCallFailed":{"call_id":null,"reason":"r","retryable":true}})", "invalid type: null, expected a string at line 1 column 32"},
  });
}

TEST(CallPayloads, DigestsAndProjectIds) {
  auto started = [](std::string_view hash, std::string_view project) {
    return R"({"EmbeddingCallStarted":{"call_id":"e","model":"m","input_count":1,"request_canonical_hash":)" +
           std::string(hash) + R"(,"project_id":)" + std::string(project) + "}}";
  };
  std::string upper = "\"" + H + "\"";
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  payload::EmbeddingCallStarted expected{"e", "m", 1, counting_digest(), std::nullopt};
  payload_check::expect_reads_as(started(upper, "null"), {expected});
  auto again = EventPayload::from_json(started(upper, "null"))->to_json();
  EXPECT_NE(again->find(H), std::string::npos) << "written back in lower case";
  expected.project_id = project();
  payload_check::expect_reads_as(started("\"" + H + "\"", R"("{0190A5C1-2B3C-7D4E-8F90-A1B2C3D4E5F6}")"), {expected});
  payload_check::expect_reads_as(started("\"" + H + "\"", R"("0190a5c12b3c7d4e8f90a1b2c3d4e5f6")"), {expected});
  std::string g_at_10 = H;
  g_at_10[10] = 'g';
  payload_check::run_reads({
      {started("\"" + H.substr(1) + "\"", "null"), "Odd number of digits at line 1 column 157"},
      {started("\"" + H.substr(2) + "\"", "null"), "Invalid string length at line 1 column 156"},
      {started("\"" + H + "00\"", "null"), "Invalid string length at line 1 column 160"},
      {started("\"" + g_at_10 + "\"", "null"), "Invalid character 'g' at position 10 at line 1 column 158"},
      {started("7", "null"), "invalid type: integer `7`, expected a hex encoded string at line 1 column 93"},
      {started("\"" + H + "\"", R"("")"), "UUID parsing failed: invalid length: expected 32, 36, 38 or 45 characters, found 0 at line 1 column 174"},
      {started("\"" + H + "\"", "5"), "invalid type: integer `5`, expected a formatted UUID string at line 1 column 173"},
  });
}

TEST(CallPayloads, KeysInAnyOrderAndUnknownKeysSkipped) {
  payload_check::expect_reads_as(
      R"({"RerankCallCompleted":{"upstream":{"deep":[[[1]]]},"cost_usd_micros":3,"total_tokens":2,"call_id":"r"}})",
      {payload::RerankCallCompleted{"r", 2, 3}});
  payload_check::expect_reads_as(R"({"WebSearchPerformed":["w",[["u","t"],{"title":"t2","url":"u2","rank":1}]]})",
                                 {payload::WebSearchPerformed{"w", {{"u", "t"}, {"u2", "t2"}}}});
  payload_check::run_reads({
      {R"({"RerankCallCompleted":["r",2]})", "invalid length 2, expected struct variant EventPayload::RerankCallCompleted with 3 elements at line 1 column 30"},
      {R"({"RerankCallStarted":["r","m",1,1,")" + H + R"("]})", "invalid length 5, expected struct variant EventPayload::RerankCallStarted with 6 elements at line 1 column 101"},
      {R"({"WebSearchPerformed":{"call_id":"w","citations":[{"url":"u"}]}})", "missing field `title` at line 1 column 61"},
      {R"({"WebSearchPerformed":{"call_id":"w","citations":null}})", "invalid type: null, expected a sequence at line 1 column 53"},
  });
}

TEST(CallPayloads, FailedCallsDifferOnlyInTagAndKind) {
  EventPayload llm{payload::LlmCallFailed{"c", "net", true}};
  EventPayload embedding{payload::EmbeddingCallFailed{"c", "net", true}};
  EventPayload rerank{payload::RerankCallFailed{"c", "net", true}};
  const std::string body = R"({"call_id":"c","reason":"net","retryable":true})";
  EXPECT_EQ(*llm.to_json(), R"({"LlmCallFailed":)" + body + "}");
  EXPECT_EQ(*embedding.to_json(), R"({"EmbeddingCallFailed":)" + body + "}");
  EXPECT_EQ(*rerank.to_json(), R"({"RerankCallFailed":)" + body + "}");
  EXPECT_FALSE(llm == embedding);
  EXPECT_FALSE(embedding == rerank);
  EXPECT_TRUE(*EventPayload::from_json(*rerank.to_json()) == rerank);
}

}  // namespace corvane::events::payloads_calls_test
