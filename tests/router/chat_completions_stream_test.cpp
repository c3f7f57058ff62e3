#include "router/chat_completions_stream.h"

#include <gtest/gtest.h>

#include "base/log/log.h"
#include "print.h"
#include "stream_script.h"

namespace corvane_chat_completions_stream_test {

using corvane::async::CancellationToken;
using corvane::net::SseSource;
using corvane::router::ChatCompletionsStream;
using corvane::router::kSseBufferCap;
using corvane::router::StreamEvent;
using corvane_stream_script::render_calls;
using corvane_stream_script::run;
using Flavour = ChatCompletionsStream::Flavour;
using Lines = std::vector<std::string>;

ChatCompletionsStream make(Flavour f, CancellationToken token = {}) {
  return ChatCompletionsStream(f, SseSource(kSseBufferCap), std::move(token));
}

struct Script {
  const char* name;
  Lines frames;
  Lines events;
  std::string calls = "";   // take_tool_calls, rendered
  std::string details = "-";  // take_reasoning_details' array, or "-"
  int finish = 5;
  bool terminator = true;
};

std::string details_of(ChatCompletionsStream& s) {
  auto d = s.take_reasoning_details();
  if (!d) return "-";
  return std::get<StreamEvent::ReasoningDetails>(d->v).items.dump();
}

void check(Flavour flavour, const std::vector<Script>& scripts) {
  for (const auto& sc : scripts) {
    SCOPED_TRACE(sc.name);
    auto s = make(flavour);
    EXPECT_EQ(run(s, sc.frames), sc.events);
    EXPECT_EQ(s.saw_terminator(), sc.terminator);
    EXPECT_EQ(s.finish_code(), sc.finish);
    EXPECT_EQ(render_calls(s.take_tool_calls()), sc.calls);
    EXPECT_EQ(details_of(s), sc.details);
    EXPECT_EQ(details_of(s), "-") << "handed over once";
  }
}

TEST(ChatCompletionsStream, OpenRouterScripts) {
  check(Flavour::OpenRouter, {
      {"[DONE] without finish reason or usage",
       {R"({"choices":[{"delta":{"content":"hi"}}]})", "[DONE]"},
       {"text:hi", "finished:4", "end"}},
      {"finish reason and usage come out after [DONE], in that order",
       {R"({"choices":[{"delta":{"content":"a"},"finish_reason":"stop"}]})",
        R"({"choices":[],"usage":{"prompt_tokens":3,"completion_tokens":4,"cost":0.000001}})", "[DONE]"},
       {"text:a", "finished:0", "usage:3/4/0/0/0 cost=1", "end"}, "", "-", 0},
      {"top-level usage wins over the choice's",
       {R"({"usage":{"prompt_tokens":1},"choices":[{"usage":{"prompt_tokens":9},"delta":{}}]})", "[DONE]"},
       {"finished:4", "usage:1/0/0/0/0 cost=-", "end"}},
      {"the choice's usage when the top one is null",
       {R"({"usage":null,"choices":[{"usage":{"prompt_tokens":9}}]})", "[DONE]"},
       {"finished:4", "usage:9/0/0/0/0 cost=-", "end"}},
      {"\"null\" leaves the code, unknown text is Error",
       {R"({"choices":[{"finish_reason":"length"}]})", R"({"choices":[{"finish_reason":"null"}]})"},
       {"end"}, "", "-", 1, false},
      {"unknown finish text",
       {R"({"choices":[{"finish_reason":"weird"}]})", R"({"choices":[{"finish_reason":"content_filter"}]})",
        R"({"choices":[{"finish_reason":"banana"}]})"},
       {"end"}, "", "-", 4, false},
      {"three reasoning.text pieces merge with signature and format",
       {R"({"choices":[{"delta":{"reasoning_details":[{"type":"reasoning.text","text":"a","signature":"S"}]}}]})",
        R"({"choices":[{"delta":{"reasoning_details":[{"type":"reasoning.text","text":"b","signature":""}]}}]})",
        R"({"choices":[{"delta":{"reasoning_details":[{"type":"reasoning.text","text":"c","format":"F"}]}}]})",
        "[DONE]"},
       {"reasoning:a", "reasoning:b", "reasoning:c", "finished:4", "end"}, "",
       R"([{"format":"F","signature":"S","text":"abc","type":"reasoning.text"}])"},
      {"another type between text pieces keeps them apart; non-objects are dropped",
       {R"({"choices":[{"delta":{"reasoning_details":[{"type":"reasoning.text","text":"a"},{"type":"reasoning.encrypted","data":"x"},{"type":"reasoning.text","text":"b"},7,{"type":"reasoning.summary","summary":"s"}]}}]})"},
       {"reasoning:a", "reasoning:b", "reasoning:s", "end"}, "",
       R"([{"text":"a","type":"reasoning.text"},{"data":"x","type":"reasoning.encrypted"},{"text":"b","type":"reasoning.text"},{"summary":"s","type":"reasoning.summary"}])",
       5, false},
      {"details win over reasoning in one delta",
       {R"({"choices":[{"delta":{"reasoning":"R","reasoning_details":[{"type":"reasoning.text","text":"D"}]}}]})"},
       {"reasoning:D", "end"}, "", R"([{"text":"D","type":"reasoning.text"}])", 5, false},
      {"reasoning: null wins over reasoning_content",
       {R"({"choices":[{"delta":{"reasoning":null,"reasoning_content":"rc"}}]})",
        R"({"choices":[{"delta":{"reasoning_content":"only"}}]})"},
       {"reasoning:only", "end"}, "", "-", 5, false},
      {"index inferred from the one open call; a repeated id is kept once",
       {R"({"choices":[{"delta":{"tool_calls":[{"id":"call_1","function":{"name":"read","arguments":"{\"a\""}}]}}]})",
        R"({"choices":[{"delta":{"tool_calls":[{"id":"call_1","function":{"arguments":":1}"}}]}}]})",
        R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"call_1","function":{"name":"read","arguments":""}}]}}]})",
        "[DONE]"},
       {"tool[0] id=call_1 name=read args={\"a\"", "tool[0] id=call_1 name=- args=:1}", "tool[0] id=call_1 name=- args=",
        "finished:4", "end"},
       R"(call_1:read@0={"a":1})"},
      {"two open calls and a piece without index",
       {R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"a","function":{"name":"x"}},{"index":3,"id":"b","function":{"name":"y"}}]}}]})",
        R"({"choices":[{"delta":{"tool_calls":[{"function":{"arguments":"{}"}}]}}]})"},
       {"tool[0] id=a name=x args=-", "tool[3] id=b name=y args=-",
        "error:ParseError:tool_calls delta omitted `index` with multiple in-flight calls"},
       "a:x@0={} b:y@3={}", "-", 5, false},
      {"missing id is reported before missing name",
       {R"({"choices":[{"delta":{"tool_calls":[{"index":2,"function":{"arguments":"{}"}}]}}]})"},
       {"tool[2] id=- name=- args={}", "end"}, "error:ParseError:tool call 2 missing id at stream end", "-", 5, false},
      {"missing name",
       {R"({"choices":[{"delta":{"tool_calls":[{"index":1,"id":"c"}]}}]})"},
       {"tool[1] id=c name=- args=-", "end"}, "error:ParseError:tool call 1 missing name at stream end", "-", 5, false},
      {"arguments that are not JSON",
       {R"({"choices":[{"delta":{"tool_calls":[{"index":4,"id":"c","function":{"name":"w","arguments":"{"}}]}}]})"},
       {"tool[4] id=c name=w args={", "end"}, "error:InvalidToolCallArgs:w@4:EOF while parsing an object", "-", 5, false},
      {"cached tokens fall back to the top-level count; a usage that is not an object is all zeros",
       {R"({"usage":{"prompt_tokens_details":{"cached_tokens":0,"cache_write_tokens":5},"cached_tokens":12,"completion_tokens_details":{"reasoning_tokens":7},"cost":"1"}})",
        "[DONE]", R"({"usage":"lots"})", "[DONE]"},
       {"finished:4", "usage:0/0/7/12/5 cost=-", "finished:4", "usage:0/0/0/0/0 cost=-", "end"}},
      {"counts: negative and fractional are 0, large ones are held",
       {R"({"usage":{"prompt_tokens":-1,"completion_tokens":2.0,"prompt_tokens_details":{"cached_tokens":99999999999}}})", "[DONE]"},
       {"finished:4", "usage:0/0/0/4294967295/0 cost=-", "end"}},
  });
}

