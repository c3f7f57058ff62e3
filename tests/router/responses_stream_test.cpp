#include "router/responses_stream.h"

#include <gtest/gtest.h>

#include "base/log/log.h"
#include "print.h"
#include "stream_script.h"

namespace corvane_responses_stream_test {

using corvane::async::CancellationToken;
using corvane::net::SseSource;
using corvane::router::kSseBufferCap;
using corvane::router::RateLimitSnapshot;
using corvane::router::ResponsesStream;
using corvane::router::StreamEvent;
using corvane_stream_script::render_calls;
using corvane_stream_script::run;
using Lines = std::vector<std::string>;

struct Script {
  const char* name;
  Lines frames;
  Lines events;
  std::string calls = "";
  int finish = 5;
  bool terminal = false;
};

TEST(ResponsesStream, Scripts) {
  const std::vector<Script> scripts = {
      {"text, then completed without a function call",
       {R"({"type":"response.output_text.delta","delta":"Hi"})", R"({"type":"response.output_text.delta","delta":""})",
        R"({"type":"response.completed","response":{"usage":{"input_tokens":5,"output_tokens":6,"output_tokens_details":{"reasoning_tokens":2},"input_tokens_details":{"cached_tokens":1,"cache_write_tokens":4294967296}}}})"},
       {"text:Hi", "finished:0", "usage:5/6/2/1/0 cost=-", "end"}, "", 0, true},
      {"summary separator between summary parts",
       {R"({"type":"response.reasoning_summary_text.delta","output_index":0,"summary_index":0,"delta":"a"})",
        R"({"type":"response.reasoning_summary_text.delta","output_index":0,"summary_index":0,"delta":"b"})",
        R"({"type":"response.reasoning_summary_text.delta","output_index":0,"summary_index":1,"delta":"c"})",
        R"({"type":"response.reasoning_summary_text.delta","output_index":2,"delta":""})"},
       {"summary:a", "summary:b", "summary:\n\n", "summary:c", "end"}},
      {"function call assembled from added, argument deltas and done",
       {R"({"type":"response.output_item.added","output_index":1,"item":{"type":"function_call","call_id":"call_9","name":"grep"}})",
        R"({"type":"response.function_call_arguments.delta","output_index":1,"delta":"{\"q\":"})",
        R"({"type":"response.function_call_arguments.delta","output_index":1,"delta":"1}"})",
        R"({"type":"response.output_item.done","output_index":1,"item":{"type":"function_call","call_id":"call_9","name":"grep","arguments":"{\"q\":2}"}})",
        R"({"type":"response.output_item.done","output_index":0,"item":{"type":"reasoning","id":"rs_1","encrypted_content":"E"}})",
        R"({"type":"response.completed"})"},
       {"tool[1] id=- name=- args={\"q\":", "tool[1] id=- name=- args=1}", "tool[1] id=call_9 name=grep args=-",
        "finished:2", "usage:0/0/0/0/0 cost=-", "end"},
       R"(call_9:grep@1={"q":2})", 2, true},
      {"argument deltas alone leave completed at Stop; white-space arguments are {}; a missing call_id fails",
       {R"({"type":"response.function_call_arguments.delta","output_index":3,"delta":"  "})", R"({"type":"response.completed"})"},
       {"tool[3] id=- name=- args=  ", "finished:0", "usage:0/0/0/0/0 cost=-", "end"},
       "error:ParseError:responses tool call at output_index 3 never carried a call_id", 0, true},
      {"white-space arguments become {}",
       {R"({"type":"response.output_item.done","output_index":0,"item":{"type":"function_call","call_id":"c","name":"n","arguments":" \n"}})"},
       {"tool[0] id=c name=n args=-", "end"}, "c:n@0={}"},
      {"missing name",
       {R"({"type":"response.output_item.added","output_index":0,"item":{"type":"function_call","call_id":"c"}})"},
       {"end"}, "error:ParseError:responses tool call c never carried a name"},
      {"arguments that are not JSON",
       {R"({"type":"response.output_item.done","output_index":0,"item":{"type":"function_call","call_id":"c","name":"n","arguments":"{"}})"},
       {"tool[0] id=c name=n args=-", "end"}, "error:InvalidToolCallArgs:n@0:EOF while parsing an object"},
      {"incomplete for max_output_tokens",
       {R"({"type":"response.incomplete","response":{"incomplete_details":{"reason":"max_output_tokens"}}})"},
       {"finished:1", "usage:0/0/0/0/0 cost=-", "end"}, "", 1, true},
      {"incomplete for content_filter",
       {R"({"type":"response.incomplete","response":{"incomplete_details":{"reason":"content_filter"}}})"},
       {"finished:3", "usage:0/0/0/0/0 cost=-", "end"}, "", 3, true},
      {"failed with an overload code in any case",
       {R"({"type":"response.output_text.delta","delta":"x"})",
        R"({"type":"response.failed","response":{"error":{"message":"busy","code":"Server_OVERLOADED"}}})"},
       {"text:x", "error:Overloaded:busy (Server_OVERLOADED)"}},
      {"failed with another code", {R"({"type":"response.failed","response":{"error":{"message":"no","code":"bad"}}})"},
       {"error:GenerationFailed:no (bad)"}},
      {"failed without an error", {R"({"type":"response.failed"})"},
       {"error:GenerationFailed:the endpoint reported the generation failed"}},
      {"unknown and untyped payloads are ignored", {R"({"type":"response.created"})", R"({"delta":"x"})", "[1]"}, {"end"}},
  };
  for (const auto& sc : scripts) {
    SCOPED_TRACE(sc.name);
    ResponsesStream s(SseSource(kSseBufferCap), CancellationToken{});
    EXPECT_EQ(run(s, sc.frames), sc.events);
    EXPECT_EQ(s.finish_code(), sc.finish);
    EXPECT_EQ(s.saw_terminator(), sc.terminal);
    EXPECT_EQ(render_calls(s.take_tool_calls()), sc.calls);
    EXPECT_EQ(render_calls(s.take_tool_calls()), "") << "the slots are gone";
  }
}

