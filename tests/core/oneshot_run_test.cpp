// One-shot runs over a scripted model port, tool set and gate: the submission that ends a run, the bounds
// on refusals, empty tool-call turns, review blocks and turns, and the lease and the cancel token.
#include <gtest/gtest.h>

#include "core/oneshot_run.h"
#include "stream_rig.h"
#include "tool_fakes.h"

namespace corvane_oneshot_run_test {

using namespace corvane_stream_rig;
using namespace corvane_tool_fakes;

const std::string kSubmit = "SubmitPreDrafts";

ScriptedCall calls(std::string name, nlohmann::json args = nlohmann::json::object()) {
  return reply({StreamItem{StreamItem::ToolCall{"c-" + name, std::move(name), std::move(args)}},
                finish(events::FinishReason::ToolCalls)});
}
ScriptedCall empty_tool_turn() { return reply({finish(events::FinishReason::ToolCalls)}); }
Scripted refusal(std::string why) { return Scripted{ToolOutput::failed(std::move(why))}; }
Scripted accepted() { return Scripted{ToolOutput::inline_text("accepted")}; }

class Lease final : public core::LeaseGuard {
 public:
  std::deque<std::optional<std::string>> answers;
  asio::awaitable<std::optional<std::string>> lost() override {
    if (answers.empty()) co_return std::nullopt;
    auto a = std::move(answers.front());
    answers.pop_front();
    co_return a;
  }
};

struct OneShot : StreamRig {
  std::shared_ptr<ToolState> tools = std::make_shared<ToolState>();
  std::shared_ptr<std::deque<GateDecision>> gate = std::make_shared<std::deque<GateDecision>>();
  std::shared_ptr<Lease> lease = std::make_shared<Lease>();
  core::OneShotContext ctx;
  OneShot() {
    ctx.tools = std::make_shared<FakeTools>(tools);
    ctx.tool_names = {"Read", kSubmit};
    ctx.gate = std::make_shared<FakeGate>(gate);
    ctx.lease = lease;
  }
  std::expected<nlohmann::json, core::OneShotError> run() {
    return drive<std::expected<nlohmann::json, core::OneShotError>>([this]() {
      return core::oneshot::run("the material", port, "you consolidate", &ctx, kSubmit, stop);
    });
  }
  // The text the model was last given as a tool result.
  std::string last_tool_text() {
    const auto& messages = port->requests.back().messages;
    return std::get<router::MessageContent::Text>(messages.back().content.v).text;
  }
};

std::string render(const std::expected<nlohmann::json, core::OneShotError>& r) {
  if (r) return "submitted:" + r->dump();
  return "error:" + r.error().message();
}

struct Case {
  std::string name;
  std::function<void(OneShot&)> setup;
  std::string outcome;  // ends in "*": its beginning
  std::size_t model_calls;
};

TEST(OneShotRun, EdgeCases) {
  const nlohmann::json drafts = {{"drafts", nlohmann::json::array({"a"})}};
  std::vector<Case> cases{
      {"the first turn submits", [&](OneShot& r) {
         r.port->script.push_back(calls(kSubmit, drafts));
         r.tools->script.push_back(accepted());
       },
       "submitted:" + drafts.dump(), 1},
      {"a plain answer names the submit tool", [](OneShot& r) { r.port->script.push_back(reply({text("done"), finish()})); },
       "error:the model ended its turn without calling `SubmitPreDrafts`", 1},
      {"four refusals, then the fifth call is accepted", [&](OneShot& r) {
         for (int i = 0; i < 5; ++i) r.port->script.push_back(calls(kSubmit, {{"try", i}}));
         for (int i = 0; i < 4; ++i) r.tools->script.push_back(refusal("duplicate " + std::to_string(i)));
         r.tools->script.push_back(accepted());
       },
       "submitted:{\"try\":4}", 5},
      {"the fifth refusal ends the run", [](OneShot& r) {
         for (int i = 0; i < 5; ++i) {
           r.port->script.push_back(calls(kSubmit));
           r.tools->script.push_back(refusal("duplicate " + std::to_string(i)));
         }
       },
       "error:`SubmitPreDrafts` refused 5 submissions and none were committable; the last: duplicate 4", 5},
      {"three empty tool-call turns are a provider fault", [](OneShot& r) {
         for (int i = 0; i < 3; ++i) r.port->script.push_back(empty_tool_turn());
       },
       "error:provider fault: the model ended 3 turns declaring tool calls but streaming none*", 3},
      {"two empty turns, a real call, then the count starts again", [&](OneShot& r) {
         r.port->script = {empty_tool_turn(), empty_tool_turn(), calls("Read"), empty_tool_turn(), empty_tool_turn(),
                           calls(kSubmit, drafts)};
         r.tools->script = {Scripted{}, accepted()};
       },
       "submitted:" + drafts.dump(), 6},
      {"an ask is answered with the approval-unavailable text", [&](OneShot& r) {
         r.gate->push_back(GateDecision{GateDecision::NeedsApproval{"outside the scope", std::nullopt}});
         r.port->script = {calls("Read"), reply({text("giving up"), finish()})};
       },
       "error:the model ended its turn without calling `SubmitPreDrafts`", 2},
      {"three review blocks in a row abort", [](OneShot& r) {
         for (int i = 0; i < 3; ++i) {
           r.gate->push_back(GateDecision{GateDecision::Block{"risky " + std::to_string(i), "b3-x", true}});
           r.port->script.push_back(calls("Read"));
         }
       },
       "error:aborted on safety: 3 consecutive safety-classifier blocks in this one-shot; the last was: risky 2", 3},
      {"a tool that escalates lacks the authority", [](OneShot& r) {
         r.port->script.push_back(calls("Read"));
         r.tools->script.push_back(Scripted{std::unexpected(ToolError(ToolError::Escalated{"need a human"}))});
       },
       "error:`Read` requires an authority a background one-shot does not have: need a human", 1},
      {"the lease is lost before the second turn", [](OneShot& r) {
         r.lease->answers = {std::nullopt, "claim expired"};
         r.port->script.push_back(calls("Read"));
       },
       "error:lease lost: claim expired", 1},
      {"a call of an unknown tool is answered and the run goes on", [&](OneShot& r) {
         r.port->script = {calls("Nope"), calls(kSubmit, drafts)};
         r.tools->script = {accepted()};
       },
       "submitted:" + drafts.dump(), 2},
      {"128 turns of tool calls without a submission", [](OneShot& r) {
         for (int i = 0; i < 128; ++i) r.port->script.push_back(calls("Read"));
       },
       "error:no accepted `SubmitPreDrafts` call within 128 model turns", 128},
      {"a model error ends the run unretried", [](OneShot& r) { r.port->script.push_back(refused(RouterError::Network{"reset"})); },
       "error:network error: reset", 1},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    OneShot r;
    c.setup(r);
    const std::string got = render(r.run());
    if (c.outcome.ends_with("*"))
      EXPECT_TRUE(got.starts_with(c.outcome.substr(0, c.outcome.size() - 1))) << got;
    else
      EXPECT_EQ(got, c.outcome);
    EXPECT_EQ(r.port->requests.size(), c.model_calls);
    if (c.name.starts_with("an ask")) {
      EXPECT_EQ(r.last_tool_text(),
                "outside the scope \xE2\x80\x94 approval is unavailable in a background one-shot, so this action cannot run. "
                "Proceed without it.");
      EXPECT_TRUE(r.tools->calls.empty()) << "a held call never runs";
    }
    if (c.name.starts_with("a call of an unknown")) {
      EXPECT_EQ(r.port->requests.back().messages[3].tool_call_id, std::optional<std::string>("c-Nope"));
      EXPECT_EQ(std::get<router::MessageContent::Text>(r.port->requests.back().messages[3].content.v).text,
                "unknown tool: Nope. Available tools: Read, SubmitPreDrafts");
    }
  }
}

TEST(OneShotRun, CancelWhileTheModelStreams) {
  OneShot r;
  r.port->script.push_back(ScriptedCall{std::nullopt, {text("thinking it over")}, true});
  r.on_idle = [&r] {
    if (r.port->requests.empty() || r.stop.is_cancelled()) return false;
    r.stop.cancel();
    return true;
  };
  EXPECT_EQ(render(r.run()), "error:cancelled");
  EXPECT_TRUE(r.tools->calls.empty());
}

TEST(OneShotRun, TheConversationGrowsByTheTurnsAndTheirResults) {
  OneShot r;
  r.port->script = {calls("Read", {{"path", "a"}}), calls(kSubmit, {{"ok", true}})};
  r.tools->script = {Scripted{ToolOutput::inline_text("contents of a")}, accepted()};
  EXPECT_EQ(render(r.run()), "submitted:{\"ok\":true}");
  ASSERT_EQ(r.port->requests.size(), 2u);
  const auto& second = r.port->requests[1];
  ASSERT_EQ(second.messages.size(), 4u);
  EXPECT_EQ(second.messages[0].role, router::ChatRole::System);
  EXPECT_EQ(second.messages[2].role, router::ChatRole::Assistant);
  ASSERT_EQ(second.messages[2].tool_calls.size(), 1u);
  EXPECT_EQ(second.messages[2].tool_calls[0].args, nlohmann::json({{"path", "a"}}));
  EXPECT_EQ(second.messages[3].role, router::ChatRole::Tool);
  EXPECT_EQ(std::get<router::MessageContent::Text>(second.messages[3].content.v).text, "contents of a");
  EXPECT_TRUE(second.reasoning);
  EXPECT_EQ(second.tools.size(), 2u);
}

}  // namespace corvane_oneshot_run_test
