// Canonical request texts and their BLAKE3 digests: byte-exact goldens (digests from an independent
// BLAKE3 tool), what changes the digest and what does not, and the refusal of text that is not UTF-8.
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/hash.h"
#include "base/json/writer.h"
#include "base/utf8.h"
#include "router/canonical_request.h"
#include "router/embed.h"
#include "router/rerank.h"
#include "router/print.h"
#include "settings/endpoint_kind.h"
#include "settings/document/model_binding.h"

namespace corvane::router::canonical_request_test {

using settings::EndpointKind;
using settings::ModelBinding;

ChatMessage text_message(ChatRole role, std::string text) {
  ChatMessage m;
  m.role = role;
  m.content.v = MessageContent::Text{std::move(text)};
  return m;
}

ChatRequest hi_request() {
  ChatRequest r;
  r.messages.push_back(text_message(ChatRole::User, "hi"));
  return r;
}

// Every part of the form at once: all four roles, blocks (one empty), a tool call with unsorted args and a
// float, a tool answer, a tool definition, effort and max_tokens set.
ChatRequest full_request() {
  ChatRequest r;
  r.max_tokens = 4096;
  r.reasoning = true;
  r.messages.push_back(text_message(ChatRole::System, "be brief"));
  ChatMessage blocks;
  blocks.role = ChatRole::User;
  blocks.content.v = MessageContent::Blocks{{{"a", true}, {"", false}, {"b", false}}};
  r.messages.push_back(blocks);
  ChatMessage call = text_message(ChatRole::Assistant, "");
  call.tool_calls.push_back(
      ToolCall{"call_1", "read", nlohmann::json{{"path", "/tmp/x"}, {"b", 1}, {"a", {true, 1e-7}}}});
  r.messages.push_back(call);
  ChatMessage answer = text_message(ChatRole::Tool, "ok");
  answer.tool_call_id = "call_1";
  r.messages.push_back(answer);
  r.tools.push_back(ToolDefinition{"read", "Read a file",
                                   nlohmann::json{{"type", "object"}, {"properties", {{"path", {{"type", "string"}}}}}}});
  return r;
}

const ModelBinding kOpenRouter{"openai/gpt-5", "openai", std::nullopt, EndpointKind::OpenRouter};
const ModelBinding kPlan{"gpt-5-codex", "chatgpt", "high", EndpointKind::OpenAiPlan};

std::string control_bytes() {
  std::string s;
  for (int c = 0; c < 0x20; ++c) s += static_cast<char>(c);
  return s + "\"\\/\x7f\xc3\xa9\xf0\x9f\x98\x80";
}

struct Golden {
  const char* name;
  ModelBinding binding;
  ChatRequest request;
  std::string text;
  std::string digest;  // b3sum of `text`
};

TEST(CanonicalRequest, GoldenTextsAndDigests) {
  ChatRequest escapes;
  escapes.messages.push_back(text_message(ChatRole::User, control_bytes()));
  const Golden goldens[] = {
      {"openrouter: model first, nulls kept", kOpenRouter, hi_request(),
       R"({"model":"openai/gpt-5","upstream":"openai","effort":null,"max_tokens":null,"reasoning":false,)"
       R"("messages":[{"role":1,"content":{"Text":"hi"},"tool_calls":[],"tool_call_id":null}],"tools":[]})",
       "3b4f7bdf7b99c059c24dacdd9299e6d42d4ef2fe720c664e8fc95e0fc8aad045"},
      {"plan: kind first, every member", kPlan, full_request(),
       R"({"kind":"openai_plan","model":"gpt-5-codex","upstream":"chatgpt","effort":"high","max_tokens":4096,)"
       R"("reasoning":true,"messages":[{"role":0,"content":{"Text":"be brief"},"tool_calls":[],"tool_call_id":null},)"
       R"({"role":1,"content":{"Blocks":["a","","b"]},"tool_calls":[],"tool_call_id":null},)"
       R"({"role":2,"content":{"Text":""},"tool_calls":[{"id":"call_1","name":"read","args":{"a":[true,1e-7],)"
       R"("b":1,"path":"/tmp/x"}}],"tool_call_id":null},{"role":3,"content":{"Text":"ok"},"tool_calls":[],)"
       R"("tool_call_id":"call_1"}],"tools":[{"name":"read","description":"Read a file","parameters":)"
       R"({"properties":{"path":{"type":"string"}},"type":"object"}}]})",
       "6da406a9eb957e1a386e78c3805227d4edd004d3920ad9f0cacae2bba859e7e2"},
      {"escapes: controls, quote, backslash; slash, DEL and non-ASCII as they are",
       ModelBinding{"m", "u", std::nullopt, EndpointKind::OpenRouter}, escapes,
       R"({"model":"m","upstream":"u","effort":null,"max_tokens":null,"reasoning":false,"messages":[{"role":1,)"
       R"("content":{"Text":"\u0000\u0001\u0002\u0003\u0004\u0005\u0006\u0007\b\t\n\u000b\f\r\u000e\u000f)"
       R"(\u0010\u0011\u0012\u0013\u0014\u0015\u0016\u0017\u0018\u0019\u001a\u001b\u001c\u001d\u001e\u001f)"
       R"(\"\\/)" "\x7f\xc3\xa9\xf0\x9f\x98\x80" R"("},"tool_calls":[],"tool_call_id":null}],"tools":[]})",
       "5a7e43e24761ff97554c4065ebfbc13285012d6de092195a09465f2835c604df"},
  };
  for (const Golden& g : goldens) {
    SCOPED_TRACE(g.name);
    auto text = chat::canonical_request_text(g.binding, g.request);
    ASSERT_TRUE(text) << text.error().message();
    EXPECT_EQ(*text, g.text);
    auto digest = chat::canonical_request_hash(g.binding, g.request);
    ASSERT_TRUE(digest);
    EXPECT_EQ(hash::to_hex(*digest), g.digest);
  }
}

