// A turn's model calls through the session model port, the real router and the fake HTTPS provider:
// thinking, text and a tool call streamed as server-sent events into the session's log; a connection cut
// mid-stream, quiet and retried by the turn driver while retries are left, recorded when none are.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/model_call.h"
#include "core/router_model_port.h"
#include "core/turn_driver.h"
#include "frame_rig.h"
#include "loop_rig.h"
#include "stream_rig.h"
#include "router/chat_rig.h"

namespace corvane_turn_over_router_test {

using namespace corvane;
using namespace corvane::router::chat_testing;
using Lines = std::vector<std::string>;

const std::string kRoleOnly = R"({"id":"gen-1","choices":[{"delta":{"role":"assistant"}}]})";
const std::string kThinking = R"({"id":"gen-1","choices":[{"delta":{"reasoning":"weighing the files"}}]})";
const std::string kText = R"({"choices":[{"delta":{"content":"Reading it."}}]})";
const std::string kToolCall =
    R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"call-1","function":{"name":"Read","arguments":"{\"path\":\"a.txt\"}"}}]}}]})";
const std::string kToolFinish =
    R"({"choices":[{"finish_reason":"tool_calls","delta":{}}],"usage":{"prompt_tokens":120,"completion_tokens":30,"cost":0.5}})";
const std::string kStop =
    R"({"choices":[{"finish_reason":"stop","delta":{}}],"usage":{"prompt_tokens":40,"completion_tokens":2,"cost":0.5}})";

FakeReply sse(const std::vector<std::string>& data) {
  FakeReply r = FakeReply::sse(data);
  r.content_type = "text/event-stream";
  return r;
}

// A reply whose connection drops after its first event and `extra` bytes of the next.
FakeReply cut_after_first(std::vector<std::string> data, std::size_t extra) {
  FakeReply r = sse(data);
  r.close_after = ("data: " + data.front() + "\n\n").size() + extra;
  return r;
}

class Deltas final : public core::SessionObserver {
 public:
  Lines seen;
  void thinking_delta(std::string_view t, bool) override { seen.push_back("~" + std::string(t)); }
  void text_delta(std::string_view t) override { seen.push_back(std::string(t)); }
  void turn_begins() override {}
  void turn_ended() override {}
  void waiting() override {}
};

settings::Settings leader_bound() {
  settings::Settings s;
  s.bindings[settings::ModelRole::Leader] = bind(EndpointKind::OpenRouter, "a/one", "deepinfra");
  return s;
}

struct OverRouter {
  ChatRig chat{leader_bound()};
  corvane_frame_rig::LogRig log;
  // The rig owns the router; the port only borrows it.
  std::shared_ptr<router::Router> shared{chat.router.get(), [](router::Router*) {}};
  std::shared_ptr<Deltas> observer = std::make_shared<Deltas>();
  corvane_loop_rig::ScriptedSteps steps;
  core::Session session;
  async::CancellationToken stop;

  OverRouter() {
    chat.fake.on("GET", "/api/v1/models/a/one/endpoints",
                 FakeReply::json(200, R"({"data":{"endpoints":[{"tag":"deepinfra","provider_name":"DeepInfra",)"
                                      R"("context_length":64000,"supported_parameters":[]}]}})"));
    session.reader = log.locked();
    session.log_writer = log.writer();
    session.own_actor = std::string(corvane_frame_rig::kSelf);
    session.clock = log.clock();
    session.scope_dir = log.scope_dir();
    session.model_port = core::router_session::attach(shared, "s1", settings::ModelRole::Leader, std::nullopt);
    session.with_observer(observer);
    // No liveness limit: the session's clock moves whenever the test thread is idle, and here that
    // includes real network waits.
    session.liveness_window = std::chrono::nanoseconds(0);
  }

  // Runs `fn` on the router's io_context to its end (the session's clock moves when nothing is ready;
  // only backoff waits run on it), then runs out everything the call started.
  template <class T>
  T drive(std::function<asio::awaitable<T>()> fn) {
    T out = corvane_stream_rig::drive_on<T>(chat.io, *log.clock(), nullptr, nullptr, std::move(fn));
    chat.io.restart();
    chat.io.run();
    return out;
  }

  std::expected<core::StreamOutcome, core::RunError> call(core::StreamAllowances allowances) {
    return drive<std::expected<core::StreamOutcome, core::RunError>>([this, allowances]() {
      router::ChatRequest request = simple_request("ignored");
      request.reasoning = true;
      return core::run::stream_model_turn(std::move(request), &session, stop, nullptr, std::nullopt, allowances);
    });
  }

