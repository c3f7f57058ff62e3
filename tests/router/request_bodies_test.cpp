// The exact bodies each endpoint receives: byte-exact goldens per dialect for the forms that matter, and the
// builders' refusals with their texts.
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/uuid.h"
#include "router/anthropic_messages_body.h"
#include "router/chat_body.h"
#include "router/kimi_chat_body.h"
#include "router/print.h"
#include "router/responses_body.h"
#include "settings/document/model_binding.h"
#include "settings/endpoint_kind.h"
#include "settings/plans/plan_catalog.h"

namespace corvane::router::request_bodies_test {

using nlohmann::json;
using settings::EndpointKind;
using settings::ModelBinding;

ChatMessage text(ChatRole role, std::string t) {
  ChatMessage m;
  m.role = role;
  m.content.v = MessageContent::Text{std::move(t)};
  return m;
}

ChatMessage blocks(ChatRole role, std::vector<ContentBlock> b) {
  ChatMessage m;
  m.role = role;
  m.content.v = MessageContent::Blocks{std::move(b)};
  return m;
}

ChatMessage tool_result(std::string id, std::string t) {
  ChatMessage m = text(ChatRole::Tool, std::move(t));
  m.tool_call_id = std::move(id);
  return m;
}

// Args whose members were added b before a.
json b_then_a() {
  json args = json::object();
  args["b"] = 1;
  args["a"] = json::array({true});
  return args;
}

ChatRequest hi(bool reasoning = false) {
  ChatRequest r;
  r.messages.push_back(text(ChatRole::User, "hi"));
  r.reasoning = reasoning;
  return r;
}

ToolDefinition read_tool() { return ToolDefinition{"read", "Read", json{{"type", "object"}}}; }

ModelBinding openrouter(std::string model, std::optional<std::string> effort = std::nullopt) {
  return ModelBinding{std::move(model), "prov", std::move(effort), EndpointKind::OpenRouter};
}

std::string body_of(const ModelBinding& b, const ChatRequest& r, bool allow_fallbacks = false) {
  auto body = chat::openrouter_body(b, r, allow_fallbacks);
  EXPECT_TRUE(body) << body.error().message();
  return body ? *body : std::string();
}

constexpr std::string_view kHiTail = R"("messages":[{"content":"hi","role":"user"}],)";

TEST(OpenRouterBody, Goldens) {
  ChatRequest calls;
  calls.max_tokens = 300;
  calls.messages.push_back(text(ChatRole::User, ""));
  ChatMessage call = text(ChatRole::Assistant, "");
  call.tool_calls.push_back(ToolCall{"c1", "read", b_then_a()});
  call.tool_calls.push_back(ToolCall{"c2", "read", json{{"x", 0.1}, {"n", std::numeric_limits<double>::quiet_NaN()}, {"f", 2.0}}});
  calls.messages.push_back(call);
  calls.messages.push_back(tool_result("c1", "ok"));
  calls.tools.push_back(read_tool());

  ChatRequest cached;
  cached.messages.push_back(blocks(ChatRole::User, {{"a", true}, {"", false}}));

  ChatRequest details;
  ChatMessage only_thinking = text(ChatRole::Assistant, "x");
  only_thinking.reasoning_details = json::array({json{{"type", "thinking"}, {"thinking", "t"}}});
  ChatMessage stored_null = text(ChatRole::Assistant, "y");
  stored_null.reasoning_details = json(nullptr);
  ChatMessage mixed = text(ChatRole::Assistant, "z");
  mixed.reasoning_details = json::array({json{{"type", "reasoning"}, {"id", "r"}},
                                         json{{"type", "reasoning.text"}, {"text", "kept"}}, json("s")});
  details.messages = {only_thinking, stored_null, mixed};

  struct Golden {
    const char* name;
    ModelBinding binding;
    ChatRequest request;
    bool allow_fallbacks;
    std::string body;
  };
  const Golden goldens[] = {
      {"tool calls: null content beside calls, \"\" without, args sorted, max_tokens and tools", openrouter("openai/gpt-5"),
       calls, true,
       R"({"max_tokens":300,"messages":[{"content":"","role":"user"},{"content":null,"role":"assistant","tool_calls":[)"
       R"({"function":{"arguments":"{\"a\":[true],\"b\":1}","name":"read"},"id":"c1","type":"function"},)"
       R"({"function":{"arguments":"{\"f\":2.0,\"n\":null,\"x\":0.1}","name":"read"},"id":"c2","type":"function"}]},)"
       R"({"content":"ok","role":"tool","tool_call_id":"c1"}],"model":"openai/gpt-5","provider":{"allow_fallbacks":true,)"
       R"("order":["prov"]},"reasoning":{"enabled":false,"exclude":false},"stream":true,"tool_choice":"auto",)"
       R"("tools":[{"function":{"description":"Read","name":"read","parameters":{"type":"object"}},"type":"function"}]})"},
      {"reasoning off: the effort goes nowhere", openrouter("openai/gpt-5", "high"), hi(false), false,
       std::string("{") + std::string(kHiTail) +
           R"("model":"openai/gpt-5","provider":{"allow_fallbacks":false,"order":["prov"]},)"
           R"("reasoning":{"enabled":false,"exclude":false},"stream":true})"},
      {"reasoning on, not Anthropic, xhigh", openrouter("openai/gpt-5.6-sol-pro", "xhigh"), hi(true), false,
       std::string("{") + std::string(kHiTail) +
           R"("model":"openai/gpt-5.6-sol-pro","provider":{"allow_fallbacks":false,"order":["prov"]},)"
           R"("reasoning":{"effort":"xhigh","enabled":true,"exclude":false},"stream":true})"},
      {"reasoning on, Anthropic without effort: verbosity max", openrouter("~anthropic/claude-opus-latest"), hi(true),
       false,
       std::string(R"({"cache_control":{"type":"ephemeral"},)") + std::string(kHiTail) +
           R"("model":"~anthropic/claude-opus-latest","provider":{"allow_fallbacks":false,"order":["prov"]},)"
           R"("reasoning":{"enabled":true,"exclude":false},"stream":true,"verbosity":"max"})"},
      {"reasoning on, Anthropic with effort: the effort is the verbosity",
       openrouter("~anthropic/claude-opus-latest", "high"), hi(true), false,
       std::string(R"({"cache_control":{"type":"ephemeral"},)") + std::string(kHiTail) +
           R"("model":"~anthropic/claude-opus-latest","provider":{"allow_fallbacks":false,"order":["prov"]},)"
           R"("reasoning":{"enabled":true,"exclude":false},"stream":true,"verbosity":"high"})"},
      {"Anthropic with a marked block: the mark on the block, none at the top", openrouter("anthropic/claude-x"),
       cached, false,
       R"({"messages":[{"content":[{"cache_control":{"type":"ephemeral"},"text":"a","type":"text"},{"text":"",)"
       R"("type":"text"}],"role":"user"}],"model":"anthropic/claude-x","provider":{"allow_fallbacks":false,)"
       R"("order":["prov"]},"reasoning":{"enabled":false,"exclude":false},"stream":true})"},
      {"not Anthropic with a marked block: no mark anywhere", openrouter("openai/gpt-5"), cached, false,
       R"({"messages":[{"content":[{"text":"a","type":"text"},{"text":"","type":"text"}],"role":"user"}],)"
       R"("model":"openai/gpt-5","provider":{"allow_fallbacks":false,"order":["prov"]},)"
       R"("reasoning":{"enabled":false,"exclude":false},"stream":true})"},
      {"stored details: plan forms dropped, null kept as null", openrouter("openai/gpt-5"), details, false,
       R"({"messages":[{"content":"x","role":"assistant"},{"content":"y","reasoning_details":null,"role":"assistant"},)"
       R"({"content":"z","reasoning_details":[{"text":"kept","type":"reasoning.text"},"s"],"role":"assistant"}],)"
       R"("model":"openai/gpt-5","provider":{"allow_fallbacks":false,"order":["prov"]},)"
       R"("reasoning":{"enabled":false,"exclude":false},"stream":true})"},
  };
  for (const Golden& g : goldens) {
    SCOPED_TRACE(g.name);
    EXPECT_EQ(body_of(g.binding, g.request, g.allow_fallbacks), g.body);
  }
}

