#pragma once
// A session over a real log on a manual clock whose model port streams what the test scripts: per call an
// opening refusal, or entries (items and a closing error) and whether the stream then ends or stalls.
// Scenarios run on the test thread; the clock moves only when nothing else can.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/async/channel.h"
#include "core/ingress.h"
#include "core/model_call.h"
#include "core/session.h"
#include "core/session_observer.h"
#include "events/event_payload.h"
#include "events/sqlite.h"
#include "fake_port.h"
#include "frame_rig.h"
#include "loop_rig.h"
#include "router/chat_stream.h"

namespace corvane_stream_rig {

using namespace corvane;
using corvane_frame_rig::LogRig;
using router::RouterError;
using router::StreamItem;
using Entry = router::ChatStreamEntry;

struct ScriptedCall {
  std::optional<RouterError> refuse;
  std::vector<Entry> entries;
  bool stall = false;  // the stream stays open after its entries
};

class ScriptPort final : public corvane_fake_port::FakePort {
 public:
  std::deque<ScriptedCall> script;
  std::vector<router::ChatRequest> requests;
  std::vector<std::optional<settings::ModelBinding>> with;  // the explicit binding of each call
  std::vector<async::Sender<Entry>> open_streams;

  asio::awaitable<std::expected<router::ChatStream, RouterError>> stream_turn(router::ChatRequest r) override {
    co_return open(std::move(r), std::nullopt);
  }
  asio::awaitable<std::expected<router::ChatStream, RouterError>> stream_turn_with(router::ChatRequest r,
                                                                                   settings::ModelBinding b) override {
    co_return open(std::move(r), std::move(b));
  }

 private:
  std::expected<router::ChatStream, RouterError> open(router::ChatRequest r, std::optional<settings::ModelBinding> b) {
    requests.push_back(std::move(r));
    with.push_back(std::move(b));
    if (script.empty()) {
      ADD_FAILURE() << "unscripted model call";
      return std::unexpected(RouterError(RouterError::ConfigError{"unscripted"}));
    }
    ScriptedCall call = std::move(script.front());
    script.pop_front();
    if (call.refuse) return std::unexpected(std::move(*call.refuse));
    auto [tx, rx] = async::unbounded_channel<Entry>();
    for (auto& e : call.entries) (void)tx.try_send(std::move(e));
    if (call.stall) open_streams.push_back(std::move(tx));
    return router::ChatStream(std::move(rx), async::CancellationToken{}, async::SemaphorePermit{});
  }
};

// Records deltas; hooks let a scenario act at a given delta (fire a token, queue an input, offer a nudge).
class DeltaObserver final : public core::SessionObserver {
 public:
  std::vector<std::string> seen;
  std::function<void(std::string_view)> on_thinking;
  std::function<void(std::string_view)> on_text;
  std::optional<core::ObserverNudge> nudge;
  std::vector<core::ObserverNudge> returned;
  void thinking_delta(std::string_view t, bool) override {
    seen.push_back("~" + std::string(t));
    if (on_thinking) on_thinking(t);
  }
  void text_delta(std::string_view t) override {
    seen.push_back(std::string(t));
    if (on_text) on_text(t);
  }
  void turn_begins() override {}
  void turn_ended() override {}
  void waiting() override {}
  std::optional<core::ObserverNudge> take_nudge() override { return std::exchange(nudge, std::nullopt); }
  void return_nudge(core::ObserverNudge n) override { returned.push_back(std::move(n)); }
};

inline Entry thinking(std::string t) { return StreamItem{StreamItem::Thinking{std::move(t), false}}; }
inline Entry text(std::string t) { return StreamItem{StreamItem::Text{std::move(t)}}; }
inline Entry finish(events::FinishReason r = events::FinishReason::Stop) { return StreamItem{StreamItem::Finish{r}}; }
inline Entry tool(std::string id, std::string name) {
  return StreamItem{StreamItem::ToolCall{std::move(id), std::move(name), nlohmann::json::object()}};
}
inline Entry usage(std::uint32_t prompt, std::uint32_t completion) {
  StreamItem::Usage u;
  u.prompt_tokens = prompt;
  u.completion_tokens = completion;
  return StreamItem{u};
}
inline Entry fail(RouterError e) { return std::unexpected(std::move(e)); }
inline ScriptedCall reply(std::vector<Entry> entries) { return ScriptedCall{std::nullopt, std::move(entries), false}; }
inline ScriptedCall refused(RouterError e) { return ScriptedCall{std::move(e), {}, false}; }

// Runs `fn` on `io` to its end. Whenever nothing has been ready for a while, `on_idle` (when set) may act,
// else `clock` moves a second (added to `*slept` when given). Work finishing on other threads (appends on
// the writer's thread, a fake server's replies) keeps the loop busy meanwhile; the scenario arms no timer
// while it awaits such work, so moving the clock then changes nothing but the wall time.
template <class T>
T drive_on(asio::io_context& io, ManualClock& clock, const std::function<bool()>& on_idle,
           std::chrono::nanoseconds* slept, std::function<asio::awaitable<T>()> fn) {
  std::optional<T> out;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { out.emplace(co_await fn()); },
                 [](std::exception_ptr e) {
                   if (e) ADD_FAILURE() << "the scenario threw";
                 });
  int idle = 0;
  for (long i = 0; i < 50'000'000; ++i) {
    io.restart();
    const auto ran = io.poll();
    if (out) return std::move(*out);
    if (ran > 0) {
      idle = 0;
      continue;
    }
    if (++idle < 64) {
      std::this_thread::yield();
      continue;
    }
    idle = 0;
    if (on_idle && on_idle()) continue;
    clock.advance(std::chrono::seconds(1));
    if (slept) *slept += std::chrono::seconds(1);
  }
  ADD_FAILURE() << "the scenario never ended";
  return T{};
}

