// The chat stream pump over real replies of the fake upstreams, read through the router's chat call:
// what the caller receives, the one terminal record in the real event log, and the cost step after it.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include "base/log/log.h"
#include "chat_rig.h"
#include "print.h"
#include "router/chat_stream_pump.h"

namespace corvane_chat_stream_pump_test {

using namespace corvane::router;
using namespace corvane::router::chat_testing;
using Lines = std::vector<std::string>;

const std::string kOrText = R"({"id":"gen-1","choices":[{"delta":{"content":"hi"}}]})";
const std::string kOrStop = R"({"choices":[{"finish_reason":"stop","delta":{}}],"usage":{"prompt_tokens":3,"completion_tokens":2,"cost":0.5}})";
const std::string kOrStopNoCost = R"({"choices":[{"finish_reason":"stop","delta":{}}],"usage":{"prompt_tokens":3,"completion_tokens":2}})";
const std::string kRespText = R"({"type":"response.output_text.delta","delta":"hi"})";
const std::string kRespDone = R"({"type":"response.completed","response":{"usage":{"input_tokens":5,"output_tokens":6}}})";
const std::string kMmText = R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"hi"}})";
const std::string kMmStop = R"({"type":"message_stop"})";

struct Case {
  const char* name;
  EndpointKind kind;
  std::vector<std::string> data;
  Lines entries;
  std::string terminal;
  Lines cost_kinds;  // the records after the terminal one
  std::optional<std::size_t> close_after = std::nullopt;
  std::vector<std::pair<std::string, std::string>> headers = {};
};

std::string path_of(EndpointKind kind) {
  if (kind == EndpointKind::OpenRouter) return "/api/v1/chat/completions";
  return chat_path(*corvane::settings::plan_of(kind));
}

TEST(ChatStreamPump, EndsOfAStreamTable) {
  const std::string no_done =
      "error:stream ended without [DONE]: the response or tool call may have been t...";
  const Case cases[] = {
      {"openrouter with its cost: no cost step", EndpointKind::OpenRouter, {kOrText, kOrStop, "[DONE]"},
       {"text:hi", "finish:0", "usage:3/2 cost=500000"}, "completed finish=0 tokens=3/2 cost=500000 credits=-", {}},
      {"openrouter without a cost: the generation is looked up", EndpointKind::OpenRouter,
       {kOrText, kOrStopNoCost, "[DONE]"}, {"text:hi", "finish:0", "usage:3/2 cost=-"},
       "completed finish=0 tokens=3/2 cost=- credits=-", {"call.cost.resolution.pending", "call.cost.resolved"}},
      {"a terminator without finish reason or usage: Error and zeros", EndpointKind::OpenRouter, {kOrText, "[DONE]"},
       {"text:hi", "finish:4"}, "completed finish=4 tokens=0/0 cost=- credits=-",
       {"call.cost.resolution.pending", "call.cost.resolved"}},
      {"kimi is free of charge", EndpointKind::KimiPlan, {kOrText, kOrStop, "[DONE]"},
       {"text:hi", "finish:0", "usage:3/2 cost=500000"}, "completed finish=0 tokens=3/2 cost=0 credits=0", {}},
      {"minimax is free of charge", EndpointKind::MinimaxPlan, {kMmText, kMmStop},
       {"text:hi", "finish:0", "usage:0/0 cost=-"}, "completed finish=0 tokens=0/0 cost=0 credits=0", {}},
      {"openrouter without [DONE]", EndpointKind::OpenRouter, {kOrText}, {"text:hi", no_done},
       "failed retryable=1 stream ended without [DONE]: may have been truncated; any intended too...",
       {"call.cost.resolution.pending", "call.cost.resolved"}},
      {"kimi without [DONE]", EndpointKind::KimiPlan, {kOrText}, {"text:hi", no_done},
       "failed retryable=1 stream ended without [DONE]: may have been truncated; any intended too...",
       {"call.cost.resolution.abandoned"}},
      {"xai without response.completed", EndpointKind::XaiPlan, {kRespText},
       {"text:hi", "error:stream ended without response.completed: the response or tool call may..."},
       "failed retryable=1 stream ended without response.completed: may have been truncated; any ...",
       {"call.cost.resolution.abandoned"}},
      {"minimax without message_stop", EndpointKind::MinimaxPlan, {kMmText},
       {"text:hi", "error:stream ended without message_stop: the response or tool call may have ..."},
       "failed retryable=1 stream ended without message_stop: may have been truncated; any intend...",
       {"call.cost.resolution.abandoned"}},
      {"tool-call arguments that are not JSON", EndpointKind::OpenRouter,
       {R"({"id":"gen-1","choices":[{"delta":{"tool_calls":[{"index":0,"id":"c","function":{"name":"w","arguments":"{"}}]}}]})",
        "[DONE]"},
       {"started:c:w:{", "finish:4", "error:tool call `w` arguments were not valid JSON: EOF while parsing an obje..."},
       "failed retryable=1 invalid tool-call args [0] `w`: EOF while parsing an object",
       {"call.cost.resolution.pending", "call.cost.resolved"}},
      {"tool calls come after the streamed items", EndpointKind::OpenRouter,
       {R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"c","function":{"name":"w","arguments":"{}"}}]}}]})",
        kOrStop, "[DONE]"},
       {"started:c:w:{}", "finish:0", "usage:3/2 cost=500000", "call:c:w:{}"},
       "completed finish=0 tokens=3/2 cost=500000 credits=-", {}},
      {"openrouter details are not stamped", EndpointKind::OpenRouter,
       {R"({"choices":[{"delta":{"reasoning_details":[{"type":"reasoning.text","text":"a"}]}}]})", kOrStop, "[DONE]"},
       {"thinking:a", "finish:0", "usage:3/2 cost=500000", R"(details:[{"text":"a","type":"reasoning.text"}])"},
       "completed finish=0 tokens=3/2 cost=500000 credits=-", {}},
      {"kimi details are stamped with the plan", EndpointKind::KimiPlan,
       {R"({"choices":[{"delta":{"reasoning_content":"a"}}]})", kOrStop, "[DONE]"},
       {"thinking:a", "finish:0", "usage:3/2 cost=500000",
        R"(details:[{"brisklode_minted_by":"kimi_plan","text":"a","type":"reasoning_content"}])"},
       "completed finish=0 tokens=3/2 cost=0 credits=0", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChatRig rig;
    FakeReply reply = FakeReply::sse(c.data);
    reply.content_type = "text/event-stream";
    reply.close_after = c.close_after;
    rig.fake.on("POST", path_of(c.kind), reply);
    auto read = rig.stream(bind(c.kind));
    ASSERT_FALSE(read.refused) << read.refused->message();
    EXPECT_EQ(render_all(read.entries), c.entries);
    const auto rows = rig.rows();
    EXPECT_EQ(render_terminal(rows), c.terminal);
    Lines after;
    for (std::size_t i = 2; i < rows.size(); ++i) after.emplace_back(std::string_view(rows[i].kind));
    EXPECT_EQ(after, c.cost_kinds);
  }
}

