// The session engine: start hook first, fresh start, resume with a closed or open run bracket, and the
// ruling re-drive with its refusals. Also the enrichment step at a turn's checkpoints.
#include "core/session_engine.h"

#include <gtest/gtest.h>

#include "core/enricher.h"
#include "core/enrichment.h"
#include "core/session_log.h"
#include "loop_rig.h"

namespace corvane_session_engine_test {

using namespace corvane_loop_rig;
using Strings = std::vector<std::string>;

class Hook final : public core::SessionStartHook {
 public:
  std::vector<core::SessionStartNotice> notices;
  void session_started(core::SessionStartNotice n) override { notices.push_back(std::move(n)); }
};

events::EventPayload started(Uuid id) { return {events::payload::RunStarted{id}}; }
events::EventPayload finished(Uuid id) {
  return {events::payload::RunFinished{id, events::RunOutcome{events::RunOutcome::Completed{}}}};
}
events::EventPayload frozen(events::HumanEscalation reason) {
  return {events::payload::AwaitingHumanEntered{std::move(reason), kT0}};
}
events::HumanEscalation cannot_verify() {
  return events::HumanEscalation{events::HumanEscalation::CannotVerify{"silent", std::nullopt}};
}

struct EngineRig {
  LoopRig r;
  std::shared_ptr<Hook> hook = std::make_shared<Hook>();
  Uuid first_run = ids::new_uuid_v7();