TEST(ChatCompletionsStream, CostRule) {
  struct Case {
    const char* cost;
    std::string want;
  } cases[] = {
      {"0.000001", "usage:0/0/0/0/0 cost=1"},
      {"-0.0", "usage:0/0/0/0/0 cost=0"},
      {"0", "usage:0/0/0/0/0 cost=0"},
      {"2.5e-6", "usage:0/0/0/0/0 cost=3"},
      {"18446744073709.551615", "usage:0/0/0/0/0 cost=18446744073709551615"},
      {"-1", "error:ParseError:invalid usage.cost"},
      {"1e300", "error:ParseError:usage.cost overflow"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cost);
    CancellationToken parent;
    auto s = make(Flavour::OpenRouter, parent.child());
    auto out = run(s, {std::string(R"({"usage":{"cost":)") + c.cost + "}}", "[DONE]"});
    const bool failed = c.want.starts_with("error:");
    EXPECT_EQ(failed ? out.back() : out.at(1), c.want);
    EXPECT_EQ(s.cancellation().is_cancelled(), failed);
    EXPECT_FALSE(parent.is_cancelled());
  }
}

TEST(ChatCompletionsStream, GenerationIdIsCheckedAndHandedOverOnce) {
  corvane::log::Capture capture;
  auto s = make(Flavour::OpenRouter);
  run(s, {R"({"id":"gen-1:a_B"})", R"({"id":"bad id!"})", R"({"id":""})"});
  EXPECT_EQ(capture.count("corvane_router::sse", "ignoring malformed OpenRouter generation id"), 1u);
  for (const auto& r : capture.records()) {
    if (r.message != "ignoring malformed OpenRouter generation id") continue;
    ASSERT_NE(r.field("error"), nullptr);
    EXPECT_NE(r.field("error")->find("invalid OpenRouter generation id characters"), std::string::npos);
  }
  EXPECT_EQ(s.generation_id(), std::optional<std::string>("gen-1:a_B"));
  EXPECT_EQ(s.generation_id(), std::nullopt);

  auto kimi = make(Flavour::Kimi);
  run(kimi, {R"({"id":"chatcmpl-1"})"});
  EXPECT_EQ(kimi.generation_id(), std::nullopt);
}