TEST(CanonicalRequest, AuxiliaryGoldens) {
  const std::vector<std::string> inputs = {"abc"};
  EXPECT_EQ(embed::canonical_text(inputs).value(), R"({"model":"perplexity/pplx-embed-v1-0.6b","inputs":["abc"]})");
  EXPECT_EQ(hash::to_hex(embed::canonical_hash(inputs).value()),
            "bf6db8491aab61a2356622c19adc596cbf6f44ca56d64dabec1375bbb7feea03");

  const std::vector<std::string> documents = {"d"};
  EXPECT_EQ(rerank::canonical_text("q", documents, std::nullopt).value(),
            R"({"model":"voyageai/rerank-2.5-lite","query":"q","documents":["d"],"top_n":null})");
  EXPECT_EQ(hash::to_hex(rerank::canonical_hash("q", documents, std::nullopt).value()),
            "ec731065b3f08de0ba368fc4d090bd991ba05bc3f05d1dd32299fb84e5cffeb4");
  EXPECT_EQ(rerank::canonical_text("q", documents, 3).value(),
            R"({"model":"voyageai/rerank-2.5-lite","query":"q","documents":["d"],"top_n":3})");
}

hash::Digest32 digest_of(const ModelBinding& b, const ChatRequest& r) { return chat::canonical_request_hash(b, r).value(); }

TEST(CanonicalRequest, WhatChangesTheDigest) {
  const hash::Digest32 base = digest_of(kPlan, full_request());

  struct Change {
    const char* name;
    void (*apply)(ModelBinding&, ChatRequest&);
    bool changes;
  };
  const Change changes[] = {
      {"a block's cache flag", [](ModelBinding&, ChatRequest& r) {
         std::get<MessageContent::Blocks>(r.messages[1].content.v).blocks[0].cache = false;
       }, false},
      {"reasoning details", [](ModelBinding&, ChatRequest& r) {
         r.messages[2].reasoning_details = nlohmann::json::array({{{"type", "reasoning.text"}, {"text", "x"}}});
       }, false},
      {"args built in another order", [](ModelBinding&, ChatRequest& r) {
         r.messages[2].tool_calls[0].args = nlohmann::json::parse(R"({"b":1,"a":[true,1e-7],"path":"/tmp/x"})");
       }, false},
      {"a tool's description", [](ModelBinding&, ChatRequest& r) { r.tools[0].description = "Read a file."; }, true},
      {"the upstream", [](ModelBinding& b, ChatRequest&) { b.upstream = "chatgpt2"; }, true},
      {"the endpoint kind", [](ModelBinding& b, ChatRequest&) { b.kind = EndpointKind::XaiPlan; }, true},
      {"the effort", [](ModelBinding& b, ChatRequest&) { b.effort.reset(); }, true},
      {"a float in the args", [](ModelBinding&, ChatRequest& r) { r.messages[2].tool_calls[0].args["a"][1] = 1e-8; },
       true},
      {"an empty block dropped", [](ModelBinding&, ChatRequest& r) {
         std::get<MessageContent::Blocks>(r.messages[1].content.v).blocks.erase(
             std::get<MessageContent::Blocks>(r.messages[1].content.v).blocks.begin() + 1);
       }, true},
  };
  for (const Change& c : changes) {
    SCOPED_TRACE(c.name);
    ModelBinding b = kPlan;
    ChatRequest r = full_request();
    c.apply(b, r);
    EXPECT_EQ(digest_of(b, r) != base, c.changes);
  }

  // The embedding digest depends on the inputs' order.
  const std::vector<std::string> ab = {"a", "b"}, ba = {"b", "a"};
  EXPECT_EQ(embed::canonical_hash(ab).value(), embed::canonical_hash(ab).value());
  EXPECT_NE(embed::canonical_hash(ab).value(), embed::canonical_hash(ba).value());
}