  std::expected<SessionExit, core::RunError> run(core::SessionStartMode mode) {
    core::EngineArgs args;
    args.session = &r.session;
    args.ingress = &*r.ingress;
    args.steps = &r.steps;
    args.task_dir = r.rig.scope_dir();
    args.mode = std::move(mode);
    args.hook = hook;
    args.handle = "ann-00001";
    args.scope = "project:p";
    args.session_id = ids::new_uuid_v7();
    args.engine_token = r.cancel;
    auto holder = std::make_shared<core::EngineArgs>(std::move(args));
    return r.rig.await<std::expected<SessionExit, core::RunError>>(
        [holder]() { return core::supervision::run_session_engine(std::move(*holder)); });
  }
  static core::SessionStartMode redrive(std::int64_t seq, events::AdjudicationDecision d) {
    core::RedriveRuling ruling;
    ruling.escalation_seq = seq;
    ruling.resolution.v = events::RulingResolution::Adjudication{d};
    return core::SessionStartMode{core::SessionStartMode::Revive{ruling}};
  }
};

TEST(SessionEngine, StartAndResumeEdgeCases) {
  using D = events::AdjudicationDecision;
  struct Case {
    std::string name;
    std::function<core::SessionStartMode(EngineRig&)> prepare;  // fills the log, returns the mode
    std::string error;  // the RunError's message, or empty for success
    Strings added;      // rows the engine appended
    Strings calls;
  };
  const std::string resume = "cannot resume session: ";
  const Case cases[] = {
      {"fresh start, ingress closed: completed",
       [](EngineRig& e) {
         e.r.rig.append(started(e.first_run));
         e.r.close();
         return core::SessionStartMode{core::SessionStartMode::Fresh{}};
       },
       "", {"run.finished"}, {"end completed"}},
      {"revive of a finished run opens a fresh one",
       [](EngineRig& e) {
         e.r.rig.append(started(e.first_run));
         e.r.rig.append(finished(e.first_run));
         e.r.close();
         return core::SessionStartMode{core::SessionStartMode::Revive{}};
       },
       "", {"run.started", "session.scope", "run.finished"}, {"override", "end completed"}},
      {"revive of an open run keeps it",
       [](EngineRig& e) {
         e.r.rig.append(started(e.first_run));
         e.r.close();
         return core::SessionStartMode{core::SessionStartMode::Revive{}};
       },
       "", {"run.finished"}, {"override", "end completed"}},
      {"revive with no run.started",
       [](EngineRig& e) {
         e.r.close();
         return core::SessionStartMode{core::SessionStartMode::Revive{}};
       },
       resume + std::string(core::run::kNoRunStarted), {}, {}},
      {"redrive refused: the bracket is closed",
       [](EngineRig& e) {
         e.r.rig.append(started(e.first_run));
         const auto seq = e.r.rig.append(frozen(cannot_verify()));
         e.r.rig.append(finished(e.first_run));
         return EngineRig::redrive(seq, D::Proceed);
       },
       resume + std::string(core::kRedriveBracketClosed), {}, {}},
      {"redrive refused: an older freeze",
       [](EngineRig& e) {
         e.r.rig.append(started(e.first_run));
         const auto older = e.r.rig.append(frozen(cannot_verify()));
         e.r.rig.append(frozen(cannot_verify()));
         return EngineRig::redrive(older, D::Proceed);
       },
       resume + std::string(core::kRedriveNotCurrentFreeze), {}, {}},
      {"redrive refused: not a system freeze",
       [](EngineRig& e) {
         e.r.rig.append(started(e.first_run));
         const auto seq = e.r.rig.append(
             frozen(events::HumanEscalation{events::HumanEscalation::AgentEscalation{"help"}}));
         return EngineRig::redrive(seq, D::Proceed);
       },
       resume + std::string(core::kRedriveNotSystemFreeze), {}, {}},
      {"redrive with Abort: the ruling, then the run cancelled by the session",
       [](EngineRig& e) {
         e.r.rig.append(started(e.first_run));
         const auto seq = e.r.rig.append(frozen(cannot_verify()));
         return EngineRig::redrive(seq, D::Abort);
       },
       "", {"ruling.applied", "run.finished"}, {"end cancelled by agent-self"}},
      {"redrive with Proceed: one turn, then the loop",
       [](EngineRig& e) {
         e.r.rig.append(started(e.first_run));
         const auto seq = e.r.rig.append(frozen(cannot_verify()));
         e.r.close();
         return EngineRig::redrive(seq, D::Proceed);
       },
       "", {"ruling.applied", "run.finished"}, {"drive", "override", "end completed"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EngineRig e;
    auto mode = c.prepare(e);
    const std::size_t before = e.r.rows().size();
    auto end = e.run(std::move(mode));
    if (c.error.empty()) {
      ASSERT_TRUE(end.has_value()) << end.error().message();
    } else {
      ASSERT_FALSE(end.has_value());
      EXPECT_EQ(end.error().message(), c.error);
    }
    Strings added;
    const auto rows = e.r.rows();
    for (std::size_t i = before; i < rows.size(); ++i) added.push_back(std::string(rows[i].kind.view()));
    EXPECT_EQ(added, c.added);
    EXPECT_EQ(e.r.steps.calls, c.calls);
    ASSERT_EQ(e.hook->notices.size(), 1u);  // the hook is told first, whatever follows
    EXPECT_EQ(e.hook->notices[0].handle, "ann-00001");
  }
}

TEST(SessionEngine, ResumeOnAStashedPromptRunsATurnAtOnce) {
  EngineRig e;
  const Uuid run = ids::new_uuid_v7();
  e.r.rig.append(started(run));
  e.r.rig.append(prompt("stashed at park"));
  e.r.observer->on_waiting = [&] { e.r.close(); };
  auto end = e.run(core::SessionStartMode{core::SessionStartMode::Revive{}});
  ASSERT_TRUE(end.has_value());
  EXPECT_EQ(e.r.steps.calls, (Strings{"override", "override", "drive", "override", "end completed"}));
  const auto rows = e.r.rows();
  const auto& fin = std::get<events::payload::RunFinished>(rows.back().payload.v);
  EXPECT_EQ(fin.run_id, run);
}

class Enricher final : public core::Enricher {
 public:
  core::Enrichment answer;
  asio::awaitable<core::Enrichment> enrich(core::EnrichTrigger, std::uint32_t, std::uint32_t) override {
    co_return answer;
  }
};

router::ChatMessage user(std::string text) {
  router::ChatMessage m;
  m.content.v = router::MessageContent::Text{std::move(text)};
  return m;
}

TEST(EnrichStep, AppliesTheContributionByItsForm) {
  using Form = core::Enrichment::Form;
  struct Case {
    std::string name;
    bool enricher;
    std::vector<events::EventPayload> events;
    Form form;
    bool flag;
    std::size_t carried;
    std::size_t appended;
    int callbacks;
    bool fails;
  };
  const Case cases[] = {
      {"no enricher", false, {text("x")}, Form::Marked, false, 0, 0, 0, false},
      {"nothing: messages dropped, events kept", true, {text("e")}, Form::Nothing, false, 0, 1, 0, false},
      {"messages", true, {}, Form::Messages, false, 1, 0, 0, false},
      {"marked asks for another call", true, {}, Form::Marked, true, 1, 0, 0, false},
      {"the second of three events fails", true,
       {text("first"), events::EventPayload{events::payload::Unrecognized{"{}"}}, text("third")}, Form::Messages,
       false, 0, 1, 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoopRig r;
    int callbacks = 0;
    if (c.enricher) {
      auto e = std::make_shared<Enricher>();
      e->answer.events = c.events;
      e->answer.messages = {user("band")};
      e->answer.form = c.form;
      e->answer.on_persist_failure = [&] { ++callbacks; };
      r.session.with_enricher(e);
    }
    auto got = r.rig.await<std::expected<bool, core::RunError>>([&]() {
      return core::run::enrich(core::EnrichTrigger{core::EnrichTrigger::Kind::ToolResult, false, "out"}, &r.session);
    });
    ASSERT_EQ(got.has_value(), !c.fails);
    if (got) {
      EXPECT_EQ(*got, c.flag);
    }
    EXPECT_EQ(r.session.carried_messages.size(), c.carried);
    EXPECT_EQ(r.rows().size(), c.appended);
    EXPECT_EQ(callbacks, c.callbacks);
  }
}

}  // namespace corvane_session_engine_test