TEST(ChatCompletionsStream, KimiKeepsReasoningContentNotDetails) {
  check(Flavour::Kimi, {
      {"no reasoning_content: nothing kept",
       {R"({"choices":[{"delta":{"reasoning_details":[{"type":"reasoning.text","text":"x"}]}}]})"},
       {"reasoning:x", "end"}, "", "-", 5, false},
      {"only empty reasoning_content: one item with empty text",
       {R"({"choices":[{"delta":{"reasoning_content":""}}]})", R"({"choices":[{"delta":{"reasoning_content":""}}]})"},
       {"end"}, "", R"([{"text":"","type":"reasoning_content"}])", 5, false},
      {"pieces accumulate, also under reasoning: null",
       {R"({"choices":[{"delta":{"reasoning_content":"a"}}]})", R"({"choices":[{"delta":{"reasoning":null,"reasoning_content":"b"}}]})"},
       {"reasoning:a", "end"}, "", R"([{"text":"ab","type":"reasoning_content"}])", 5, false},
  });
}

TEST(ChatCompletionsStream, FailuresFireTheChildTokenAndTellTransportApart) {
  struct Case {
    const char* name;
    std::vector<corvane::net::Chunk> chunks;
    std::string want;
  };
  using corvane::net::Chunk;
  using corvane::net::HttpError;
  std::vector<Case> cases;
  cases.push_back({"transport", {Chunk{std::string("data: {}\n\n")}, Chunk{std::unexpected(HttpError{corvane::net::HttpErrorKind::body, "reset", 56})}},
                   "error:Network:" + HttpError{corvane::net::HttpErrorKind::body, "reset", 56}.message()});
  cases.push_back({"invalid UTF-8", {Chunk{std::string("data: \"\xC0\"\n\n")}}, "error:ParseError:SSE decode: UTF8 error: invalid UTF-8 at byte 7 of a line"});
  cases.push_back({"not JSON", {Chunk{std::string("data: {x\n\n")}}, "error:ParseError:SSE data JSON: key must be a string"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CancellationToken parent;
    auto s = make(Flavour::OpenRouter, parent.child());
    std::vector<std::string> out;
    for (const auto& chunk : c.chunks) {
      s.source().push(chunk);
      corvane_stream_script::drain(s, out, false);
    }
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out.back(), c.want);
    EXPECT_TRUE(s.cancellation().is_cancelled());
    EXPECT_FALSE(parent.is_cancelled());
  }
}

TEST(ChatCompletionsStream, ActivityTickOncePerWakeUpThatBroughtNoEvent) {
  auto s = make(Flavour::OpenRouter);
  Lines out;
  s.source().push(corvane::net::Chunk{std::string(": keep-alive\n")});
  corvane_stream_script::drain(s, out, true);
  corvane_stream_script::drain(s, out, true);  // no new bytes: nothing
  s.source().push(corvane::net::Chunk{std::string(": again\n: and again\n")});
  corvane_stream_script::drain(s, out, true);
  s.source().push(corvane::net::Chunk{std::string("data: {\"choices\":[{\"delta\":{\"content\":\"x\"}}]}\n\n")});
  corvane_stream_script::drain(s, out, true);
  EXPECT_EQ(out, (Lines{"tick", "tick", "text:x"}));
}

}  // namespace corvane_chat_completions_stream_test
