// The session model port over a real router (its session records, its settings snapshots, its catalog
// warm-ups) and the fake HTTPS provider, and the web search a session hands its tool.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/router_model_port.h"
#include "router/chat_rig.h"
#include "router/web_search.h"

namespace corvane::core::router_model_port_test {

using namespace corvane::router::chat_testing;
using settings::ModelRole;

constexpr std::string_view kNoLeader = "configuration error: no model is bound for leader \xE2\x80\x94 pick one in Settings";

std::string endpoints_body(std::uint64_t window) {
  return R"({"data":{"endpoints":[{"tag":"deepinfra","provider_name":"DeepInfra","context_length":)" +
         std::to_string(window) + R"(,"supported_parameters":[]}]}})";
}

FakeReply good_stream() {
  FakeReply r = FakeReply::sse({R"({"id":"gen-1","choices":[{"delta":{"content":"hi"}}]})", "[DONE]"});
  r.content_type = "text/event-stream";
  return r;
}

settings::Settings leader_on(std::optional<std::string> model) {
  settings::Settings s;
  if (model) s.bindings[ModelRole::Leader] = bind(EndpointKind::OpenRouter, *model, "deepinfra");
  return s;
}

struct Port : ::testing::Test {
  explicit Port(settings::Settings s = leader_on("a/one")) : rig(std::move(s)) {
    rig.fake.on("GET", "/api/v1/models/a/one/endpoints", FakeReply::json(200, endpoints_body(64'000)));
    rig.fake.on("GET", "/api/v1/models/b/two/endpoints", FakeReply::json(200, endpoints_body(128'000)));
    rig.fake.on("POST", "/api/v1/chat/completions", good_stream());
  }
  ChatRig rig;
  // The rig owns the router; the ports only borrow it.
  std::shared_ptr<router::Router> shared{rig.router.get(), [](router::Router*) {}};

  std::shared_ptr<RouterModelPort> attach(std::string key = "s1", ModelRole role = ModelRole::Leader) {
    return router_session::attach(shared, std::move(key), role, std::nullopt);
  }
  // Opens one streamed call through the port and reads it out; the refusal's display text, or "open".
  std::string call(ModelPort& port, std::optional<ModelBinding> with = std::nullopt) {
    std::string out;
    rig.run([&]() -> asio::awaitable<void> {
      auto open = with ? port.stream_turn_with(simple_request("ignored"), *with) : port.stream_turn(simple_request("ignored"));
      auto opened = co_await std::move(open);
      if (!opened) {
        out = opened.error().message();
        co_return;
      }
      out = "open";
      for (;;) {
        auto next = opened->next();
        auto entry = co_await std::move(next);
        if (!entry) break;
      }
    });
    return out;
  }
  // The model named in the last chat request the provider saw.
  std::string last_model() {
    std::string model;
    for (const auto& r : rig.fake.requests()) {
      if (r.method != "POST") continue;
      model = nlohmann::json::parse(r.body).value("model", "");
    }
    return model;
  }
  std::uint32_t resolve(ModelPort& port) {
    std::uint32_t out = 99;
    rig.run([&]() -> asio::awaitable<void> {
      auto w = port.resolve_context_window();
      out = co_await std::move(w);
    });
    return out;
  }
  std::uint32_t window_for(ModelPort& port, std::optional<ModelBinding> b) {
    std::uint32_t out = 99;
    rig.run([&]() -> asio::awaitable<void> {
      auto w = port.context_window_for(std::move(b));
      out = co_await std::move(w);
    });
    return out;
  }
  void apply(settings::Settings s) { rig.router->apply_settings(std::make_shared<const settings::Settings>(std::move(s))); }
};

struct UnboundPort : Port {
  UnboundPort() : Port(leader_on(std::nullopt)) {}
};

TEST_F(UnboundPort, NothingBoundRefusesTheTurnCallButNotACallWithItsOwnBinding) {
  auto port = attach();
  EXPECT_EQ(call(*port), kNoLeader);
  EXPECT_EQ(port->context_window(), 0u);
  EXPECT_EQ(resolve(*port), 0u);
  EXPECT_EQ(window_for(*port, std::nullopt), 0u);
  // Pinning nothing leaves nothing pinned: the next lookup sees the binding settings give later.
  port->pin_turn_binding();
  EXPECT_EQ(port->turn_binding(), std::nullopt);
  apply(leader_on("b/two"));
  EXPECT_EQ(port->turn_binding()->model, "b/two");

  // An explicit binding never needs one in force, and the request goes out under the session's key.
  auto other = attach("s2");
  EXPECT_EQ(call(*other, bind(EndpointKind::OpenRouter, "a/one", "deepinfra")), "open");
  EXPECT_EQ(last_model(), "a/one");
  EXPECT_EQ(other->turn_binding()->model, "b/two") << "stream_turn_with leaves the turn binding alone";
  EXPECT_EQ(rig.first<events::payload::LlmCallStarted>().has_value(), true);
}

TEST_F(Port, APinnedTurnBindingOutlivesASettingsChangeUntilClearedOrRepinned) {
  auto port = attach();
  port->pin_turn_binding();
  apply(leader_on("b/two"));
  EXPECT_EQ(call(*port), "open");
  EXPECT_EQ(last_model(), "a/one");
  port->pin_turn_binding();
  EXPECT_EQ(call(*port), "open");
  EXPECT_EQ(last_model(), "b/two");

  // A call with nothing pinned pins what it used; clearing lets the next call look again.
  port->clear_turn_binding();
  port->set_session_binding(bind(EndpointKind::OpenRouter, "a/one", "deepinfra"));
  EXPECT_EQ(call(*port), "open");
  EXPECT_EQ(last_model(), "a/one");
  port->set_session_binding(std::nullopt);
  EXPECT_EQ(call(*port), "open");
  EXPECT_EQ(last_model(), "a/one") << "still pinned by the previous call";
  port->clear_turn_binding();
  EXPECT_EQ(call(*port), "open");
  EXPECT_EQ(last_model(), "b/two");
}

TEST_F(Port, WindowsFollowTheBindingInForceAndTheSessionEntry) {
  auto port = attach();
  EXPECT_EQ(resolve(*port), 64'000u) << "the role's binding, fetched from the catalog";
  EXPECT_EQ(port->context_window(), 64'000u) << "now cached";
  EXPECT_EQ(window_for(*port, bind(EndpointKind::OpenRouter, "b/two", "deepinfra")), 128'000u);
  EXPECT_EQ(window_for(*port, std::nullopt), 64'000u);

  // The session's own binding wins over the role's; clearing it stores the role binding's window.
  port->set_session_binding(bind(EndpointKind::OpenRouter, "b/two", "deepinfra"));
  EXPECT_EQ(port->session_binding()->model, "b/two");
  EXPECT_EQ(port->context_window(), 128'000u);
  EXPECT_EQ(rig.router->session_model_view("s1")->context_window, 128'000u);
  port->set_session_binding(std::nullopt);
  EXPECT_EQ(port->session_binding(), std::nullopt);
  EXPECT_EQ(rig.router->session_model_view("s1")->context_window, 64'000u);

  // A pinned turn binding decides the window without being the session's binding.
  port->set_session_binding(bind(EndpointKind::OpenRouter, "b/two", "deepinfra"));
  port->pin_turn_binding();
  port->set_session_binding(std::nullopt);
  EXPECT_EQ(port->context_window(), 128'000u);
  EXPECT_EQ(port->role_binding()->model, "a/one");

  // Usage: the view shows the reported tokens; the window is the catalog's while it knows one...
  port->report_context_usage(1200, 200'000);
  auto view = rig.router->session_model_view("s1");
  EXPECT_EQ(view->context_tokens, 1200u);
  EXPECT_EQ(view->context_window, 64'000u);
  // ...and the reported one for a model it does not know.
  port->set_session_binding(bind(EndpointKind::OpenRouter, "c/unknown", "x"));
  port->report_context_usage(1200, 200'000);
  EXPECT_EQ(rig.router->session_model_view("s1")->context_window, 200'000u);

  port->set_compaction_state(router::compaction::kCompacting);
  EXPECT_EQ(rig.router->session_model_view("s1")->compaction_state, router::compaction::kCompacting);
}

class RecordingSink final : public router::WakeBindingSink {
 public:
  std::vector<std::pair<std::string, settings::WakeBindingDirective>> settled_;
  void settled(std::string key, settings::WakeBindingDirective d) override { settled_.emplace_back(std::move(key), std::move(d)); }
};

TEST_F(Port, DirectivesAndCommittedTransactionsComeFromTheSettingsSnapshot) {
  auto port = attach();
  EXPECT_EQ(port->pending_wake_binding(), std::nullopt);
  // With no sink installed, settling is a no-op.
  const settings::WakeBindingDirective pin{settings::WakeBindingDirective::Pin{bind(EndpointKind::OpenRouter, "b/two")}};
  port->settle_wake_binding(pin);

  settings::Settings s = leader_on("a/one");
  s.pending_wake_bindings["s1"] = pin;
  s.pending_wake_bindings["s2"] = settings::WakeBindingDirective{settings::WakeBindingDirective::Clear{}};
  s.committed_role_binding_transactions[ModelRole::Planner] = {"tx-planner"};
  s.committed_role_binding_transactions[ModelRole::Leader] = {"tx-leader"};
  rig.router->store_settings(std::make_shared<const settings::Settings>(std::move(s)));
  EXPECT_EQ(port->pending_wake_binding(), pin);
  EXPECT_TRUE(port->is_role_binding_committed("tx-leader"));
  EXPECT_FALSE(port->is_role_binding_committed("tx-planner")) << "listed for another role only";
  EXPECT_FALSE(port->is_role_binding_committed("tx-lead"));

  auto sink = std::make_shared<RecordingSink>();
  ASSERT_TRUE(rig.router->set_wake_binding_sink(sink));
  port->settle_wake_binding(pin);
  ASSERT_EQ(sink->settled_.size(), 1u);
  EXPECT_EQ(sink->settled_[0].first, "s1");
  EXPECT_EQ(sink->settled_[0].second, pin);
}

TEST_F(Port, TwoPortsOfTheClassifierShareOneEntryUntilEitherIsDropped) {
  settings::Settings s;
  s.bindings[ModelRole::AutoModeSafety] = bind(EndpointKind::OpenRouter, "a/one", "deepinfra");
  apply(std::move(s));
  auto first = attach("auto-mode-classifier", ModelRole::AutoModeSafety);
  auto second = attach("auto-mode-classifier", ModelRole::AutoModeSafety);
  first->set_session_binding(bind(EndpointKind::OpenRouter, "b/two", "deepinfra"));
  EXPECT_EQ(second->session_binding()->model, "b/two") << "one entry for both";
  second->report_context_usage(10, 64'000);
  EXPECT_EQ(rig.router->session_model_view("auto-mode-classifier")->context_tokens, 10u);

  first.reset();
  EXPECT_EQ(rig.router->session_model_view("auto-mode-classifier"), std::nullopt);
  // The survivor falls back to its role's binding; its writes to the gone entry are dropped.
  EXPECT_EQ(second->session_binding(), std::nullopt);
  EXPECT_EQ(second->turn_binding()->model, "a/one");
  second->report_context_usage(20, 64'000);
  second->set_compaction_state(router::compaction::kError);
  second->set_session_binding(bind(EndpointKind::OpenRouter, "b/two", "deepinfra"));
  EXPECT_EQ(rig.router->session_model_view("auto-mode-classifier"), std::nullopt);
  EXPECT_EQ(second->session_binding(), std::nullopt);
  EXPECT_EQ(call(*second), "open");
  EXPECT_EQ(last_model(), "a/one");
}

TEST(RouterWebSearch, PassesResultsAndTurnsErrorsIntoTheirText) {
  ChatRig rig;
  std::shared_ptr<router::Router> shared{rig.router.get(), [](router::Router*) {}};
  RouterWebSearch search("s1", shared, std::nullopt);
  rig.fake.on("POST", "/api/v1/chat/completions",
              FakeReply::json(200, R"({"id":"gen-9","choices":[{"finish_reason":"stop","message":{"content":"x",)"
                                   R"("annotations":[{"type":"url_citation","url_citation":{"url":"https://a.example",)"
                                   R"("title":"A","content":"aaa"}}]}}],"usage":{"cost":0}})"));
  std::optional<std::expected<std::vector<WebSearchHit>, WebSearchError>> blank, found;
  rig.run([&]() -> asio::awaitable<void> {
    auto a = search.search("   ");
    blank.emplace(co_await std::move(a));
    auto b = search.search("corvane");
    found.emplace(co_await std::move(b));
  });
  ASSERT_FALSE(blank->has_value());
  EXPECT_EQ(blank->error().detail, "configuration error: web search query is empty");
  ASSERT_TRUE(found->has_value()) << found->error().detail;
  ASSERT_EQ(**found, (std::vector<WebSearchHit>{{"https://a.example", "A", "aaa"}}));
}

}  // namespace corvane::core::router_model_port_test
