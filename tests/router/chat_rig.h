#pragma once
// A router whose every upstream is one fake HTTPS server (the real hosts kept in the addresses), its
// own task log on disk, plan credential sources that can be scripted, and recording hooks. A scenario
// runs as one coroutine on the test thread's io_context; run() returns once every task it started (the
// stream pump and the cost step included) has ended.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/uuid.h"
#include "events/event_log.h"
#include "events/event_payload.h"
#include "events/event_scope.h"
#include "events/reader.h"
#include "events/sqlite.h"
#include "router/chat_call.h"
#include "router/chat_stream.h"
#include "router/rate_limits.h"
#include "router/router.h"
#include "settings/document/settings.h"
#include "settings/openrouter/alias.h"
#include "settings/openrouter/catalog_cache.h"
#include "settings/plans/plan_catalog.h"
#include "testkit/http_support.h"
#include "testkit/temp_dir.h"

namespace corvane::router::chat_testing {

using settings::EndpointKind;
using settings::ModelBinding;
using settings::PlanProviderId;
using testkit::FakeHttps;
using testkit::FakeReply;
using testkit::FakeRequest;

inline constexpr std::string_view kChatGptBase = "https://chatgpt.com/backend-api/codex";
inline constexpr std::string_view kXaiBase = "https://api.x.ai/v1";
inline constexpr std::string_view kKimiBase = "https://api.kimi.com/coding/v1";
inline constexpr std::string_view kMinimaxBase = "https://api.minimax.io/v1";

inline std::string plan_base(PlanProviderId plan) {
  switch (plan) {
    case PlanProviderId::ChatGpt:
      return std::string(kChatGptBase);
    case PlanProviderId::Xai:
      return std::string(kXaiBase);
    case PlanProviderId::Kimi:
      return std::string(kKimiBase);
    case PlanProviderId::MiniMax:
      return std::string(kMinimaxBase);
  }
  return {};
}

// Credentials as plain texts, for scripting.
struct Creds {
  std::string token;
  std::optional<std::string> account_id;
  std::string base;
  PlanCredentials make() const { return PlanCredentials{settings::SecretString(token), account_id, base}; }
};

class ScriptedTokens final : public PlanTokenSource {
 public:
  explicit ScriptedTokens(Creds current) : current_(std::move(current)) {}
  // What each refresh gives, in order; an empty script fails the refresh with Auth.
  std::deque<std::expected<Creds, RouterError>> refreshes;
  int current_asks = 0;
  int refresh_asks = 0;