// One line per row: "thinking:<text>", "text:<text>", "interrupted:<reason>", "prompt:<body>",
// "usage:<n>", "details", "nudge:<seqs>", else the kind.
inline std::vector<std::string> render_log(events::EventReader& reader) {
  std::vector<std::string> out;
  auto rows = reader.read_all();
  EXPECT_TRUE(rows.has_value());
  for (const auto& r : *rows) {
    namespace p = events::payload;
    const auto& v = r.payload.v;
    if (auto* t = std::get_if<p::AssistantThinkingAppended>(&v)) out.push_back("thinking:" + t->content);
    else if (auto* x = std::get_if<p::AssistantTextAppended>(&v)) out.push_back("text:" + x->content);
    else if (auto* i = std::get_if<p::AssistantInterrupted>(&v)) out.push_back("interrupted:" + i->reason);
    else if (auto* q = std::get_if<p::PromptReceived>(&v)) out.push_back("prompt:" + q->body);
    else if (auto* u = std::get_if<p::SessionContextUsageUpdated>(&v)) out.push_back("usage:" + std::to_string(u->tokens));
    else if (std::holds_alternative<p::AssistantReasoningDetails>(v)) out.push_back("details");
    else if (auto* n = std::get_if<p::ObserverNudgeDelivered>(&v)) out.push_back("nudge:" + std::to_string(n->origin_seqs.size()));
    else out.push_back(std::string(r.kind.view()));
  }
  return out;
}

struct StreamRig {
  LogRig rig;
  core::Session session;
  std::shared_ptr<ScriptPort> port = std::make_shared<ScriptPort>();
  std::shared_ptr<DeltaObserver> observer = std::make_shared<DeltaObserver>();
  corvane_loop_rig::ScriptedSteps steps;
  std::optional<core::IngressSender> tx;
  std::optional<core::SessionIngress> ingress;
  async::CancellationToken stop;
  async::CancellationToken interrupt;
  // Asked whenever only the clock can move things on; true when it acted (the clock then stays).
  std::function<bool()> on_idle;
  std::chrono::nanoseconds slept{0};

