// The pause fence: covering chains, verdicts, recorded pauses and resumes, holds, and the sorted snapshot.
#include <gtest/gtest.h>

#include "registry_fixture.h"
#include "runtime/registry_lookups.h"

namespace corvane_pause_fence_test {

using namespace corvane_registry_fixture;
using core::PauseReason;
using R = StandardCoordinatorRegistry;

std::string show(const std::vector<PauseScope>& chain) {
  std::string out;
  for (const auto& s : chain) out += (out.empty() ? "" : " > ") + s.debug();
  return out;
}

std::string show(const std::optional<PauseReason>& v) { return v ? std::string(v->display()) : "open"; }

class Fence : public ::testing::Test {
 protected:
  Fence() {
    f.add_live(descriptor("lead", p, std::nullopt, "w"));
    f.add_live(descriptor("mid", p, "lead"));
    f.add_dormant(descriptor("leaf", p, "mid"));
    f.add_live(descriptor("loose", std::nullopt, std::nullopt, "w"));  // a workflow but no project
    f.add_live(descriptor("orphan", p, "nobody"));
    f.add_live(descriptor("other", q));
  }
  std::optional<PauseReason> verdict(const PauseScope& scope) {
    return f.state([&](RegistryState& s) { return R::launch_gate(s, scope); });
  }
  std::optional<PauseReason> verdict(std::string_view handle) { return verdict(PauseScope::session(AgentHandle(handle))); }
  void pause(const PauseScope& scope) { f.state([&](RegistryState& s) { R::fence_record_pause(s, scope); }); }
  void resume(const PauseScope& scope) { f.state([&](RegistryState& s) { R::fence_record_resume(s, scope); }); }
  std::unordered_map<PauseScope, bool, PauseScopeHash> fence() {
    return f.state([](RegistryState& s) { return s.operator_fence; });
  }

