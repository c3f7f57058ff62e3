#include "router/anthropic_messages_stream.h"

#include <gtest/gtest.h>

#include "base/log/log.h"
#include "print.h"
#include "stream_script.h"

namespace corvane_anthropic_messages_stream_test {

using corvane::async::CancellationToken;
using corvane::net::Chunk;
using corvane::net::SseSource;
using corvane::router::AnthropicMessagesStream;
using corvane::router::kSseBufferCap;
using corvane::router::StreamEvent;
using corvane_stream_script::render_calls;
using corvane_stream_script::run;
using Lines = std::vector<std::string>;

std::string details_of(AnthropicMessagesStream& s) {
  auto d = s.take_reasoning_details();
  return d ? std::get<StreamEvent::ReasoningDetails>(d->v).items.dump() : "-";
}

TEST(AnthropicMessagesStream, StopReasons) {
  const std::pair<const char*, int> cases[] = {
      {"end_turn", 0}, {"pause_turn", 0}, {"stop_sequence", 0}, {"max_tokens", 1},
      {"tool_use", 2}, {"refusal", 3},    {"surprise", 0},
  };
  for (const auto& [reason, code] : cases) {
    SCOPED_TRACE(reason);
    corvane::log::Capture capture;
    AnthropicMessagesStream s(SseSource(kSseBufferCap), CancellationToken{});
    auto out = run(s, {std::string(R"({"type":"message_delta","delta":{"stop_reason":")") + reason + R"("},"usage":{"output_tokens":8}})",
                       R"({"type":"message_stop"})"});
    EXPECT_EQ(out, (Lines{"finished:" + std::to_string(code), "usage:0/8/0/0/0 cost=-", "end"}));
    EXPECT_EQ(s.finish_code(), code);
    EXPECT_TRUE(s.saw_terminator());
    EXPECT_EQ(capture.count("corvane_router::dialect::anthropic_messages::sse", "messages stream stopped for an unfamiliar reason"),
              std::string(reason) == "surprise" ? 1u : 0u);
  }
}

struct Script {
  const char* name;
  Lines frames;
  Lines events;
  std::string calls = "";
  std::string details = "-";
};

TEST(AnthropicMessagesStream, Scripts) {
  const std::vector<Script> scripts = {
      {"message_stop with no reason and a tool use block: ToolCalls, zero usage",
       {R"({"type":"content_block_start","index":0,"content_block":{"type":"tool_use","id":"t1","name":"ls","input":{"p":"."}}})",
        R"({"type":"message_stop"})"},
       {"tool[0] id=t1 name=ls args=-", "finished:2", "usage:0/0/0/0/0 cost=-", "end"}, R"(t1:ls@0={"p":"."})"},
      {"message_stop without tool use: Stop; usage merged from start and delta",
       {R"({"type":"message_start","message":{"usage":{"input_tokens":10,"cache_read_input_tokens":3,"cache_creation_input_tokens":-1}}})",
        R"({"type":"message_delta","usage":{"output_tokens":4,"input_tokens":"x"}})", R"({"type":"message_stop"})"},
       {"finished:0", "usage:10/4/0/3/0 cost=-", "end"}},
      {"thinking with signature, and a redacted block copied as received",
       {R"({"type":"content_block_start","index":0,"content_block":{"type":"thinking","thinking":"a"}})",
        R"({"type":"content_block_delta","index":0,"delta":{"type":"thinking_delta","thinking":"b"}})",
        R"({"type":"content_block_delta","index":0,"delta":{"type":"signature_delta","signature":"S1"}})",
        R"({"type":"content_block_delta","index":0,"delta":{"type":"signature_delta","signature":"S2"}})",
        R"({"type":"content_block_stop","index":0})",
        R"({"type":"content_block_start","index":1,"content_block":{"type":"redacted_thinking","data":"Z"}})",
        R"({"type":"content_block_stop","index":1})",
        R"({"type":"content_block_start","index":2,"content_block":{"type":"text"}})",
        R"({"type":"content_block_delta","index":2,"delta":{"type":"text_delta","text":"hi"}})",
        R"({"type":"content_block_delta","index":9,"delta":{"type":"thinking_delta","thinking":"stray"}})",
        R"({"type":"content_block_stop","index":2})"},
       {"reasoning:b", "text:hi", "reasoning:stray", "end"}, "",
       R"([{"signature":"S1S2","thinking":"ab","type":"thinking"},{"data":"Z","type":"redacted_thinking"}])"},
      {"fragments spell the arguments; the start's input is then ignored",
       {R"({"type":"content_block_start","index":1,"content_block":{"type":"tool_use","id":"t","name":"w","input":{"old":1}}})",
        R"({"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":"{\"a\":"}})",
        R"({"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":""}})",
        R"({"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":"2}"}})"},
       {"tool[1] id=t name=w args=-", "tool[1] id=- name=- args={\"a\":", "tool[1] id=- name=- args=2}", "end"}, R"(t:w@1={"a":2})"},
      {"the single fragment \"{\" is not JSON",
       {R"({"type":"content_block_start","index":0,"content_block":{"type":"tool_use","id":"t","name":"w"}})",
        R"({"type":"content_block_delta","index":0,"delta":{"type":"input_json_delta","partial_json":"{"}})"},
       {"tool[0] id=t name=w args=-", "tool[0] id=- name=- args={", "end"}, "error:InvalidToolCallArgs:w@0:EOF while parsing an object"},
      {"white-space fragments: the start's input when an object, else {}",
       {R"({"type":"content_block_start","index":0,"content_block":{"type":"tool_use","id":"a","name":"x","input":[1]}})",
        R"({"type":"content_block_delta","index":0,"delta":{"type":"input_json_delta","partial_json":"  "}})",
        R"({"type":"content_block_start","index":1,"content_block":{"type":"tool_use","id":"b","name":"y","input":{"k":true}}})",
        R"({"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":"\t"}})"},
       {"tool[0] id=a name=x args=-", "tool[0] id=- name=- args=  ", "tool[1] id=b name=y args=-", "tool[1] id=- name=- args=\t", "end"},
       R"(a:x@0={} b:y@1={"k":true})"},
      {"a tool use block without id",
       {R"({"type":"content_block_start","index":4,"content_block":{"type":"tool_use","name":"w"}})"},
       {"tool[4] id=- name=w args=-", "end"}, "error:ParseError:messages tool_use block at index 4 never carried an id"},
      {"a tool use block without name",
       {R"({"type":"content_block_start","index":4,"content_block":{"type":"tool_use","id":"q"}})"},
       {"tool[4] id=q name=- args=-", "end"}, "error:ParseError:messages tool_use block q never carried a name"},
      {"an error event with Overload in its type",
       {R"({"type":"ping"})", R"({"type":"error","error":{"type":"Overloaded_Error","message":"later"}})"},
       {"error:Overloaded:later (Overloaded_Error)"}},
      {"an error event without error", {R"({"type":"error"})"}, {"error:GenerationFailed:the endpoint reported the generation failed"}},
  };
  for (const auto& sc : scripts) {
    SCOPED_TRACE(sc.name);
    CancellationToken parent;
    AnthropicMessagesStream s(SseSource(kSseBufferCap), parent.child());
    EXPECT_EQ(run(s, sc.frames), sc.events);
    EXPECT_EQ(render_calls(s.take_tool_calls()), sc.calls);
    EXPECT_EQ(details_of(s), sc.details);
    EXPECT_EQ(details_of(s), "-");
    EXPECT_EQ(s.cancellation().is_cancelled(), sc.events.back().starts_with("error:"));
    EXPECT_FALSE(parent.is_cancelled());
  }
}

TEST(AnthropicMessagesStream, OneActivityTickPerPauseAfterAPing) {
  AnthropicMessagesStream s(SseSource(kSseBufferCap), CancellationToken{});
  Lines out;
  // A ping and a keep-alive comment arrive in two chunks of one wake-up; then a pause; then text.
  s.source().push(Chunk{std::string("event: ping\ndata: {\"type\":\"ping\"}\n\n")});
  s.source().push(Chunk{std::string(": still here\n")});
  corvane_stream_script::drain(s, out, true);
  corvane_stream_script::drain(s, out, true);
  s.source().push(Chunk{std::string("data: {\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":\"text_delta\",\"text\":\"x\"}}\n\n")});
  corvane_stream_script::drain(s, out, true);
  EXPECT_EQ(out, (Lines{"tick", "text:x"}));
}

}  // namespace corvane_anthropic_messages_stream_test