TEST(OpenRouterBody, AnthropicModelsGetTheTopLevelCacheMark) {
  const struct {
    const char* model;
    bool anthropic;
  } cases[] = {{"~Anthropic/claude-x", true}, {"anthropic", true}, {"openrouter/anthropic-x", false}, {"", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model);
    const std::string body = body_of(openrouter(c.model), hi());
    EXPECT_EQ(body.starts_with(R"({"cache_control":{"type":"ephemeral"},"messages")"), c.anthropic);
    EXPECT_EQ(body.find("cache_control") != std::string::npos, c.anthropic);
  }
}

TEST(RequestBodies, RefusalsWithTheirTexts) {
  ChatRequest empty;
  auto refused = chat::ensure_messages(empty);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), RouterError(RouterError::ConfigError{"chat request requires at least one message"}));
  EXPECT_TRUE(chat::ensure_messages(hi()));

  ChatRequest no_id = hi();
  no_id.messages.push_back(text(ChatRole::Tool, "ok"));
  ChatRequest bad_args = hi();
  ChatMessage call = text(ChatRole::Assistant, "");
  call.tool_calls.push_back(ToolCall{"c1", "read", json{{"path", "\xff"}}});
  bad_args.messages.push_back(call);

  const ModelBinding gpt{"gpt-5", "chatgpt", std::nullopt, EndpointKind::OpenAiPlan};
  const ModelBinding xai{"grok-4", "xai", std::nullopt, EndpointKind::XaiPlan};
  const settings::RequestTraits traits{};
  struct Case {
    const char* name;
    std::expected<std::string, RouterError> got;
    std::string text;
  };
  const Case cases[] = {
      {"kimi, tool without id", kimi_chat::build_request("k", no_id),
       "a tool result must name the call it answers before it can be replayed to the Kimi endpoint"},
      {"chatgpt, tool without id", responses::build_request(EndpointKind::OpenAiPlan, gpt, no_id, traits),
       "a tool result must name the call it answers before it can be replayed to the ChatGPT-plan endpoint"},
      {"xai, tool without id", responses::build_request(EndpointKind::XaiPlan, xai, no_id, traits),
       "a tool result must name the call it answers before it can be replayed to the ChatGPT-plan endpoint"},
      {"messages, tool without id", anthropic_messages::build_request("m", no_id),
       "a tool result must name the call it answers before it can be replayed to an Anthropic-wire endpoint"},
      {"openrouter, args not UTF-8", chat::openrouter_body(openrouter("openai/gpt-5"), bad_args, false),
       "openrouter request serialize: string is not valid UTF-8"},
      {"kimi, args not UTF-8", kimi_chat::build_request("k", bad_args),
       "tool call `read` arguments could not be re-serialized: string is not valid UTF-8"},
      {"responses, args not UTF-8", responses::build_request(EndpointKind::OpenAiPlan, gpt, bad_args, traits),
       "tool call `read` arguments could not be re-serialized: string is not valid UTF-8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.got);
    EXPECT_EQ(c.got.error(), RouterError(RouterError::ConfigError{c.text}));
  }
  // The OpenRouter body names a tool result's call only when it has one.
  EXPECT_TRUE(chat::openrouter_body(openrouter("openai/gpt-5"), no_id, false));
}

