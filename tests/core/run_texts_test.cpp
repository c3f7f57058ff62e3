// The turn's fixed sentences: answers, run outcomes, escalation summaries, ruler labels, the block
// counter, the streamed reply's blocks, the memory summary block, the Compact handoff and the clock.
#include "core/run_texts.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <limits>
#include <string>
#include <vector>

#include "base/clock.h"
#include "core/escalation.h"
#include "core/gate_subject.h"
#include "core/memory_summary.h"
#include "core/questions.h"
#include "core/ruling.h"
#include "core/session.h"
#include "core/streamed_reply.h"
#include "router/router_error.h"

namespace corvane_run_texts_test {

using namespace corvane;
using events::HumanEscalation;
using events::RulerProvenance;
using events::UserAnswer;
using events::UserQuestion;

UserQuestion question(std::string id, std::string header) {
  return UserQuestion{CompactString(id), std::move(header), "prompt?", {}, false};
}
UserAnswer answer(std::string id, std::vector<std::string> selected, std::optional<std::string> free_text) {
  return UserAnswer{CompactString(id), std::move(selected), std::move(free_text)};
}

TEST(Questions, AnswerWordingAndText) {
  EXPECT_EQ(core::questions::answer_wording(answer("q", {"A", "B"}, "  later \n")),
            "selected: A, B; also said: later");
  EXPECT_EQ(core::questions::answer_wording(answer("q", {}, " \u3000")), "dismissed without choosing an option");
  EXPECT_EQ(core::questions::answer_wording(answer("q", {}, "only words")), "also said: only words");

  const std::vector<UserQuestion> posed{question("q1", "Scope"), question("q2", ""), question("q3", "Depth")};
  struct Case {
    const char* name;
    std::vector<UserAnswer> answers;
    const char* text;
  };
  const std::vector<Case> cases{
      {"one, with header", {answer("q1", {"All"}, std::nullopt)}, "The user answered \"Scope\" \u2014 selected: All."},
      {"one, empty header", {answer("q2", {"All"}, std::nullopt)}, "The user answered \u2014 selected: All."},
      {"one, unknown id", {answer("zz", {"All"}, std::nullopt)}, "The user answered \u2014 selected: All."},
      {"two, second blank",
       {answer("q1", {"All"}, std::nullopt), answer("q2", {}, " ")},
       "The user answered:\n- Scope: selected: All\n- q2: dismissed without choosing an option"},
      {"two, unknown id labelled by itself",
       {answer("q3", {}, "deep"), answer("zz", {"x"}, std::nullopt)},
       "The user answered:\n- Depth: also said: deep\n- zz: selected: x"},
      {"all blank", {answer("q1", {}, std::nullopt), answer("q2", {}, "  ")}, "The user chose not to answer."},
      {"none", {}, "The user chose not to answer."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(core::questions::answer_text(posed, c.answers), c.text);
  }
  EXPECT_TRUE(core::questions::answers_all_blank({}));
}

TEST(Questions, BatchMatch) {
  const std::vector<UserQuestion> two{question("a", ""), question("b", "")};
  struct Case {
    std::vector<UserQuestion> posed;
    std::vector<UserAnswer> answers;
    bool match;
  };
  const std::vector<Case> cases{
      {two, {answer("a", {}, {}), answer("b", {}, {})}, true},
      {two, {answer("b", {}, {}), answer("a", {}, {})}, true},
      {two, {answer("a", {}, {}), answer("a", {}, {})}, false},
      {two, {answer("a", {}, {})}, false},
      {two, {answer("a", {}, {}), answer("c", {}, {})}, false},
      {{}, {}, true},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(core::questions::answers_match_batch(cases[i].posed, cases[i].answers), cases[i].match);
  }
}

TEST(RunTexts, OutcomesAndFailedCalls) {
  using core::SessionExit;
  EXPECT_EQ(core::run::outcome_text({SessionExit::Completed{}}), "the run completed without a reported answer");
  EXPECT_EQ(core::run::outcome_text({SessionExit::Cancelled{}}), "the run was cancelled");
  EXPECT_EQ(core::run::outcome_text({SessionExit::Suspended{}}), "the run hibernated to its log");
  EXPECT_EQ(core::run::outcome_text({SessionExit::AwaitingHuman{}}), "the run is frozen awaiting an operator ruling");
  EXPECT_EQ(core::run::outcome_text({SessionExit::Escalated{"need keys"}}), "escalated: need keys");
  EXPECT_EQ(core::run::outcome_text({SessionExit::Failed{}}), "the run failed");
  EXPECT_EQ(core::run::model_call_failed_text(router::RouterError::Network{"reset"}),
            "model call failed: network error: reset");
}

TEST(RunTexts, EscalationSummaries) {
  struct Case {
    HumanEscalation escalation;
    const char* text;
  };
  const Case cases[] = {
      {{HumanEscalation::CannotVerify{"no test rig", std::nullopt}}, "no test rig"},
      {{HumanEscalation::AgentEscalation{"scope unclear"}}, "scope unclear"},
      {{HumanEscalation::GatedAction{"Bash", "deletes build", std::nullopt, std::nullopt}},
       "approval needed to run `Bash`: deletes build"},
      {{HumanEscalation::GatedAction{"Bash", "deletes build", "fp", "rm -rf out"}},
       "approval needed to run `Bash` (`rm -rf out`): deletes build"},
      {{HumanEscalation::GatedAction{"Bash", "two steps", std::nullopt, "cd out\nrm -rf *"}},
       "approval needed to run `Bash` (\n\n```\ncd out\nrm -rf *\n```\n): two steps"},
      {{HumanEscalation::ReservedAction{"Bash", "pushes to main", events::ApprovalFloor::Orchestrator, std::nullopt}},
       "approval needed to run `Bash` \u2014 requires orchestrator-or-above (pushes to main)"},
      {{HumanEscalation::ReservedAction{"Bash", "release", events::ApprovalFloor::Operator, "git push"}},
       "approval needed to run `Bash` (`git push`) \u2014 requires operator-or-above (release)"},
      {{HumanEscalation::ReservedAction{"Bash", "r", events::ApprovalFloor::Leader, "a\nb"}},
       "approval needed to run `Bash` (\n\n```\na\nb\n```\n) \u2014 requires leader-or-above (r)"},
  };
  for (const Case& c : cases) EXPECT_EQ(core::escalation::summary_text(c.escalation), c.text);
}

TEST(RunTexts, RulerLabelsAndChannels) {
  const RulerProvenance op{RulerProvenance::Operator{}};
  const RulerProvenance corvane{RulerProvenance::Corvane{}};
  const RulerProvenance lead{RulerProvenance::Agent{CompactString("lea-00001"), events::AgentRole::Leader}};
  const RulerProvenance lead_as_worker{RulerProvenance::Agent{CompactString("lea-00001"), events::AgentRole::Worker}};
  const RulerProvenance other{RulerProvenance::Agent{CompactString("lea-00002"), events::AgentRole::Leader}};
  EXPECT_EQ(core::ruling::ruler_label(op), "the operator");
  EXPECT_EQ(core::ruling::ruler_label(corvane), "the corvane");
  EXPECT_EQ(core::ruling::ruler_label(lead), "your supervisor lea-00001 (leader)");
  EXPECT_EQ(core::ruling::ruler_label(
                RulerProvenance{RulerProvenance::Agent{CompactString("oru"), events::AgentRole::Oru}}),
            "your supervisor oru (oru)");
  EXPECT_TRUE(core::ruling::same_channel(op, op));
  EXPECT_TRUE(core::ruling::same_channel(corvane, corvane));
  EXPECT_TRUE(core::ruling::same_channel(lead, lead));
  EXPECT_FALSE(core::ruling::same_channel(lead, lead_as_worker));
  EXPECT_FALSE(core::ruling::same_channel(lead, other));
  EXPECT_FALSE(core::ruling::same_channel(op, corvane));
}

TEST(RunTexts, SafetyBlockCounterOverTwentyFiveBlocks) {
  // Blocks 1..25; a pass (the loop resets the consecutive counter) follows every second block from the
  // fourth on, so after the first pause only the total can trip.
  std::uint32_t consecutive = 0, total = 0;
  std::vector<std::pair<int, std::string>> pauses;
  for (int block = 1; block <= 25; ++block) {
    if (auto detail = core::run::count_safety_block(consecutive, total)) pauses.emplace_back(block, *detail);
    if (block >= 4 && block % 2 == 0) consecutive = 0;
  }
  // Block 3: consecutive (total 3 kept). Block 20: total 20 reached, consecutive is 2 at most.
  const std::vector<std::pair<int, std::string>> expected{{3, "3 consecutive"}, {20, "20 total"}};
  EXPECT_EQ(pauses, expected);
  EXPECT_EQ(total, 5u);  // reset at 20, then blocks 21..25

  // Both limits at once: the consecutive detail, both counters reset.
  consecutive = 2;
  total = 19;
  EXPECT_EQ(core::run::count_safety_block(consecutive, total), "3 consecutive");
  EXPECT_EQ(consecutive, 0u);
  EXPECT_EQ(total, 0u);

  consecutive = std::numeric_limits<std::uint32_t>::max();
  total = 0;
  EXPECT_EQ(core::run::count_safety_block(consecutive, total), "3 consecutive");
}

TEST(RunTexts, TrimmedNotes) {
  EXPECT_EQ(core::run::trimmed_note(std::optional<std::string>("  ls -la \n")), "ls -la");
  EXPECT_EQ(core::run::trimmed_note(std::optional<std::string>(" \t")), std::nullopt);
  EXPECT_EQ(core::run::trimmed_note(std::optional<std::string>()), std::nullopt);
  core::GateSubject shell{core::GateSubject::Described{"run", core::ShellCommand{" make test ", core::ShellKind::Bash}}};
  EXPECT_EQ(core::run::trimmed_note(shell), "make test");
  EXPECT_EQ(core::run::trimmed_note(core::GateSubject{core::GateSubject::Described{"run", std::nullopt}}),
            std::nullopt);
  EXPECT_EQ(core::run::trimmed_note(core::GateSubject{core::GateSubject::Nothing{}}), std::nullopt);
}

TEST(StreamedReply, BlocksMergeOnlyIntoTheLastOfTheSameKind) {
  using core::BlockKind;
  core::StreamedReply reply;
  EXPECT_TRUE(reply.all_blank());
  EXPECT_EQ(reply.last_thinking_block().text, "");
  EXPECT_FALSE(reply.last_thinking_block().headline);
  reply.push_text(BlockKind::Thinking, "plan ", true);
  reply.push_text(BlockKind::Thinking, "more", false);
  reply.push_text(BlockKind::Text, "answer", false);
  reply.push_text(BlockKind::Thinking, "after", true);
  ASSERT_EQ(reply.blocks.size(), 3u);
  EXPECT_EQ(reply.blocks[0], (core::ReplyBlock{"plan more", BlockKind::Thinking, false}));
  EXPECT_EQ(reply.last_thinking_block().text, "after");
  EXPECT_TRUE(reply.last_thinking_block().headline);
  EXPECT_EQ(reply.last_block_of_kind(BlockKind::Text), "answer");
  EXPECT_EQ(core::run::concat_blocks_of_kind(reply, BlockKind::Thinking), "plan moreafter");
  EXPECT_FALSE(reply.all_blank());

  core::StreamedReply headlines;
  headlines.push_text(BlockKind::Thinking, "a", true);
  headlines.push_text(BlockKind::Thinking, "b", true);
  EXPECT_TRUE(headlines.blocks[0].headline);
  core::StreamedReply blank;
  blank.push_text(BlockKind::Text, " \n", false);
  EXPECT_TRUE(blank.all_blank());
}

std::vector<std::string> texts(const std::vector<router::ChatMessage>& ms) {
  std::vector<std::string> out;
  for (const auto& m : ms) out.push_back(std::get<router::MessageContent::Text>(m.content.v).text);
  return out;
}

TEST(StreamedReply, InterruptedTurnCarriesWhatWasProducedAheadOfThePending) {
  using core::BlockKind;
  core::Session s;
  router::ChatMessage pending;
  pending.content.v = router::MessageContent::Text{"pending"};
  s.carried_messages.push_back(pending);

  core::StreamedReply reply;
  reply.push_text(BlockKind::Thinking, "  \n", false);
  reply.push_text(BlockKind::Text, " begun", false);
  core::run::interrupted_turn_text(s, reply);
  EXPECT_EQ(texts(s.carried_messages),
            (std::vector<std::string>{"Here is the reply you had begun:\n begun", "pending"}));

  core::StreamedReply both;
  both.push_text(BlockKind::Thinking, "t1", false);
  both.push_text(BlockKind::Text, "r", false);
  both.push_text(BlockKind::Thinking, "t2", false);
  core::run::interrupted_turn_text(s, both);
  EXPECT_EQ(texts(s.carried_messages),
            (std::vector<std::string>{"Here is what you were thinking:\nt1t2", "Here is the reply you had begun:\nr",
                                      "Here is the reply you had begun:\n begun", "pending"}));
  EXPECT_EQ(s.carried_messages[0].role, router::ChatRole::User);
}

TEST(MemorySummary, ExtractFindsTheFirstPairInAnyCase) {
  struct Case {
    const char* text;
    std::optional<std::string> summary;
  };
  const Case cases[] = {
      {"x <memory_summary>\n  Kept It  \n</memory_summary> y", "Kept It"},
      {"<MEMORY_SUMMARY>Body</Memory_Summary>", "Body"},
      {"<memory_summary> \n </memory_summary>", ""},
      {"</memory_summary> before <memory_summary>body", std::nullopt},
      {"no tags", std::nullopt},
      {"<memory_summary>a</memory_summary><memory_summary>b</memory_summary>", "a"},
      {"</memory_summary><memory_summary>z</memory_summary>", "z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(core::memory_summary::extract(c.text), c.summary);
  }
  EXPECT_EQ(core::memory_summary::extract(core::memory_summary::wrap_block("round trip")), "round trip");
}

TEST(RunTexts, HandoffArgument) {
  struct Case {
    nlohmann::json args;
    std::optional<std::string> handoff;
  };
  const Case cases[] = {
      {{{"handoff", "  next steps \n"}}, "next steps"},
      {{{"handoff", "   "}}, std::nullopt},
      {{{"handoff", 7}}, std::nullopt},
      {{{"other", "x"}}, std::nullopt},
      {nlohmann::json::array({"handoff"}), std::nullopt},
      {nullptr, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(core::handoff_text(c.args), c.handoff) << c.args.dump();
}

TEST(RunTexts, ClockReadsZeroBefore1970) {
  ManualClock clock;
  clock.set_system(Clock::system_time{} - std::chrono::seconds(1));
  EXPECT_EQ(core::clock::now_unix_micros_run(clock), 0);
  clock.set_system(Clock::system_time{} + std::chrono::microseconds(1'767'225'600'000'123));
  EXPECT_EQ(core::clock::now_unix_micros_run(clock), 1'767'225'600'000'123);
}

}  // namespace corvane_run_texts_test
