// What a resumed session rebuilds from its log, and the loop's questions to the log, on real logs written
// through the event store.
#include "core/session_log.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_port.h"
#include "frame_rig.h"

namespace corvane_session_log_test {

using namespace corvane;
using namespace corvane_frame_rig;
using corvane_fake_port::binding;
using corvane_fake_port::FakePort;
namespace P = events::payload;

const Uuid kRun = *Uuid::parse("01890a5d-ac96-774b-bcce-b302099a8057");

events::EventPayload run_started() { return {P::RunStarted{kRun}}; }
events::EventPayload run_finished() { return {P::RunFinished{kRun, events::RunOutcome{}}}; }
events::EventPayload parked(std::string why, std::optional<std::int64_t> pending = std::nullopt) {
  return {P::EscalationParked{{events::HumanEscalation::AgentEscalation{std::move(why)}}, 77, pending}};
}
events::EventPayload reserved(events::ApprovalFloor floor) {
  return {P::EscalationParked{
      {events::HumanEscalation::ReservedAction{"Bash", "push", floor, std::nullopt}}, 78, std::nullopt}};
}
events::EventPayload ruling(std::int64_t escalation_seq) {
  return {P::RulingApplied{events::Ruling{escalation_seq, std::nullopt,
                                          events::RulerProvenance{events::RulerProvenance::Operator{}},
                                          events::RulingResolution{}, "ok", 0}}};
}
events::EventPayload model_binding(std::optional<std::string> model, std::optional<std::string> upstream,
                                   std::optional<std::string> effort = std::nullopt) {
  return {P::SessionModelBindingChanged{std::move(model), std::move(upstream), std::move(effort),
                                        events::EndpointKind::XaiPlan}};
}
events::EventPayload role_binding(std::string tx) { return {P::SessionRoleBindingPrepared{std::move(tx), "r", "u", {}}}; }
events::EventPayload usage(std::uint32_t tokens) { return {P::SessionContextUsageUpdated{tokens}}; }
events::EventPayload posed() { return {P::UserQuestionPosed{{}, 0}}; }
events::EventPayload suspended(std::string why) {
  return {P::AwaitingHumanEntered{{events::HumanEscalation::CannotVerify{std::move(why), std::nullopt}}, 5}};
}

struct Fixture {
  LogRig rig;
  std::shared_ptr<FakePort> port = std::make_shared<FakePort>();
  core::Session session;
  Fixture() {
    session.reader = rig.locked();
    session.model_port = port;
    session.own_actor = std::string(kSelf);
    session.role_prompt = "You are a worker.";
  }
  std::string recover_error() {
    auto r = core::run::recover_session_state(session);
    return r ? "ok" : r.error().message();
  }
};

TEST(Recovery, RunIdentity) {
  {
    Fixture f;
    f.rig.append(prompt("hi"));
    EXPECT_EQ(f.recover_error(), "cannot resume session: the log has no RunStarted to recover the run identity from");
    EXPECT_TRUE(f.port->calls.empty());
  }
  {
    Fixture f;
    f.rig.append(run_started());
    f.rig.append_raw("run.started", R"({"RunStarted":{"run_id":"not a uuid"}})");
    EXPECT_EQ(f.recover_error(), "cannot resume session: the log has no RunStarted to recover the run identity from");
  }
  {
    Fixture f;
    f.rig.append(run_started());
    auto r = core::run::recover_session_state(f.session);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(*r, kRun);
    // Nothing bound, no usage: the router hears none and 0.
    EXPECT_EQ(f.port->calls, (std::vector<std::string>{"binding none", "usage 0/0"}));
  }
}

TEST(Recovery, OpenEscalationsReplayRulingsInSeqOrder) {
  {
    Fixture f;
    f.rig.append(run_started());                       // 1
    const auto first = f.rig.append(parked("a", 4));   // 2
    f.rig.append(text("working"));                     // 3
    const auto second = f.rig.append(reserved(events::ApprovalFloor::Orchestrator));  // 4
    f.rig.append(ruling(first));                       // 5
    ASSERT_TRUE(core::run::recover_session_state(f.session).has_value());
    ASSERT_EQ(f.session.open_escalations.size(), 1u);
    EXPECT_EQ(f.session.newest_open_escalation(), second);
    const auto& entry = f.session.open_escalations.at(second);
    EXPECT_EQ(entry.floor, events::ApprovalFloor::Orchestrator);
    EXPECT_EQ(entry.parked_at_epoch_micros, 78);
  }
  {
    // A ruling recorded before the parking it names removes nothing.
    Fixture f;
    f.rig.append(run_started());                     // 1
    const auto early = f.rig.append(ruling(3));      // 2
    ASSERT_EQ(early, 2);
    const auto later = f.rig.append(parked("b", 9));  // 3
    f.rig.append(ruling(99));                        // a key never parked
    ASSERT_TRUE(core::run::recover_session_state(f.session).has_value());
    ASSERT_EQ(f.session.open_escalations.size(), 1u);
    EXPECT_EQ(f.session.open_escalations.at(later).pending_tool_use_seq, 9);
    EXPECT_EQ(f.session.open_escalations.at(later).floor, std::nullopt);
  }
}

TEST(Recovery, ModelBindingFieldCombinations) {
  struct Case {
    const char* name;
    events::EventPayload event;
    std::vector<std::string> calls;  // empty: recovery fails with the structural sentence
  };
  const std::vector<Case> cases{
      {"model and upstream", model_binding("m1", "u1", "high"), {"binding m1", "usage 0/0"}},
      {"model and upstream, no effort", model_binding("m1", "u1"), {"binding m1", "usage 0/0"}},
      {"nothing at all clears", model_binding(std::nullopt, std::nullopt), {"binding none", "usage 0/0"}},
      {"model without upstream", model_binding("m1", std::nullopt), {}},
      {"upstream without model", model_binding(std::nullopt, "u1"), {}},
      {"effort alone", model_binding(std::nullopt, std::nullopt, "low"), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.rig.append(run_started());
    f.rig.append(c.event);
    if (c.calls.empty()) {
      EXPECT_EQ(f.recover_error(), "cannot resume session: the latest session model binding event is structurally invalid");
      EXPECT_TRUE(f.port->calls.empty());
    } else {
      EXPECT_EQ(f.recover_error(), "ok");
      EXPECT_EQ(f.port->calls, c.calls);
    }
  }
  Fixture f;
  f.rig.append(run_started());
  f.rig.append(model_binding("m1", "u1", "high"));
  ASSERT_EQ(f.recover_error(), "ok");
  ASSERT_TRUE(f.port->own.has_value());
  EXPECT_EQ(*f.port->own, (settings::ModelBinding{"m1", "u1", "high", settings::EndpointKind::XaiPlan}));
}

TEST(Recovery, RoleBindingCountsOnlyWhenCommittedAndNewer) {
  struct Case {
    const char* name;
    bool role_first;
    bool committed;
    const char* binding;
  };
  const Case cases[] = {
      {"committed, newer", false, true, "binding none"},
      {"uncommitted, newer", false, false, "binding m1"},
      {"committed, older", true, true, "binding m1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    if (c.committed) f.port->committed = {"tx-1"};
    f.rig.append(run_started());
    if (c.role_first) f.rig.append(role_binding("tx-1"));
    f.rig.append(model_binding("m1", "u1"));
    if (!c.role_first) f.rig.append(role_binding("tx-1"));
    EXPECT_EQ(f.recover_error(), "ok");
    EXPECT_EQ(f.port->calls.front(), c.binding);
  }
  // Committed with no model-binding event at all.
  Fixture f;
  f.port->committed = {"tx-2"};
  f.rig.append(run_started());
  f.rig.append(role_binding("tx-2"));
  EXPECT_EQ(f.recover_error(), "ok");
  EXPECT_EQ(f.port->calls.front(), "binding none");
}

TEST(Recovery, ContextUsageAgainstCompaction) {
  enum class Order { UsageThenCompaction, CompactionThenUsage, UsageOnly, Neither };
  struct Case {
    const char* name;
    Order order;
    bool from_estimate;
    std::uint32_t used;  // when not from the estimate
  };
  const Case cases[] = {
      {"usage older than the compaction", Order::UsageThenCompaction, true, 0},
      {"usage newer than the compaction", Order::CompactionThenUsage, false, 50'000},
      {"no compaction", Order::UsageOnly, false, 50'000},
      {"neither: 0 without an estimate", Order::Neither, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.session.fixed_context_window = 200'000;
    f.rig.append(run_started());
    f.rig.append(model_binding("m1", "u1"));
    f.rig.append(prompt("first prompt with some words in it"));
    if (c.order == Order::UsageThenCompaction || c.order == Order::UsageOnly) f.rig.append(usage(50'000));
    if (c.order == Order::UsageThenCompaction || c.order == Order::CompactionThenUsage)
      f.rig.append(compaction("## Head\nwhere things stand", "handoff text"));
    if (c.order == Order::CompactionThenUsage) f.rig.append(usage(50'000));
    f.rig.append(prompt("after"));
    ASSERT_EQ(f.recover_error(), "ok");
    std::uint32_t expected = c.used;
    if (c.from_estimate) {
      auto estimate = f.session.estimate_frame();
      ASSERT_TRUE(estimate.has_value());
      expected = *estimate;
      EXPECT_GT(expected, 0u);
      EXPECT_NE(expected, 50'000u);
    }
    EXPECT_EQ(f.session.used_tokens, expected);
    // The router hears the binding first, then the usage with the session's window.
    EXPECT_EQ(f.port->calls, (std::vector<std::string>{"binding m1", "usage " + std::to_string(expected) + "/200000"}));
  }
}

TEST(Recovery, AwaitingAnswerOnlyForAQuestionAfterTheOpenCall) {
  struct Case {
    const char* name;
    std::vector<int> steps;  // 0 tool use, 1 its result, 2 question posed
    bool awaiting;
  };
  const Case cases[] = {
      {"open call, then question", {0, 2}, true},
      {"question, then open call", {2, 0}, false},
      {"answered call, then question", {0, 1, 2}, false},
      {"question only", {2}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.rig.append(run_started());
    std::int64_t call = 0;
    for (int step : c.steps) {
      if (step == 0) call = f.rig.append(tool_use("AskUserQuestion", "c1"));
      if (step == 1) f.rig.append(result(call, "done"));
      if (step == 2) f.rig.append(posed());
    }
    f.session.parked_on_question = !c.awaiting;  // recovery must set it either way
    ASSERT_EQ(f.recover_error(), "ok");
    EXPECT_EQ(f.session.parked_on_question, c.awaiting);
  }
}

TEST(SessionLog, RunBracketAndRuledEscalation) {
  Fixture f;
  auto bracket = [&] { return *core::run::read_run_bracket(f.session); };
  EXPECT_FALSE(bracket());
  f.rig.append(run_started());
  EXPECT_FALSE(bracket());
  f.rig.append(run_finished());
  EXPECT_TRUE(bracket());
  const auto frozen = f.rig.append(suspended("no rig"));
  f.rig.append(run_started());
  EXPECT_FALSE(bracket());

  auto esc = core::run::load_ruled_escalation(f.session, frozen);
  ASSERT_TRUE(esc.has_value());
  EXPECT_EQ(*esc, (events::HumanEscalation{events::HumanEscalation::CannotVerify{"no rig", std::nullopt}}));
  for (std::int64_t wrong : {frozen - 1, std::int64_t{999}}) {
    auto bad = core::run::load_ruled_escalation(f.session, wrong);
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().message(),
              "cannot resume session: ruling.escalation_seq does not name an AwaitingHumanEntered suspend event");
  }
}

TEST(SessionLog, NewestUnansweredCallAndPromptAtTheEnd) {
  Fixture f;
  EXPECT_EQ(*core::run::newest_unanswered_call(f.session), std::nullopt);
  EXPECT_FALSE(*core::run::log_ends_on_prompt(f.session));
  f.rig.append(prompt("go"));
  EXPECT_TRUE(*core::run::log_ends_on_prompt(f.session));
  f.rig.append_raw("llm.call.started", "{}");
  EXPECT_FALSE(*core::run::log_ends_on_prompt(f.session));

  const auto older = f.rig.append(tool_use("Read", "c1"));
  const auto newer = f.rig.append(tool_use("Read", "c2"));
  EXPECT_EQ(*core::run::newest_unanswered_call(f.session), newer);  // the older one lacks a result too
  f.rig.append(offloaded(newer, "head", 60'000, "blake3-x"));
  EXPECT_EQ(*core::run::newest_unanswered_call(f.session), std::nullopt);
  f.rig.append(result(older, "late"));
  const auto third = f.rig.append(tool_use("Read", "c3"));
  f.rig.append(result(older, "a result for another call"));
  EXPECT_EQ(*core::run::newest_unanswered_call(f.session), third);
  f.rig.append(result(third, "x", /*ok=*/false));
  EXPECT_EQ(*core::run::newest_unanswered_call(f.session), std::nullopt);
}

TEST(SessionLog, AcceptedCompactHandoff) {
  struct Case {
    const char* name;
    std::function<void(LogRig&)> build;
    std::optional<std::string> handoff;
  };
  const auto compact = [](LogRig& rig, nlohmann::json args, std::optional<bool> ok) {
    const auto seq = rig.append(tool_use("Compact", "k", std::move(args)));
    if (ok) rig.append(result(seq, "r", *ok));
  };
  const std::vector<Case> cases{
      {"newer blank, older accepted",
       [&](LogRig& r) {
         compact(r, {{"handoff", " older "}}, true);
         compact(r, {{"handoff", "   "}}, true);
       },
       "older"},
      {"failed result never accepted", [&](LogRig& r) { compact(r, {{"handoff", "x"}}, false); }, std::nullopt},
      {"no result", [&](LogRig& r) { compact(r, {{"handoff", "x"}}, std::nullopt); }, std::nullopt},
      {"newest qualifying wins",
       [&](LogRig& r) {
         compact(r, {{"handoff", "first"}}, true);
         compact(r, {{"handoff", "second"}}, true);
       },
       "second"},
      {"another tool's handoff ignored",
       [&](LogRig& r) {
         const auto seq = r.append(tool_use("Write", "w", {{"handoff", "x"}}));
         r.append(result(seq, "ok"));
       },
       std::nullopt},
      {"before the newest compaction",
       [&](LogRig& r) {
         compact(r, {{"handoff", "old window"}}, true);
         r.append(compaction("head", "handoff"));
       },
       std::nullopt},
      {"non-string handoff", [&](LogRig& r) { compact(r, {{"handoff", 3}}, true); }, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.rig.append(prompt("p"));
    c.build(f.rig);
    auto got = core::run::accepted_compact_handoff(f.session);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, c.handoff);
  }
}

TEST(SessionLog, BindingChangeNeedsCompaction) {
  // Equal bindings, or no current binding: decided without the log (there is no reader to read).
  core::Session bare;
  auto port = std::make_shared<FakePort>();
  port->role = binding("role-model");
  bare.model_port = port;
  EXPECT_FALSE(*core::frame::binding_change_needs_compaction(bare, binding("a"), binding("a")));
  EXPECT_FALSE(*core::frame::binding_change_needs_compaction(bare, binding("a"), std::nullopt));
  EXPECT_FALSE(*core::frame::binding_change_needs_compaction(bare, std::nullopt, binding("role-model")));
  port->role.reset();
  EXPECT_FALSE(*core::frame::binding_change_needs_compaction(bare, std::nullopt, binding("a")));

  struct Case {
    const char* name;
    std::function<void(LogRig&)> build;
    bool needs;
  };
  const std::vector<Case> cases{
      {"text only", [](LogRig& r) { r.append(text("plain answer")); }, false},
      {"a tool call",
       [](LogRig& r) {
         const auto seq = r.append(tool_use("Read", "c1"));
         r.append(result(seq, "x"));
       },
       true},
      {"reasoning details",
       [](LogRig& r) {
         r.append(thinking("hm"));
         r.append(reasoning(nlohmann::json::array({{{"type", "reasoning.encrypted"}}})));
         r.append(text("answer"));
       },
       true},
      {"a tool call before the compaction",
       [](LogRig& r) {
         const auto seq = r.append(tool_use("Read", "c1"));
         r.append(result(seq, "x"));
         r.append(compaction("head", "handoff"));
         r.append(prompt("next"));
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.port->role = binding("role-model");
    f.rig.append(prompt("p"));
    c.build(f.rig);
    auto needs = core::frame::binding_change_needs_compaction(f.session, std::nullopt, binding("current"));
    ASSERT_TRUE(needs.has_value()) << needs.error().message();
    EXPECT_EQ(*needs, c.needs);
  }
}

}  // namespace corvane_session_log_test