  StreamRig() {
    session.reader = rig.locked();
    session.log_writer = rig.writer();
    session.own_actor = std::string(corvane_frame_rig::kSelf);
    session.clock = rig.clock();
    session.scope_dir = rig.scope_dir();
    session.model_port = port;
    session.liveness_window = std::chrono::seconds(30);
    session.with_observer(observer);
    auto [sender, in] = core::SessionIngress::make(rig.clock());
    tx.emplace(std::move(sender));
    ingress.emplace(std::move(in));
  }
  ~StreamRig() { port->open_streams.clear(); }

  // Appends of `kind` fail with "refused by test".
  void refuse(std::string_view kind) {
    auto conn = events::sqlite::Connection::open(rig.db_path(), events::sqlite::OPEN_READWRITE, 5000);
    ASSERT_TRUE(conn.has_value());
    ASSERT_TRUE(conn->exec("CREATE TRIGGER refuse_one BEFORE INSERT ON events WHEN NEW.kind = '" + std::string(kind) +
                           "' BEGIN SELECT RAISE(ABORT, 'refused by test'); END;")
                    .has_value());
  }
  void send(core::IngressInput in) { ASSERT_TRUE(tx->try_send(std::move(in)).has_value()); }
  core::IngressInput redirect(std::string text) {
    return core::IngressInput::redirect(*rig.clock(), corvane_loop_rig::op_source(), std::move(text));
  }

  // Runs `fn` to its end on the log's io_context and clock (drive_on).
  template <class T>
  T drive(std::function<asio::awaitable<T>()> fn) {
    return drive_on<T>(rig.io(), *rig.clock(), on_idle, &slept, std::move(fn));
  }

  std::expected<core::StreamOutcome, core::RunError> call(core::StreamAllowances allowances = {3, 3},
                                                          bool with_interrupt = true) {
    router::ChatRequest request;
    router::ChatMessage m;
    m.content.v = router::MessageContent::Text{"go"};
    request.messages.push_back(std::move(m));
    auto holder = std::make_shared<router::ChatRequest>(std::move(request));
    std::optional<async::CancellationToken> token;
    if (with_interrupt) token = interrupt;
    return drive<std::expected<core::StreamOutcome, core::RunError>>([this, holder, token, allowances]() {
      return core::run::stream_model_turn(*holder, &session, stop, &*ingress, token, allowances);
    });
  }

  // One line per row: "thinking:<text>", "text:<text>", "interrupted:<reason>", "prompt:<body>",
  // "usage:<n>", "details", "nudge:<seqs>", else the kind.
  std::vector<std::string> log() { return render_log(rig.reader()); }
};

// "Reply:<answer or ->", "ToolCalls:<names>", "Cancelled", "TimedOut", "Failed:<kind>:<t|->:<message>",
// "Continue", "Stopped", or "error:<RunError>".
inline std::string render(const std::expected<core::StreamOutcome, core::RunError>& r) {
  if (!r) return "error:" + r.error().message();
  using O = core::StreamOutcome;
  const auto& v = r->v;
  if (auto* reply = std::get_if<O::Reply>(&v)) return "Reply:" + reply->answer.value_or("-");
  if (auto* calls = std::get_if<O::ToolCalls>(&v)) {
    std::string s = "ToolCalls:";
    for (const auto& c : calls->calls) s += c.name + ",";
    return s;
  }
  if (std::holds_alternative<O::Cancelled>(v)) return "Cancelled";
  if (std::holds_alternative<O::TimedOut>(v)) return "TimedOut";
  if (std::holds_alternative<O::Continue>(v)) return "Continue";
  if (std::holds_alternative<O::Stopped>(v)) return "Stopped";
  const auto& f = std::get<O::Failed>(v).failure;
  return "Failed:" + std::to_string(static_cast<int>(f.kind)) + ":" + (f.transient ? "t" : "-") + ":" + f.message;
}

}  // namespace corvane_stream_rig