  asio::awaitable<std::expected<PlanCredentials, RouterError>> current() override {
    ++current_asks;
    co_return current_.make();
  }
  asio::awaitable<std::expected<PlanCredentials, RouterError>> refresh() override {
    ++refresh_asks;
    if (refreshes.empty()) co_return std::unexpected(RouterError::Auth{EndpointKind::OpenRouter, "no refresh scripted"});
    auto next = std::move(refreshes.front());
    refreshes.pop_front();
    if (!next) co_return std::unexpected(next.error());
    co_return next->make();
  }
  Creds current_;
};

class RecordingUsage final : public PlanUsageObserver {
 public:
  std::vector<RateLimitSnapshot> snapshots;
  std::vector<std::optional<std::uint64_t>> readings;
  std::optional<std::uint64_t> answer;
  void observe_rate_limits(RateLimitSnapshot&& s) override { snapshots.push_back(std::move(s)); }
  std::optional<std::uint64_t> observe_balance(std::optional<std::uint64_t> reading) override {
    readings.push_back(reading);
    return answer;
  }
};

class RecordingCredits final : public CreditObserver {
 public:
  std::vector<std::string> calls;
  void on_out_of_credits() override { calls.push_back("out"); }
  void on_call_succeeded() override { calls.push_back("ok"); }
};

class RecordingSafety final : public SafetyCallObserver {
 public:
  std::vector<std::string> calls;
  void call_refused(std::string_view model, std::string_view upstream, std::string_view text) override {
    calls.push_back("refused " + std::string(model) + " | " + std::string(upstream) + " | " + std::string(text));
  }
  void call_succeeded() override { calls.push_back("ok"); }
};

inline ChatRequest simple_request(std::string session = "session-1") {
  ChatRequest r;
  ChatMessage m;
  m.role = ChatRole::User;
  m.content.v = MessageContent::Text{"hello"};
  r.messages.push_back(std::move(m));
  r.session_key = std::move(session);
  return r;
}

inline ModelBinding bind(EndpointKind kind, std::string model = "m-1", std::string upstream = "") {
  return ModelBinding{std::move(model), std::move(upstream), std::nullopt, kind};
}

// The path of a plan's chat endpoint under its fake base.
inline std::string chat_path(PlanProviderId plan) {
  std::string base = plan_base(plan);
  const auto after_host = base.find('/', std::string("https://").size());
  return base.substr(after_host) + settings::plan_provider(plan).chat_path;
}

struct ChatRig {
  testkit::TempDir dir{"corvane-chat"};
  std::filesystem::path db;
  std::shared_ptr<ManualClock> clock =
      std::make_shared<ManualClock>(Clock::system_time(std::chrono::seconds(1'700'000'000)));
  asio::io_context io;
  std::optional<events::WriterHandle> writer;
  FakeHttps fake{{.hosts = {"openrouter.ai", "chatgpt.com", "api.x.ai", "api.kimi.com", "api.minimax.io"}}};
  net::ScopedTransportOverride route{{"127.0.0.1", fake.port(), fake.ca_pem()}};
  std::shared_ptr<settings::ModelsCatalog> models = std::make_shared<settings::ModelsCatalog>(clock);
  std::shared_ptr<settings::PlanCatalogs> plans = std::make_shared<settings::PlanCatalogs>(clock, models);
  std::array<std::shared_ptr<ScriptedTokens>, 4> tokens;
  std::array<std::shared_ptr<RecordingUsage>, 4> usage;
  std::shared_ptr<RecordingCredits> credits = std::make_shared<RecordingCredits>();
  std::shared_ptr<RecordingSafety> safety = std::make_shared<RecordingSafety>();
  std::unique_ptr<Router> router;

  explicit ChatRig(settings::Settings s = {}) {
    const auto task = ids::new_uuid_v7();
    const auto folder = dir / ("task-" + task.to_string());
    std::filesystem::create_directories(folder);
    db = folder / "events.db";
    auto log = events::EventLog::open(db, events::EventScope::task(task), clock);
    EXPECT_TRUE(log.has_value()) << log.error().message();
    writer = std::move(*log).into_writer();
    RouterOptions options;
    options.clock = clock;
    options.executor = io.get_executor();
    options.endpoint_cache = std::make_shared<settings::CatalogCache>(clock);
    options.aliases = settings::alias::make_cache(clock);
    options.plan_catalogs = plans;
    auto made = Router::make(std::make_shared<const settings::Settings>(std::move(s)), *writer,
                             settings::SecretString("sk-or-test"), std::move(options));
    EXPECT_TRUE(made.has_value());
    router = std::move(*made);
    router->with_credit_observer(credits).with_safety_observer(safety);
    for (auto plan : {PlanProviderId::ChatGpt, PlanProviderId::Xai, PlanProviderId::Kimi, PlanProviderId::MiniMax}) {
      const auto i = static_cast<std::size_t>(plan);
      tokens[i] = std::make_shared<ScriptedTokens>(Creds{"tok-1", std::nullopt, plan_base(plan)});
      usage[i] = std::make_shared<RecordingUsage>();
      router->with_plan_credentials(plan, tokens[i]).with_plan_usage_sink(plan, usage[i]);
    }
    // Cost lookups of OpenRouter generations answer at once.
    fake.on("GET", "/api/v1/generation", FakeReply::json(200, R"({"data":{"total_cost":0.0025}})"));
  }
  ~ChatRig() {
    router.reset();
    io.stop();
    writer.reset();
  }

  ScriptedTokens& tokens_of(PlanProviderId plan) { return *tokens[static_cast<std::size_t>(plan)]; }
  RecordingUsage& usage_of(PlanProviderId plan) { return *usage[static_cast<std::size_t>(plan)]; }

  // Runs `fn` and everything it starts to the end.
  void run(std::function<asio::awaitable<void>()> fn) {
    asio::co_spawn(io, std::move(fn), testkit::rethrow_into_test);
    io.restart();
    io.run();
  }

  // Opens a stream and reads it to its end.
  struct Read {
    std::optional<RouterError> refused;  // open_stream's error
    std::vector<ChatStreamEntry> entries;
  };
  Read stream(ModelBinding binding, ChatRequest request = simple_request(), std::string role = "orchestrator") {
    Read out;
    run([&]() -> asio::awaitable<void> {
      auto open = chat::open_stream(*router, role, binding, std::move(request), std::nullopt, false);
      auto opened = co_await std::move(open);
      if (!opened) {
        out.refused = opened.error();
        co_return;
      }
      for (;;) {
        auto next = opened->next();
        auto entry = co_await std::move(next);
        if (!entry) break;
        out.entries.push_back(std::move(*entry));
      }
    });
    return out;
  }

  // Refuses appends of `kind` with the message "refused by test".
  void refuse(std::string_view kind) {
    auto conn = events::sqlite::Connection::open(db, events::sqlite::OPEN_READWRITE, 5000);
    ASSERT_TRUE(conn.has_value());
    ASSERT_TRUE(conn->exec("CREATE TRIGGER refuse_one BEFORE INSERT ON events WHEN NEW.kind = '" + std::string(kind) +
                           "' BEGIN SELECT RAISE(ABORT, 'refused by test'); END;")
                    .has_value());
  }

  std::vector<events::EventRecord> rows() {
    auto reader = events::EventReader::open(db);
    EXPECT_TRUE(reader.has_value());
    auto all = reader->read_all();
    EXPECT_TRUE(all.has_value());
    return std::move(*all);
  }
  std::vector<std::string> kinds() {
    std::vector<std::string> out;
    for (const auto& r : rows()) out.emplace_back(std::string_view(r.kind));
    return out;
  }
  template <class P>
  std::optional<P> first() {
    for (const auto& r : rows()) {
      if (auto* p = std::get_if<P>(&r.payload.v)) return *p;
    }
    return std::nullopt;
  }
};

inline std::string cut(std::string text, std::size_t n = 70) {
  if (text.size() > n) text = text.substr(0, n) + "...";
  return text;
}

// One line per entry, for comparing whole streams; none for Progress (where the transport splits the
// body decides how many come).
inline std::optional<std::string> render(const ChatStreamEntry& entry) {
  if (!entry) return "error:" + cut(entry.error().message());
  struct R {
    std::optional<std::string> operator()(const StreamItem::Thinking& t) const {
      return std::string(t.headline ? "headline:" : "thinking:") + t.text;
    }
    std::optional<std::string> operator()(const StreamItem::ReasoningDetails& d) const { return "details:" + d.details.dump(); }
    std::optional<std::string> operator()(const StreamItem::Text& t) const { return "text:" + t.text; }
    std::optional<std::string> operator()(const StreamItem::ToolCallStarted& t) const {
      return "started:" + t.call_id + ":" + t.tool_name + ":" + t.partial_args.value_or("-");
    }
    std::optional<std::string> operator()(const StreamItem::ToolCall& t) const {
      return "call:" + t.call_id + ":" + t.tool_name + ":" + t.args.dump();
    }
    std::optional<std::string> operator()(const StreamItem::Usage& u) const {
      return "usage:" + std::to_string(u.prompt_tokens) + "/" + std::to_string(u.completion_tokens) +
             " cost=" + (u.cost_usd_micros ? std::to_string(*u.cost_usd_micros) : "-");
    }
    std::optional<std::string> operator()(const StreamItem::Finish& f) const {
      return "finish:" + std::to_string(static_cast<int>(f.reason));
    }
    std::optional<std::string> operator()(const StreamItem::Progress&) const { return std::nullopt; }
  };
  return std::visit(R{}, entry->v);
}

inline std::vector<std::string> render_all(const std::vector<ChatStreamEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) {
    if (auto line = render(e)) out.push_back(std::move(*line));
  }
  return out;
}

inline std::string opt(const std::optional<std::uint64_t>& v) { return v ? std::to_string(*v) : "-"; }

// The call's terminal record in one line.
inline std::string render_terminal(const std::vector<events::EventRecord>& rows) {
  for (const auto& r : rows) {
    if (auto* c = std::get_if<events::payload::LlmCallCompleted>(&r.payload.v)) {
      return "completed finish=" + std::to_string(static_cast<int>(c->finish_reason)) + " tokens=" +
             std::to_string(c->prompt_tokens) + "/" + std::to_string(c->completion_tokens) +
             " cost=" + opt(c->cost_usd_micros) + " credits=" + opt(c->plan_credits_micros);
    }
    if (auto* f = std::get_if<events::payload::LlmCallFailed>(&r.payload.v)) {
      return std::string("failed retryable=") + (f->retryable ? "1" : "0") + " " + cut(std::string(std::string_view(f->reason)));
    }
    if (auto* c = std::get_if<events::payload::LlmCallCancelled>(&r.payload.v)) {
      return "cancelled by=" + std::string(std::string_view(c->by_actor));
    }
  }
  return "none";
}

}  // namespace corvane::router::chat_testing