json minted(std::string type, std::string mark, json extra = json::object()) {
  extra["type"] = std::move(type);
  extra["brisklode_minted_by"] = std::move(mark);
  return extra;
}

TEST(KimiBody, Golden) {
  ChatRequest r;
  r.reasoning = true;
  r.max_tokens = 100;  // never sent
  r.session_key = "session-1";
  r.messages.push_back(text(ChatRole::System, "sys"));
  r.messages.push_back(text(ChatRole::User, ""));
  ChatMessage call = text(ChatRole::Assistant, "  ");
  call.tool_calls.push_back(ToolCall{"c1", "read", json("str")});
  call.tool_calls.push_back(ToolCall{"c2", "read", b_then_a()});
  call.reasoning_details = json::array({minted("reasoning_content", "minimax_plan", {{"text", "before"}}),
                                        minted("reasoning_content", "kimi_plan", {{"text", "a"}}),
                                        minted("reasoning_content", "minimax_plan", {{"text", "X"}}),
                                        minted("reasoning_content", "kimi_plan", {{"text", "c"}})});
  r.messages.push_back(call);
  r.messages.push_back(tool_result("c1", "ok"));
  ChatMessage spaces = text(ChatRole::Assistant, "  ");
  spaces.reasoning_details = json::array({minted("reasoning_content", "kimi_plan")});
  r.messages.push_back(spaces);
  r.messages.push_back(blocks(ChatRole::User, {{"x", true}, {"", false}}));
  r.tools.push_back(read_tool());

  auto body = kimi_chat::build_request("kimi-k2", r);
  ASSERT_TRUE(body) << body.error().message();
  EXPECT_EQ(*body,
            R"({"messages":[{"content":"sys","role":"system"},{"content":"","role":"user"},)"
            R"({"reasoning_content":"ac","role":"assistant","tool_calls":[)"
            R"({"function":{"arguments":"\"str\"","name":"read"},"id":"c1","type":"function"},)"
            R"({"function":{"arguments":"{\"a\":[true],\"b\":1}","name":"read"},"id":"c2","type":"function"}]},)"
            R"({"content":"ok","role":"tool","tool_call_id":"c1"},{"content":"  ","reasoning_content":"",)"
            R"("role":"assistant"},{"content":[{"text":"x","type":"text"}],"role":"user"}],"model":"kimi-k2",)"
            R"("prompt_cache_key":"d4f2839f-5879-59fd-8c15-84c3e6db0525","stream":true,)"
            R"("stream_options":{"include_usage":true},"thinking":{"type":"enabled"},"tools":[{"function":)"
            R"({"description":"Read","name":"read","parameters":{"type":"object"}},"type":"function"}]})");

  ChatRequest other = hi();
  other.session_key = "session-2";
  auto off = kimi_chat::build_request("kimi-k2", other);
  ASSERT_TRUE(off);
  EXPECT_EQ(*off, R"({"messages":[{"content":"hi","role":"user"}],"model":"kimi-k2",)"
                  R"("prompt_cache_key":")" + uuid_v5(uuid_namespace::kOid, "session-2").to_string() +
                      R"(","stream":true,"stream_options":{"include_usage":true},"thinking":{"type":"disabled"}})");
}