TEST(ChatStreamPump, DecoderErrorAfterManyItemsDeliversThemAllThenTheError) {
  ChatRig rig;
  std::vector<std::string> data;
  Lines want;
  data.push_back(R"({"id":"gen-7","choices":[{"delta":{"content":"0"}}]})");
  want.push_back("text:0");
  for (int i = 1; i < 150; ++i) {
    data.push_back(R"({"choices":[{"delta":{"content":")" + std::to_string(i) + R"("}}]})");
    want.push_back("text:" + std::to_string(i));
  }
  data.push_back("{not json");
  want.push_back("error:parse error: SSE data JSON: key must be a string at line 1 column 2");
  FakeReply reply = FakeReply::sse(data);
  reply.content_type = "text/event-stream";
  rig.fake.on("POST", "/api/v1/chat/completions", reply);
  auto read = rig.stream(bind(EndpointKind::OpenRouter));
  auto lines = render_all(read.entries);
  ASSERT_EQ(lines.size(), want.size());
  EXPECT_EQ(Lines(lines.begin(), lines.end() - 1), Lines(want.begin(), want.end() - 1));
  EXPECT_TRUE(lines.back().starts_with("error:parse error: SSE data JSON")) << lines.back();
  EXPECT_EQ(render_terminal(rig.rows()).substr(0, 43), "failed retryable=0 parse: SSE data JSON: ke");
  // The generation id is handed to the cost step even though the stream failed.
  auto pending = rig.first<corvane::events::payload::CostResolutionPending>();
  ASSERT_TRUE(pending);
  EXPECT_EQ(std::string_view(pending->generation_id), "gen-7");
}