TEST(ResponsesStream, IncompleteForAnUnfamiliarReasonWarnsAndIsLength) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"type":"response.incomplete","response":{"incomplete_details":{"reason":"odd"}}})", "odd"},
      {R"({"type":"response.incomplete","response":{"incomplete_details":{"reason":7}}})", "unspecified"},
      {R"({"type":"response.incomplete"})", "unspecified"},
  };
  for (const auto& [frame, reason] : cases) {
    SCOPED_TRACE(frame);
    corvane::log::Capture capture;
    ResponsesStream s(SseSource(kSseBufferCap), CancellationToken{});
    EXPECT_EQ(run(s, {frame}), (Lines{"finished:1", "usage:0/0/0/0/0 cost=-", "end"}));
    const auto records = capture.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, corvane::log::Level::warn);
    EXPECT_EQ(records[0].target, "corvane_router::dialect::responses::sse");
    EXPECT_EQ(records[0].message, "responses stream ended incomplete for an unfamiliar reason");
    ASSERT_NE(records[0].field("reason"), nullptr);
    EXPECT_EQ(*records[0].field("reason"), reason);
  }
}

TEST(ResponsesStream, ReasoningItemsAreKeptWholeAndHandedOverOnce) {
  ResponsesStream s(SseSource(kSseBufferCap), CancellationToken{});
  run(s, {R"({"type":"response.output_item.added","item":{"type":"reasoning","id":"a"}})",
          R"({"type":"response.output_item.done","item":{"type":"reasoning","id":"a","encrypted_content":"E1"}})",
          R"({"type":"response.output_item.done","item":{"type":"message"}})",
          R"({"type":"response.output_item.done","item":{"type":"reasoning","id":"b","summary":[]}})"});
  auto items = s.take_reasoning_details();
  ASSERT_TRUE(items);
  EXPECT_EQ(std::get<StreamEvent::ReasoningDetails>(items->v).items.dump(),
            R"([{"encrypted_content":"E1","id":"a","type":"reasoning"},{"id":"b","summary":[],"type":"reasoning"}])");
  EXPECT_FALSE(s.take_reasoning_details());
  EXPECT_EQ(s.generation_id(), std::nullopt);
  EXPECT_EQ(s.terminator(), "response.completed");
}

TEST(ResponsesStream, RateLimitEventsReachTheSinkOnlyWhenReadable) {
  std::vector<RateLimitSnapshot> seen;
  ResponsesStream s(SseSource(kSseBufferCap), CancellationToken{}, [&](RateLimitSnapshot snap) { seen.push_back(std::move(snap)); });
  EXPECT_EQ(run(s, {R"({"type":"codex.rate_limits"})", R"({"type":"codex.rate_limits","plan_type":"pro"})"}), Lines{"end"});
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].plan_type, std::optional<std::string>("pro"));

  ResponsesStream no_sink(SseSource(kSseBufferCap), CancellationToken{});
  EXPECT_EQ(run(no_sink, {R"({"type":"codex.rate_limits","plan_type":"pro"})"}), Lines{"end"});
}

}  // namespace corvane_responses_stream_test