ChatRequest responses_request() {
  ChatRequest r;
  r.reasoning = true;
  r.session_key = "session-1";
  r.messages.push_back(text(ChatRole::System, "A"));
  r.messages.push_back(text(ChatRole::System, ""));
  r.messages.push_back(blocks(ChatRole::System, {{"B", false}, {"", false}, {"b", true}}));
  r.messages.push_back(text(ChatRole::User, "hi"));
  r.messages.push_back(text(ChatRole::System, "late"));
  r.messages.push_back(text(ChatRole::System, ""));
  ChatMessage call = text(ChatRole::Assistant, "");
  call.reasoning_details = json::array({minted("reasoning", "openai_plan", {{"id", "rs_1"}, {"encrypted_content", "E"}}),
                                        minted("reasoning", "xai_plan", {{"id", "rs_2"}, {"encrypted_content", "F"}}),
                                        json{{"type", "reasoning"}, {"id", "rs_3"}}});
  call.tool_calls.push_back(ToolCall{"c1", "read", json::object()});
  call.tool_calls.push_back(ToolCall{"c2", "read", b_then_a()});
  r.messages.push_back(call);
  r.messages.push_back(tool_result("c1", ""));
  r.messages.push_back(text(ChatRole::Assistant, "done"));
  r.tools.push_back(read_tool());
  return r;
}