TEST(ChatStreamPump, MidStreamDisconnectIsARetryableNetworkFailure) {
  ChatRig rig;
  FakeReply reply = FakeReply::sse({kOrText, kOrText, kOrText});
  reply.content_type = "text/event-stream";
  reply.close_after = kOrText.size() + 30;
  rig.fake.on("POST", "/api/v1/chat/completions", reply);
  auto read = rig.stream(bind(EndpointKind::OpenRouter));
  auto lines = render_all(read.entries);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "text:hi");
  EXPECT_TRUE(lines[1].starts_with("error:network error: ")) << lines[1];
  EXPECT_TRUE(render_terminal(rig.rows()).starts_with("failed retryable=1 network: ")) << render_terminal(rig.rows());
}

TEST(ChatStreamPump, ChatGptCallTakesItsCreditsFromTheBalanceDrop) {
  ChatRig rig;
  rig.usage_of(PlanProviderId::ChatGpt).answer = 7;
  FakeReply reply = FakeReply::sse({kRespText, kRespDone});
  reply.content_type = "text/event-stream";
  reply.headers = {{"x-codex-credits-has-credits", "true"},
                   {"x-codex-credits-unlimited", "false"},
                   {"x-codex-credits-balance", "12.5"}};
  rig.fake.on("POST", chat_path(PlanProviderId::ChatGpt), reply);
  auto read = rig.stream(bind(EndpointKind::OpenAiPlan));
  ASSERT_FALSE(read.refused) << read.refused->message();
  EXPECT_EQ(render_terminal(rig.rows()), "completed finish=0 tokens=5/6 cost=- credits=7");
  auto& usage = rig.usage_of(PlanProviderId::ChatGpt);
  EXPECT_EQ(usage.readings, (std::vector<std::optional<std::uint64_t>>{12'500'000}));
  EXPECT_EQ(usage.snapshots.size(), 1u);
  EXPECT_EQ(rig.kinds(), (Lines{"llm.call.started", "llm.call.completed"}));
}

TEST(ChatStreamPump, RefusedCompletedRecordBecomesTheLastEntry) {
  ChatRig rig;
  rig.refuse("llm.call.completed");
  corvane::log::Capture capture;
  FakeReply reply = FakeReply::sse({kOrText, kOrStop, "[DONE]"});
  reply.content_type = "text/event-stream";
  rig.fake.on("POST", "/api/v1/chat/completions", reply);
  auto read = rig.stream(bind(EndpointKind::OpenRouter));
  auto lines = render_all(read.entries);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_TRUE(lines.back().starts_with("error:event log persist failed: ")) << lines.back();
  const auto rows = rig.rows();
  EXPECT_TRUE(render_terminal(rows).starts_with("failed retryable=0 event log")) << render_terminal(rows);
  // The call had its cost in the stream, but the completed record is lost: the cost step runs.
  Lines kinds;
  for (const auto& r : rows) kinds.emplace_back(std::string_view(r.kind));
  EXPECT_EQ(kinds, (Lines{"llm.call.started", "llm.call.failed", "call.cost.resolution.pending", "call.cost.resolved"}));
  EXPECT_EQ(capture.count("corvane_router", "failed to persist terminal LLM call event"), 0u);
}

// A reply that holds its body at chunk `hold` until released, so the test sees the pump while the
// stream is still open.
struct HeldReply {
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  std::atomic<std::size_t> sent{0};
  void release() {
    std::lock_guard lk(mu);
    released = true;
    cv.notify_all();
  }
  FakeReply make(std::vector<std::string> data, std::size_t hold) {
    FakeReply reply = FakeReply::sse(data);
    reply.content_type = "text/event-stream";
    reply.before_chunk = [this, hold](std::size_t index) {
      sent = index;
      if (index != hold) return;
      std::unique_lock lk(mu);
      cv.wait(lk, [this] { return released; });
    };
    return reply;
  }
};

enum class Stop { cancel_reading, drop_reading, cancel_after_drained };