// The hash streams long strings to the hasher in pieces; the digest must still be that of the whole text.
TEST(CanonicalRequest, LongTextsHashAsTheirWholeText) {
  ChatRequest r;
  std::string big;
  for (int i = 0; big.size() < 300'000; ++i) big += i % 97 == 0 ? "\"\xc3\xa9\n" : "abcdefghij";
  r.messages.push_back(text_message(ChatRole::User, big));
  r.messages.push_back(text_message(ChatRole::Assistant, std::string(70'000, 'x')));
  auto text = chat::canonical_request_text(kOpenRouter, r).value();
  EXPECT_EQ(chat::canonical_request_hash(kOpenRouter, r).value(), hash::blake3(text));
}

// The canonical writer escapes strings in blocks; the JSON kit's byte-at-a-time writer is the reference.
// Random texts dense in escapes and multi-byte characters, with some long plain runs, at every length
// around the block sizes.
TEST(CanonicalRequest, StringsMatchTheKitsWriter) {
  const std::string pieces[] = {"a", "0", " ", "\"", "\\", "\n", "\t", "\x01", "\x1f", "\x7f", "/",
                                "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80", std::string(1, '\0'), "abcdefghijklmnopq",
                                std::string(70, 'x'), std::string(130, 'y')};
  std::mt19937 rng(2024);
  for (int round = 0; round < 3000; ++round) {
    std::string s;
    const std::size_t target = round < 2000 ? rng() % 80 : rng() % 9000;
    while (s.size() < target) s += pieces[rng() % std::size(pieces)];
    ChatRequest r;
    r.messages.push_back(text_message(ChatRole::User, s));
    std::string expected_string;
    json::Writer(expected_string).string(s);
    const std::string expected =
        R"({"model":"m","upstream":"u","effort":null,"max_tokens":null,"reasoning":false,"messages":[{"role":1,)"
        R"("content":{"Text":)" + expected_string + R"(},"tool_calls":[],"tool_call_id":null}],"tools":[]})";
    const ModelBinding b{"m", "u", std::nullopt, EndpointKind::OpenRouter};
    ASSERT_EQ(chat::canonical_request_text(b, r).value(), expected) << "round " << round;
    ASSERT_EQ(chat::canonical_request_hash(b, r).value(), hash::blake3(expected)) << "round " << round;
  }
}

// Long strings are checked in blocks of up to 64 bytes: a fault anywhere in them, a character cut by a block
// edge included, still refuses the text.
TEST(CanonicalRequest, FaultAtAnyOffsetOfALongStringIsRefused) {
  const std::string_view faults[] = {"\xff", "\x80", "\xc3(", "\xed\xa0\x80", "\xe2\x82", "\xf0\x9f\x98"};
  const std::string filler = "line \"one\"\n\ttab \xc3\xa9t\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \\ end; ";
  const ModelBinding b{"m", "u", std::nullopt, EndpointKind::OpenRouter};
  for (std::size_t at = 0; at < 200; ++at) {
    for (std::string_view fault : faults) {
      std::string s;
      while (s.size() < at) s += filler;
      s.resize(at);
      // Cutting the filler may have cut a character: back up to a whole one.
      while (!s.empty() && !utf8::is_valid(s)) s.pop_back();
      const std::size_t cut = s.size();
      s += fault;
      while (s.size() < cut + 300) s += filler;
      ChatRequest r;
      r.messages.push_back(text_message(ChatRole::User, s));
      auto digest = chat::canonical_request_hash(b, r);
      ASSERT_FALSE(digest) << "fault " << testing::PrintToString(std::string(fault)) << " at " << cut;
      EXPECT_EQ(digest.error().message(), "configuration error: canonical request hash: string is not valid UTF-8");
    }
  }
}

TEST(CanonicalRequest, TextThatIsNotUtf8IsRefused) {
  const std::string bad[] = {"\xff", "a\xc3", "\xed\xa0\x80", "\xc0\xaf", std::string(40, 'a') + "\xf5\x80\x80\x80"};
  for (const std::string& s : bad) {
    SCOPED_TRACE(hash::to_hex(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
    ChatRequest in_text;
    in_text.messages.push_back(text_message(ChatRole::User, s));
    ChatRequest in_args = hi_request();
    in_args.messages[0].tool_calls.push_back(ToolCall{"c", "n", nlohmann::json{{"k", s}}});
    ModelBinding in_binding = kOpenRouter;
    in_binding.upstream = s;
    for (const auto& [b, r] : {std::pair{kOpenRouter, in_text}, std::pair{kOpenRouter, in_args},
                               std::pair{in_binding, hi_request()}}) {
      auto digest = chat::canonical_request_hash(b, r);
      ASSERT_FALSE(digest);
      EXPECT_EQ(digest.error().message(), "configuration error: canonical request hash: string is not valid UTF-8");
    }
    const std::vector<std::string> list = {"ok", s};
    EXPECT_EQ(embed::canonical_hash(list).error(),
              RouterError(RouterError::ConfigError{"embed canonical hash: string is not valid UTF-8"}));
    EXPECT_EQ(rerank::canonical_hash(s, std::vector<std::string>{"d"}, std::nullopt).error(),
              RouterError(RouterError::ConfigError{"rerank canonical hash: string is not valid UTF-8"}));
  }
}

}  // namespace corvane::router::canonical_request_test