TEST(ResponsesBody, Goldens) {
  const std::string input_head =
      R"({"include":["reasoning.encrypted_content"],"input":[{"content":[{"text":"hi","type":"input_text"}],)"
      R"("role":"user","type":"message"},{"content":[{"text":"late","type":"input_text"}],"role":"developer",)"
      R"("type":"message"},)";
  const std::string input_tail =
      R"({"arguments":"{}","call_id":"c1","name":"read","type":"function_call"},)"
      R"({"arguments":"{\"a\":[true],\"b\":1}","call_id":"c2","name":"read","type":"function_call"},)"
      R"({"call_id":"c1","output":"","type":"function_call_output"},{"content":[{"text":"done",)"
      R"("type":"output_text"}],"role":"assistant","type":"message"}],"instructions":"A\n\nB\nb",)";
  const std::string tools =
      R"("tool_choice":"auto","tools":[{"description":"Read","name":"read","parameters":{"type":"object"},)"
      R"("strict":false,"type":"function"}]})";

  auto chatgpt = responses::build_request(EndpointKind::OpenAiPlan,
                                          ModelBinding{"gpt-5-codex", "chatgpt", "high", EndpointKind::OpenAiPlan},
                                          responses_request(), settings::RequestTraits{true, true});
  ASSERT_TRUE(chatgpt) << chatgpt.error().message();
  EXPECT_EQ(*chatgpt, input_head + R"({"encrypted_content":"E","type":"reasoning"},)" + input_tail +
                          R"("model":"gpt-5-codex","parallel_tool_calls":true,)"
                          R"("reasoning":{"effort":"high","summary":"detailed"},"store":false,"stream":true,)" +
                          tools);

  auto xai = responses::build_request(EndpointKind::XaiPlan,
                                      ModelBinding{"grok-4", "xai", "high", EndpointKind::XaiPlan},
                                      responses_request(), settings::RequestTraits{true, true});
  ASSERT_TRUE(xai) << xai.error().message();
  EXPECT_EQ(*xai, input_head + R"({"encrypted_content":"F","type":"reasoning"},)" + input_tail +
                      R"("model":"grok-4","prompt_cache_key":"d4f2839f-5879-59fd-8c15-84c3e6db0525",)"
                      R"("reasoning":{"effort":"high"},"store":false,"stream":true,)" + tools);
}

TEST(ResponsesBody, ReasoningMemberByPlanSwitchEffortAndSummary) {
  struct Case {
    const char* name;
    EndpointKind endpoint;
    bool reasoning;
    std::optional<std::string> effort;
    bool summary;
    std::string middle;  // between "model" and "store"
  };
  const Case cases[] = {
      {"chatgpt off, even with effort", EndpointKind::OpenAiPlan, false, "high", true,
       R"("parallel_tool_calls":false,"reasoning":{"effort":"none"},)"},
      {"chatgpt on, nothing to say", EndpointKind::OpenAiPlan, true, std::nullopt, false,
       R"("parallel_tool_calls":false,)"},
      {"chatgpt on, summary only", EndpointKind::OpenAiPlan, true, std::nullopt, true,
       R"("parallel_tool_calls":false,"reasoning":{"summary":"detailed"},)"},
      {"xai off", EndpointKind::XaiPlan, false, "high", true,
       R"("prompt_cache_key":"0a68eb57-c88a-5f34-9e9d-27f85e68af4f",)"},
      {"xai on, no effort; summary is ChatGPT's", EndpointKind::XaiPlan, true, std::nullopt, true,
       R"("prompt_cache_key":"0a68eb57-c88a-5f34-9e9d-27f85e68af4f",)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto body = responses::build_request(c.endpoint, ModelBinding{"m", "u", c.effort, c.endpoint}, hi(c.reasoning),
                                         settings::RequestTraits{c.summary, false});
    ASSERT_TRUE(body);
    EXPECT_EQ(*body, R"({"include":["reasoning.encrypted_content"],"input":[{"content":[{"text":"hi",)"
                     R"("type":"input_text"}],"role":"user","type":"message"}],"model":"m",)" +
                         c.middle + R"("store":false,"stream":true})");
  }
  ChatRequest system_only;
  system_only.messages.push_back(text(ChatRole::System, "s"));
  auto body = responses::build_request(EndpointKind::XaiPlan, ModelBinding{"m", "u", std::nullopt, EndpointKind::XaiPlan},
                                       system_only, settings::RequestTraits{});
  ASSERT_TRUE(body);
  EXPECT_EQ(*body, R"({"include":["reasoning.encrypted_content"],"input":[],"instructions":"s","model":"m",)"
                   R"("prompt_cache_key":"0a68eb57-c88a-5f34-9e9d-27f85e68af4f","store":false,"stream":true})");
}