  // The session's log as the stream tests render it, an interruption's reason cut after its kind.
  Lines session_log() {
    Lines out = corvane_stream_rig::render_log(log.reader());
    for (auto& line : out)
      if (line.starts_with("interrupted:")) line = cut(line, 46);
    return out;
  }
  std::size_t chat_posts() {
    std::size_t n = 0;
    for (const auto& r : chat.fake.requests()) n += r.method == "POST";
    return n;
  }
};

TEST(TurnOverRouter, ThinkingTextAndAToolCallReachTheLogAndTheDriver) {
  OverRouter r;
  r.chat.fake.on("POST", "/api/v1/chat/completions", sse({kThinking, kText, kToolCall, kToolFinish, "[DONE]"}));
  auto got = r.call({3, 3});
  ASSERT_TRUE(got.has_value()) << got.error().message();
  auto* calls = std::get_if<core::StreamOutcome::ToolCalls>(&got->v);
  ASSERT_NE(calls, nullptr) << got->v.index();
  ASSERT_EQ(calls->calls.size(), 1u);
  EXPECT_EQ(calls->calls[0].id, "call-1");
  EXPECT_EQ(calls->calls[0].name, "Read");
  EXPECT_EQ(calls->calls[0].args, nlohmann::json({{"path", "a.txt"}}));
  EXPECT_EQ(r.session_log(), (Lines{"thinking:weighing the files", "text:Reading it.", "usage:150"}));
  EXPECT_EQ(r.observer->seen, (Lines{"~weighing the files", "Reading it."}));
  EXPECT_EQ(r.session.used_tokens, 150u);
  // The request went out for the session under its own key, with reasoning asked for.
  ASSERT_EQ(r.chat_posts(), 1u);
  EXPECT_NE(r.chat.fake.requests().back().body.find("\"reasoning\""), std::string::npos);
  // The router kept its own record of the call.
  EXPECT_TRUE(render_terminal(r.chat.rows()).starts_with("completed finish=2 tokens=120/30")) << render_terminal(r.chat.rows());
}

struct CutCase {
  const char* name;
  std::vector<std::string> data;
  std::size_t extra;  // bytes of the second event sent before the cut
  core::StreamAllowances allowances;
  Lines log;
};

TEST(TurnOverRouter, AConnectionCutMidStream) {
  const CutCase cases[] = {
      {"nothing streamed, retries left: quiet", {kRoleOnly, kText, kStop, "[DONE]"}, 5, {3, 3}, {}},
      {"nothing streamed, no retries left: recorded", {kRoleOnly, kText, kStop, "[DONE]"}, 5, {0, 3},
       {"interrupted:model call failed: network error: ..."}},
      {"text streamed: recorded whatever the retries", {kText, kStop, "[DONE]"}, 5, {3, 3},
       {"text:Reading it.", "interrupted:model call failed: network error: ..."}},
  };
  for (const CutCase& c : cases) {
    SCOPED_TRACE(c.name);
    OverRouter r;
    r.chat.fake.on("POST", "/api/v1/chat/completions", cut_after_first(c.data, c.extra));
    auto got = r.call(c.allowances);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    auto* failed = std::get_if<core::StreamOutcome::Failed>(&got->v);
    ASSERT_NE(failed, nullptr) << got->v.index();
    EXPECT_TRUE(failed->failure.transient);
    EXPECT_TRUE(failed->failure.message.starts_with("model call failed: network error: ")) << failed->failure.message;
    EXPECT_EQ(r.session_log(), c.log);
  }
}

TEST(TurnOverRouter, TheDriverRetriesACutCallAndTheTurnGoesOn) {
  OverRouter r;
  r.chat.fake.on("POST", "/api/v1/chat/completions", cut_after_first({kRoleOnly, kText, kStop, "[DONE]"}, 5), 1);
  r.chat.fake.on("POST", "/api/v1/chat/completions", sse({kText, kStop, "[DONE]"}));
  const core::TurnParams params{ids::new_uuid_v7(), r.stop, nullptr, nullptr};
  auto got = r.drive<std::expected<core::TurnFlow, core::RunError>>(
      [&r, params]() { return core::run::drive_turn(&r.session, params, std::nullopt, &r.steps); });
  ASSERT_TRUE(got.has_value()) << got.error().message();
  auto* done = std::get_if<core::TurnFlow::Completed>(&got->v);
  ASSERT_NE(done, nullptr) << got->v.index();
  EXPECT_EQ(done->answer, std::optional<std::string>("Reading it."));
  EXPECT_EQ(r.chat_posts(), 2u);
  // The cut call left nothing in the session's log: no interruption, no failed turn.
  EXPECT_EQ(r.session_log(), (Lines{"text:Reading it.", "usage:42"}));
  EXPECT_TRUE(r.steps.calls.empty());
}

}  // namespace corvane_turn_over_router_test