// Stops a call at a chosen point: while items still stream, or after everything was delivered.
TEST(ChatStreamPump, StoppingTheCallTable) {
  struct StopCase {
    const char* name;
    Stop stop;
    std::string terminal;
  } cases[] = {
      {"cancel mid-stream", Stop::cancel_reading, "cancelled by=session-1"},
      {"receiver dropped mid-stream", Stop::drop_reading, "cancelled by=session-1"},
      {"cancel after draining: completed", Stop::cancel_after_drained, "completed finish=0 tokens=3/2 cost=500000 credits=-"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ChatRig rig;
    HeldReply held;
    const bool mid = c.stop == Stop::cancel_reading || c.stop == Stop::drop_reading;
    std::vector<std::string> data{kOrText};
    for (int i = 0; i < 40; ++i) data.push_back(R"({"choices":[{"delta":{"content":"x"}}]})");
    data.push_back(kOrStop);
    data.push_back("[DONE]");
    rig.fake.on("POST", "/api/v1/chat/completions", held.make(data, mid ? 5 : data.size() + 1));
    if (!mid) held.release();
    Lines got;
    std::size_t permits_after = 0;
    rig.run([&]() -> asio::awaitable<void> {
      auto open = chat::open_stream(*rig.router, "orchestrator", bind(EndpointKind::OpenRouter), simple_request(),
                                    std::nullopt, false);
      auto opened = co_await std::move(open);
      EXPECT_TRUE(opened.has_value());
      if (!opened) co_return;
      std::optional<ChatStream> stream(std::move(*opened));
      // The first item is there: the body is open (held at chunk 5 for the mid-stream cases).
      auto first = stream->next();
      auto entry = co_await std::move(first);
      if (entry) got.push_back(render(*entry).value_or("progress"));
      if (c.stop == Stop::drop_reading) {
        stream.reset();
        held.release();
        co_return;
      }
      if (c.stop == Stop::cancel_after_drained) {
        for (;;) {
          auto next = stream->next();
          auto e = co_await std::move(next);
          if (!e) break;
          if (auto line = render(*e)) got.push_back(*line);
        }
        stream->cancel();
        co_return;
      }
      stream->cancel();
      held.release();
      for (;;) {
        auto next = stream->next();
        auto e = co_await std::move(next);
        if (!e) break;
        if (auto line = render(*e)) got.push_back(*line);
      }
      permits_after = rig.router->available_permits(Pool::Chat);
    });
    EXPECT_EQ(render_terminal(rig.rows()), c.terminal);
    if (c.stop == Stop::cancel_reading) {
      // Nothing past the stop arrives, and the permit stays with the stream until it is dropped.
      EXPECT_LT(got.size(), 20u);
      EXPECT_EQ(permits_after, Router::kChatPermits - 1);
    }
    if (c.stop == Stop::cancel_after_drained) {
      EXPECT_EQ(got.back(), "usage:3/2 cost=500000");
    }
    EXPECT_EQ(rig.router->available_permits(Pool::Chat), Router::kChatPermits);
  }
}

TEST(ChatStreamPump, AStalledReaderHoldsTheBodyBackAndDroppingTheStreamEndsTheCall) {
  ChatRig rig;
  // 32 MiB of events: more than socket buffers and the engine's window hold, so a reader that stalls
  // leaves the server's send blocked.
  constexpr std::size_t kEvents = 2048;
  const std::string text(16 * 1024, 'x');
  std::vector<std::string> data(kEvents, R"({"choices":[{"delta":{"content":")" + text + R"("}}]})");
  data.push_back("[DONE]");
  std::atomic<std::size_t> sent{0};
  FakeReply reply = FakeReply::sse(data);
  reply.content_type = "text/event-stream";
  reply.before_chunk = [&sent](std::size_t index) { sent = index; };
  rig.fake.on("POST", "/api/v1/chat/completions", reply);
  std::size_t queued = 0, permits_held = 0, permits_after_drop = 0;
  rig.run([&]() -> asio::awaitable<void> {
    auto open = chat::open_stream(*rig.router, "orchestrator", bind(EndpointKind::OpenRouter), simple_request(),
                                  std::nullopt, false);
    auto opened = co_await std::move(open);
    EXPECT_TRUE(opened.has_value());
    if (!opened) co_return;
    std::optional<ChatStream> stream(std::move(*opened));
    auto ex = co_await asio::this_coro::executor;
    // Nobody reads: the pump fills the channel and stops there.
    while (stream->receiver().size() < ChatStream::kChannelCapacity) co_await asio::post(ex, asio::use_awaitable);
    for (int i = 0; i < 500; ++i) co_await asio::post(ex, asio::use_awaitable);
    queued = stream->receiver().size();
    permits_held = rig.router->available_permits(Pool::Chat);
    stream.reset();
    permits_after_drop = rig.router->available_permits(Pool::Chat);
  });
  EXPECT_EQ(queued, ChatStream::kChannelCapacity);
  EXPECT_EQ(permits_held, Router::kChatPermits - 1);
  EXPECT_EQ(permits_after_drop, Router::kChatPermits);
  EXPECT_LT(sent.load(), kEvents);
  EXPECT_EQ(render_terminal(rig.rows()), "cancelled by=session-1");
}

}  // namespace corvane_chat_stream_pump_test