TEST(AnthropicMessagesBody, Golden) {
  ChatRequest r;
  r.reasoning = true;
  r.max_tokens = 5;  // never sent
  r.messages.push_back(text(ChatRole::System, "A"));
  r.messages.push_back(text(ChatRole::System, ""));
  r.messages.push_back(text(ChatRole::System, "B"));
  r.messages.push_back(text(ChatRole::User, "u1"));
  r.messages.push_back(text(ChatRole::System, "C"));
  ChatMessage answer = blocks(ChatRole::Assistant, {{"ans", true}, {"", true}});
  answer.reasoning_details =
      json::array({minted("thinking", "minimax_plan", {{"thinking", "t"}, {"signature", "s"}}),
                   minted("thinking", "kimi_plan", {{"thinking", "x"}}),
                   minted("redacted_thinking", "minimax_plan", {{"data", "D"}})});
  answer.tool_calls.push_back(ToolCall{"c1", "read", b_then_a()});
  r.messages.push_back(answer);
  r.messages.push_back(tool_result("c1", "r1"));
  r.messages.push_back(tool_result("c2", ""));
  r.messages.push_back(text(ChatRole::User, "u2"));
  r.messages.push_back(text(ChatRole::Assistant, ""));  // an empty turn leaves no trace
  r.messages.push_back(text(ChatRole::User, ""));
  r.messages.push_back(text(ChatRole::User, "u3"));
  r.tools.push_back(read_tool());

  auto body = anthropic_messages::build_request("MiniMax-M2", r);
  ASSERT_TRUE(body) << body.error().message();
  EXPECT_EQ(*body,
            R"({"messages":[{"content":[{"text":"u1","type":"text"},{"text":"C","type":"text"}],"role":"user"},)"
            R"({"content":[{"signature":"s","thinking":"t","type":"thinking"},{"data":"D","type":"redacted_thinking"},)"
            R"({"cache_control":{"type":"ephemeral"},"text":"ans","type":"text"},)"
            R"({"id":"c1","input":{"a":[true],"b":1},"name":"read","type":"tool_use"}],"role":"assistant"},)"
            R"({"content":[{"content":"r1","tool_use_id":"c1","type":"tool_result"},)"
            R"({"content":"","tool_use_id":"c2","type":"tool_result"},{"text":"u2","type":"text"},)"
            R"({"text":"u3","type":"text"}],"role":"user"}],"model":"MiniMax-M2","stream":true,"system":"A\n\nB",)"
            R"("thinking":{"type":"adaptive"},"tool_choice":{"type":"auto"},"tools":[{"description":"Read",)"
            R"("input_schema":{"type":"object"},"name":"read"}]})");

  auto plain = anthropic_messages::build_request("m", hi(false));
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, R"({"messages":[{"content":[{"text":"hi","type":"text"}],"role":"user"}],"model":"m",)"
                    R"("stream":true,"thinking":{"type":"disabled"}})");
}

}  // namespace corvane::router::request_bodies_test