  RegistryFixture f;
  Uuid p = *Uuid::parse("01890a5d-ac96-774b-bcce-b302099a8057");
  Uuid q = *Uuid::parse("01890a5d-ac96-774b-bcce-b302099a8058");
};

TEST_F(Fence, CoveringChains) {
  const PauseScope G = PauseScope::global(), P = PauseScope::project(p), W = PauseScope::workflow("w", p);
  auto S = [](std::string_view h) { return PauseScope::session(AgentHandle(h)); };
  struct Case {
    PauseScope scope;
    std::vector<PauseScope> chain;
  };
  const Case cases[] = {
      {G, {G}},
      {P, {P, G}},
      {W, {W, P, G}},
      {S("ghost"), {S("ghost"), G}},                // neither live nor dormant
      {S("loose"), {S("loose"), G}},                // a workflow but no project
      {S("lead"), {S("lead"), W, P, G}},            // its own workflow
      {S("leaf"), {S("leaf"), W, P, G}},            // the grandparent's workflow, with its own project
      {S("orphan"), {S("orphan"), P, G}},           // the parent is in neither map
  };
  for (const Case& c : cases) {
    auto got = f.state([&](RegistryState& s) { return R::covering_chain(s, c.scope); });
    EXPECT_EQ(show(got), show(c.chain)) << c.scope.debug();
  }
  EXPECT_EQ(show(R::scope_chain(S("lead"))), "Session(lead)");
}

TEST_F(Fence, ProjectPauseStopsOnlyItsSessionsAndGlobalStopsEveryone) {
  pause(PauseScope::project(p));
  EXPECT_EQ(show(verdict("leaf")), "paused by you");
  EXPECT_EQ(show(verdict("ghost")), "open");  // unknown: only Global covers it
  EXPECT_EQ(show(verdict("loose")), "open");
  EXPECT_EQ(show(verdict("other")), "open");
  pause(PauseScope::global());
  EXPECT_EQ(show(verdict("ghost")), "paused by you");
  EXPECT_EQ(show(verdict("loose")), "paused by you");
}

TEST_F(Fence, AResumeBeneathAPauseOpensOnlyItsScopeUntilTheNextPauseAbove) {
  pause(PauseScope::global());
  resume(PauseScope::project(p));
  EXPECT_EQ(fence(), (std::unordered_map<PauseScope, bool, PauseScopeHash>{{PauseScope::global(), false},
                                                                           {PauseScope::project(p), true}}));
  EXPECT_EQ(show(verdict("leaf")), "open");
  EXPECT_EQ(show(verdict("other")), "paused by you");
  // Pausing Global again drops the override beneath it.
  pause(PauseScope::global());
  EXPECT_EQ(fence().size(), 1u);
  EXPECT_EQ(show(verdict("leaf")), "paused by you");
  // Resuming Global clears everything and records nothing.
  pause(PauseScope::session("leaf"));
  resume(PauseScope::global());
  EXPECT_TRUE(fence().empty());
}

TEST_F(Fence, AResumeWithNothingPausedAboveLeavesNoEntry) {
  pause(PauseScope::workflow("w", p));
  resume(PauseScope::project(p));  // drops the workflow's pause beneath it, keeps nothing for itself
  EXPECT_TRUE(fence().empty());
  EXPECT_EQ(show(verdict("lead")), "open");
}

TEST_F(Fence, AHoldIsLiftedOnlyByRemovingIt) {
  pause(PauseScope::project(p));
  resume(PauseScope::session("lead"));
  f.state([&](RegistryState& s) {
    s.holds.insert_or_assign(PauseScope::workflow("w", p), PauseReason{PauseReason::Budget{false, 120, 100}});
  });
  auto v = verdict("lead");
  ASSERT_TRUE(v && v->is<PauseReason::Budget>());
  EXPECT_EQ(std::get<PauseReason::Budget>(v->v), (PauseReason::Budget{false, 120, 100}));
  EXPECT_EQ(show(verdict("mid")), "paused by you");  // the project pause is nearer than the hold
}

TEST_F(Fence, AnArchivedTeamIsArchivedBeforeItIsPaused) {
  pause(PauseScope::session("leaf"));
  f.state([](RegistryState& s) { s.archive_markers.insert(AgentHandle("lead")); });
  EXPECT_EQ(show(verdict("leaf")), "archived");
  EXPECT_EQ(show(verdict("lead")), "archived");
  EXPECT_EQ(f.state([](RegistryState& s) { return R::archive_root_of(s, "leaf"); }), AgentHandle("lead"));
  EXPECT_EQ(show(verdict(PauseScope::project(p))), "open");  // only sessions are ever archived
  EXPECT_FALSE(f.registry_->session_gate_open("leaf"));
  EXPECT_TRUE(f.registry_->session_gate_open("ghost"));
}

TEST_F(Fence, ClearingAProjectsHoldsLeavesOtherHoldsInPlace) {
  const PauseReason credits{PauseReason::OutOfCredits{}};
  f.state([&](RegistryState& s) {
    s.holds.insert_or_assign(PauseScope::global(), credits);
    s.holds.insert_or_assign(PauseScope::project(p), credits);
    s.holds.insert_or_assign(PauseScope::workflow("w", p), credits);
    s.holds.insert_or_assign(PauseScope::session(AgentHandle("leaf")), credits);
    s.holds.insert_or_assign(PauseScope::project(q), credits);
    s.operator_fence.insert_or_assign(PauseScope::project(p), false);
    R::clear_project_holds(s, p);
    EXPECT_EQ(s.holds.size(), 2u);
    EXPECT_TRUE(s.holds.contains(PauseScope::global()));
    EXPECT_TRUE(s.holds.contains(PauseScope::project(q)));
    EXPECT_EQ(s.operator_fence.size(), 1u);  // decisions are not holds
  });
}

TEST_F(Fence, ASnapshotListsEachKindSortedByScope) {
  f.state([&](RegistryState& s) {
    s.operator_fence.insert_or_assign(PauseScope::session(AgentHandle("b")), false);
    s.operator_fence.insert_or_assign(PauseScope::workflow("ab", p), true);
    s.operator_fence.insert_or_assign(PauseScope::project(q), false);
    s.operator_fence.insert_or_assign(PauseScope::workflow("a", p), false);
    s.operator_fence.insert_or_assign(PauseScope::session(AgentHandle("a")), true);
    s.operator_fence.insert_or_assign(PauseScope::project(p), false);
    s.operator_fence.insert_or_assign(PauseScope::global(), false);
    s.holds.insert_or_assign(PauseScope::project(q), PauseReason{PauseReason::Budget{false, 7, 5}});
    s.holds.insert_or_assign(PauseScope::global(), PauseReason{PauseReason::Budget{true, 9, 8}});
    s.holds.insert_or_assign(PauseScope::session(AgentHandle("z")), PauseReason{PauseReason::OutOfCredits{}});
    s.holds.insert_or_assign(PauseScope::project(p), PauseReason{PauseReason::OutOfCredits{}});
  });
  PauseSnapshot snap = f.registry_->pause_state();
  std::vector<std::string> order;
  for (const auto& d : snap.operator_decisions) order.push_back(d.scope.debug() + (d.paused ? " paused" : " resumed"));
  EXPECT_EQ(order, (std::vector<std::string>{
                       "Global paused",
                       "Project(" + p.to_string() + ") paused",
                       "Project(" + q.to_string() + ") paused",
                       "Workflow(a, " + p.to_string() + ") paused",
                       "Workflow(ab, " + p.to_string() + ") resumed",
                       "Session(a) resumed",
                       "Session(b) paused",
                   }));
  EXPECT_EQ(snap.budget_holds, (std::vector<PauseSnapshot::BudgetHold>{{PauseScope::global(), 9, 8, true},
                                                                        {PauseScope::project(q), 7, 5, false}}));
  EXPECT_EQ(snap.out_of_credits, (std::vector<PauseScope>{PauseScope::project(p), PauseScope::session(AgentHandle("z"))}));
}

TEST_F(Fence, AParentCycleEndsTheWalks) {
  // Links read back from logs can loop; the walks must end (with the state lock held) all the same.
  f.add_dormant(descriptor("x", p, "y"));
  f.add_dormant(descriptor("y", p, "x"));
  f.state([](RegistryState& s) {
    s.archive_markers.insert(AgentHandle("elsewhere"));
    s.operator_fence.insert_or_assign(PauseScope::project(*s.dormant.find("x")->second.descriptor.project), false);
  });
  EXPECT_EQ(show(f.state([](RegistryState& s) { return R::covering_chain(s, PauseScope::session(AgentHandle("x"))); })),
            show({PauseScope::session(AgentHandle("x")), PauseScope::project(p), PauseScope::global()}));
  EXPECT_EQ(show(verdict("x")), "paused by you");
  EXPECT_FALSE(f.state([](RegistryState& s) { return R::archive_root_of(s, "y"); }).has_value());
}

TEST(RegistryLookups, FirstDecisionFirstHoldAndFirstFrozen) {
  OperatorFence fence{{PauseScope::global(), false}, {PauseScope::session(AgentHandle("s")), true}};
  HoldTable holds{{PauseScope::global(), PauseReason{PauseReason::OutOfCredits{}}}};
  std::vector<PauseScope> chain{PauseScope::session(AgentHandle("s")), PauseScope::global()};
  EXPECT_EQ(pause_fence::first_decision(chain, fence), std::optional<bool>(true));  // resumed hides the pause further out
  EXPECT_EQ(pause_fence::first_decision(std::span(chain).subspan(1), fence), std::optional<bool>(false));
  EXPECT_EQ(pause_fence::first_hold(chain, holds), (PauseReason{PauseReason::OutOfCredits{}}));
  EXPECT_EQ(pause_fence::first_decision({}, fence), std::nullopt);
  EXPECT_EQ(pause_fence::first_hold(chain, {}), std::nullopt);

  RegistryFixture f;
  auto frozen = descriptor("both");
  frozen.frozen = true;
  f.add_live(descriptor("both"));  // live and not frozen: answers for its handle
  f.add_dormant(frozen);
  auto only_dormant = descriptor("sleeper");
  only_dormant.frozen = true;
  f.add_dormant(only_dormant);
  f.state([](RegistryState& s) {
    EXPECT_EQ(roster::first_frozen({AgentHandle("both"), AgentHandle("ghost"), AgentHandle("sleeper")}, s.live, s.dormant),
              AgentHandle("sleeper"));
    EXPECT_EQ(roster::first_frozen({AgentHandle("both")}, s.live, s.dormant), std::nullopt);
    EXPECT_EQ(roster::first_frozen({}, s.live, s.dormant), std::nullopt);
  });
}

TEST(RegistryLookups, PairAnswersRefusesARecordNamingAnUnknownQuestion) {
  operator_questions::QuestionTable questions;
  questions["q1"] = events::UserQuestion{"q1", "Color", "Which color?", {}, false};
  questions["q2"] = events::UserQuestion{"q2", "Size", "How big?", {}, false};
  auto answer = [](std::string_view id, std::vector<std::string> sel) {
    return events::UserAnswer{CompactString(id), std::move(sel), std::nullopt};
  };
  auto ok = operator_questions::pair_answers({answer("q2", {"L"}), answer("q1", {"red"})}, questions, "/d/task-1/events.db", 7);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(*ok, (std::vector<operator_questions::AnsweredQuestion>{{"Size", "How big?", {"L"}, std::nullopt},
                                                                    {"Color", "Which color?", {"red"}, std::nullopt}}));
  auto refused = operator_questions::pair_answers({answer("q1", {"red"}), answer("q9", {})}, questions, "/d/task-1/events.db", 7);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "operator answer at /d/task-1/events.db seq 7 names unknown question q9");
  EXPECT_TRUE(operator_questions::pair_answers({}, {}, "x", 1)->empty());
}

}  // namespace corvane_pause_fence_test
