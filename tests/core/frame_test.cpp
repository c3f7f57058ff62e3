#include "core/frame.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/log/log.h"
#include "core/frame_builder.h"
#include "core/frame_size.h"
#include "core/frame_sources.h"
#include "events/handle_pool.h"
#include "frame_rig.h"

namespace corvane_frame_test {

using namespace corvane;
using namespace corvane_frame_rig;
namespace frame = corvane::core::frame;

constexpr std::string_view kPlaceholder = "[no result recorded \u2014 call interrupted before completion]";

std::string at(std::int64_t seconds) {
  return "Time: " + time_fmt::rfc3339_from_micros(kT0 + seconds * 1'000'000);
}
// A result stamped at `seconds` whose call was recorded at `call_seconds`.
std::string tool_text(std::int64_t seconds, std::string elapsed, std::string body) {
  return at(seconds) + " (elapsed " + elapsed + ")\n" + body;
}
std::string user_prompt(std::int64_t seconds, std::string body) {
  return "U: From: operator (desktop)\n" + at(seconds).substr(0) + "\n" + body;
}

struct Case {
  std::string name;
  std::function<void(LogRig&)> write;
  std::vector<std::string> frame;
};

TEST(FrameProjection, FoldsTheWindowIntoMessages) {
  const std::string big(51'200, 'x');
  // 51,199 ASCII bytes and a three-byte character straddling the 51,200-byte cut.
  const std::string straddle = std::string(51'199, 'y') + "\u20ac" + "tail";
  const std::string other = "agent-other";

  const std::vector<Case> cases{
      {"empty log", [](LogRig&) {}, {"S: sys"}},
      {"compaction with empty head and handoff",
       [](LogRig& r) {
         r.append(prompt("before"));
         r.append(compaction("", ""));
         r.append(prompt("after"));
       },
       {"S: sys", user_prompt(2, "after")}},
      {"compaction head and handoff lead the frame",
       [](LogRig& r) {
         r.append(compaction("## Time\nnow", "carry on with X"));
       },
       {"S: sys", "U: ## Time\nnow", "U: This was your handoff to yourself:\n\ncarry on with X\n\nContinue."}},
      {"text, two calls, one result, then a prompt",
       [](LogRig& r) {
         r.append(text("Let me look."));
         const auto a = r.append(tool_use("Read", "c1", {{"path", "a"}}));
         r.append(tool_use("Read", "c2", {{"path", "b"}}));
         r.append(result(a, "A"));
         r.append(prompt("next"));
       },
       {"S: sys", "A: Let me look. [c1 Read {\"path\":\"a\"}] [c2 Read {\"path\":\"b\"}]",
        "T(c1): " + tool_text(3, "2.0s", "A"), "T(c2): " + std::string(kPlaceholder), user_prompt(4, "next")}},
      {"a bus note deferred past the results",
       [&](LogRig& r) {
         const auto a = r.append(tool_use("Bash", "c1"));
         r.append(bus("hello"), other);
         r.append(result(a, "done"));
         r.append(text("ok"));
       },
       {"S: sys", "A:  [c1 Bash {}]", "T(c1): " + tool_text(2, "2.0s", "done"),
        "U: [seq 2 \u00b7 automatic message from " + events::handle_pool::handle_for(other) + " (" + other +
            ", leader) to ann-00001 \u2014 relayed by the corvane, not from the user]\nhello",
        "A: ok"}},
      {"bus note with a relation, between turns",
       [&](LogRig& r) { r.append(bus("hi", events::SenderRelation::DirectSupervisor), other); },
       {"S: sys", "U: [seq 1 \u00b7 automatic message from " + events::handle_pool::handle_for(other) + " (" + other +
                      ", leader, direct-supervisor) to ann-00001 \u2014 relayed by the corvane, not from the user]\nhi"}},
      {"own bus message left out",
       [](LogRig& r) { r.append(bus("mine"), kSelf); },
       {"S: sys"}},
      {"two text rows make one assistant message",
       [](LogRig& r) {
         r.append(text("Hel"));
         r.append(text("lo"));
       },
       {"S: sys", "A: Hello"}},
      {"thinking without results changes nothing; after results it closes the turn",
       [](LogRig& r) {
         r.append(thinking("hmm"));
         r.append(text("a"));
         r.append(thinking("more"));
         const auto c = r.append(tool_use("Read", "c1"));
         r.append(result(c, "r"));
         r.append(thinking("after"));
         r.append(text("b"));
       },
       {"S: sys", "A: a [c1 Read {}]", "T(c1): " + tool_text(4, "1.0s", "r"), "A: b"}},
      {"reasoning details alone make no assistant message",
       [](LogRig& r) {
         r.append(reasoning({{"r", 1}}));
         r.append(prompt("p"));
       },
       {"S: sys", user_prompt(1, "p")}},
      {"reasoning details ride on the turn's message",
       [](LogRig& r) {
         r.append(reasoning({{"r", 1}}));
         r.append(text("t"));
       },
       {"S: sys", "A: t +rd"}},
      {"51,200 bytes inline whole",
       [&](LogRig& r) {
         const auto c = r.append(tool_use("Read", "c1"));
         r.append(result(c, big));
       },
       {"S: sys", "A:  [c1 Read {}]", "T(c1): " + tool_text(1, "1.0s", big)}},
      {"51,201 bytes cut before a character that straddles the cut",
       [&](LogRig& r) {
         const auto c = r.append(tool_use("Read", "c1"));
         r.append(result(c, straddle));
       },
       {"S: sys", "A:  [c1 Read {}]",
        "T(c1): " + tool_text(1, "1.0s",
                              std::string(51'199, 'y') +
                                  "\n[truncated at 50 KiB; inspect the tool result caused by seq 1 for the full "
                                  "legacy value]")}},
      {"offloaded result shows its head and how to page the rest, then injected context",
       [](LogRig& r) {
         const auto c = r.append(tool_use("Bash", "c1"));
         r.append({events::payload::ContextInjected{c, "note one"}});
         r.append({events::payload::ContextInjected{c, "note two"}});
         r.append(offloaded(c, "head\u00e9", 90'000, "blake3-ab"));
       },
       {"S: sys", "A:  [c1 Bash {}]",
        "T(c1): " + tool_text(3, "3.0s",
                              "head\u00e9\n\n[showing first 6 of 90000 bytes \u2014 call Retrieve with offload_ref "
                              "\"blake3-ab\" from offset 6 for the rest]\n\n[injected context]\nnote one\n\nnote two")}},
      {"result whose call lies before the newest compaction is left out",
       [](LogRig& r) {
         const auto c = r.append(tool_use("Read", "c1"));
         r.append(compaction("", ""));
         r.append(result(c, "late"));
         r.append(text("t"));
       },
       {"S: sys", "A: t"}},
      {"a failed result reads like any other",
       [](LogRig& r) {
         const auto c = r.append(tool_use("Read", "c1"));
         r.append(result(c, "boom", false));
       },
       {"S: sys", "A:  [c1 Read {}]", "T(c1): " + tool_text(1, "1.0s", "boom")}},
      {"design edits: only the operator's are told",
       [](LogRig& r) {
         events::payload::DesignNodeRatified ratified{events::DesignNodeId{CompactString("n1")}};
         r.append({ratified}, "agent-x");
         r.append({ratified}, "operator");
       },
       {"S: sys", "U: " + at(1) + "\n[design canvas] The operator ratified the design node 'n1' \u2014 accepted as stated."}},
      {"freed file, recalled memory and an interruption",
       [](LogRig& r) {
         r.append({events::payload::FileFreed{"src/a.cpp"}});
         r.append({events::payload::MemoryRecalled{{"m1", "m2"}, {}}});
         r.append(text("partial"));
         r.append({events::payload::AssistantInterrupted{"stopped by the operator"}});
       },
       {"S: sys", "U: The file `src/a.cpp` you were waiting to edit is now yours \u2014 go ahead and make your edit.",
        "U: m1", "U: m2", "A: partial",
        "U: " + at(3) + "\n[Your turn was interrupted (stopped by the operator). If a response was in progress "
                        "above, it may be incomplete.]"}},
      {"a prompt's own send time wins over its row's",
       [](LogRig& r) { r.append(prompt("p", kT0 + 3'600'000'000)); },
       {"S: sys", "U: From: operator (desktop)\nTime: 2026-01-01T01:00:00Z\np"}},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogRig rig;
    c.write(rig);
    auto frame = frame::project_log(rig.reader(), "sys", kSelf);
    ASSERT_TRUE(frame.has_value()) << frame.error().message();
    EXPECT_EQ(render(*frame), c.frame);
  }
}

TEST(FrameProjection, ElapsedTimesOfResults) {
  const std::vector<std::pair<std::int64_t, std::string>> cases{
      {999'999, "999ms"}, {1'000'000, "1.0s"}, {12'345'678, "12.3s"}, {59'999'999, "59.9s"},
      {60'000'000, "1m00s"}, {185'000'000, "3m05s"}, {-5, "0ms"}};
  for (const auto& [diff, text] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(frame::elapsed_text(diff), text);
    // The same through a log: the result row recorded `diff` after its call.
    LogRig rig;
    const auto c = rig.append(tool_use("Read", "c1"), kSelf, kT0 + 10'000'000);
    rig.append(result(c, "r"), kSelf, kT0 + 10'000'000 + diff);
    auto f = frame::project_log(rig.reader(), "sys", kSelf);
    ASSERT_TRUE(f.has_value());
    EXPECT_NE(render(*f)[2].find("(elapsed " + text + ")\nr"), std::string::npos) << render(*f)[2];
  }
}

// A park while the session was asked a question stashes prompts after the question's call; the answer's
// result then follows a prompt and pairs with nothing. The frame must still build.
TEST(FrameProjection, ResultAfterItsTurnClosedIsDroppedWithOneWarning) {
  LogRig rig;
  const auto ask = rig.append(tool_use("AskUserQuestion", "ask-1"));
  rig.append(prompt("stashed"));
  rig.append(result(ask, "the answer"));
  rig.append(text("go on"));
  log::Capture capture;
  auto f = frame::project_log(rig.reader(), "sys", kSelf);
  ASSERT_TRUE(f.has_value()) << f.error().message();
  EXPECT_EQ(render(*f), (std::vector<std::string>{"S: sys", "A:  [ask-1 AskUserQuestion {}]",
                                                  "T(ask-1): " + std::string(kPlaceholder), user_prompt(1, "stashed"),
                                                  "A: go on"}));
  int warnings = 0;
  for (const auto& rec : capture.records()) {
    if (rec.target == "corvane_core::frame" && rec.level == log::Level::warn) {
      ++warnings;
      ASSERT_NE(rec.field("call_ids"), nullptr);
      EXPECT_EQ(*rec.field("call_ids"), "ask-1");
    }
  }
  EXPECT_EQ(warnings, 1);
}

// An orphaned result must not attach to a later turn's assistant message either.
TEST(FrameProjection, OrphanedResultNeverJoinsALaterTurn) {
  LogRig rig;
  const auto a = rig.append(tool_use("Read", "a"));
  rig.append(prompt("p"));
  rig.append(result(a, "late"));
  const auto b = rig.append(tool_use("Read", "b"));
  rig.append(result(b, "rb"));
  auto f = frame::project_log(rig.reader(), "sys", kSelf);
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(render(*f), (std::vector<std::string>{"S: sys", "A:  [a Read {}]", "T(a): " + std::string(kPlaceholder),
                                                  user_prompt(1, "p"), "A:  [b Read {}]",
                                                  "T(b): " + tool_text(4, "1.0s", "rb")}));
}

TEST(FrameProjection, SystemTextPhaseAndTodo) {
  EXPECT_EQ(frame::join_system_text("role", "", ""), "role");
  EXPECT_EQ(frame::join_system_text("role", "rules", ""), "role\n\nrules");
  EXPECT_EQ(frame::join_system_text("role", "", "phase"), "role\n\nphase");
  EXPECT_EQ(frame::join_system_text("role", "rules", "phase"), "role\n\nrules\n\nphase");

  LogRig rig;
  const core::PhaseInstructions phases{{"design", "Design it."}, {"build", "Build it."}};
  EXPECT_EQ(frame::current_phase_instruction(rig.reader(), phases).value(), "");
  rig.append({events::payload::WorkflowPhaseEntered{CompactString("w"), CompactString("p1"), CompactString("design")}});
  EXPECT_EQ(frame::current_phase_instruction(rig.reader(), phases).value(), "Design it.");
  EXPECT_EQ(frame::current_phase_instruction(rig.reader(), {}).value(), "");
  rig.append({events::payload::WorkflowPhaseEntered{CompactString("w"), CompactString("p2"), CompactString("other")}});
  EXPECT_EQ(frame::current_phase_instruction(rig.reader(), phases).value(), "");

  EXPECT_TRUE(frame::decode_todo_written(rig.reader()).value().empty());
  EXPECT_EQ(frame::latest_todo_state(rig.reader()).value(), (frame::TodoState{0, true}));
  std::vector<events::TodoItem> items{{"Write", events::TodoStatus::Pending, "Writing"},
                                      {"Test", events::TodoStatus::InProgress, "Testing"},
                                      {"Ship", events::TodoStatus::Completed, "Shipping"}};
  const auto seq = rig.append({events::payload::TodoWritten{items}});
  EXPECT_EQ(frame::decode_todo_written(rig.reader()).value(), items);
  EXPECT_EQ(frame::latest_todo_state(rig.reader()).value(), (frame::TodoState{kT0 + 2'000'000, false}));
  EXPECT_EQ(core::frame_builder::todo_band(items), "## Current todo list\n- [ ] Write\n- [~] Testing\n- [x] Ship\n");
  EXPECT_EQ(core::frame_builder::todo_band({}), "## Current todo list\n");
  EXPECT_EQ(frame::latest_compaction_seq(rig.reader()).value(), std::nullopt);
  (void)seq;
}

TEST(FrameProjection, ErrorTexts) {
  EXPECT_EQ(core::FrameError::todo_kind_mismatch(7).message(),
            "event at seq 7 is indexed as `todo.written` but did not decode as TodoWritten");
  EXPECT_EQ(core::FrameError::orphaned_results({"a", "b"}).message(),
            "buffered tool results answer no open assistant turn (call ids [\"a\", \"b\"]); the log paired a result "
            "with a call its own fold already closed");
  EXPECT_EQ(core::FrameError::classifier_answer_mismatch(9).message(),
            "operator answers at seq 9 do not exactly match a posed question batch");
}

// The frame estimate composes the Rules band, the phase and the projection, and measures them.
class FixedRules final : public core::RulesBandSource {
 public:
  std::string rules_band() override {
    ++asks;
    return "## Rules\nr";
  }
  int asks = 0;
};

TEST(FrameProjection, AssembleMeasuresTheWholeFrame) {
  LogRig rig;
  rig.append(text("abcd"));
  FixedRules rules;
  auto est = frame::assemble(rig.reader(), "role", &rules, kSelf, {});
  ASSERT_TRUE(est.has_value());
  // "role\n\n## Rules\nr" is 16 bytes, the text 4: 20 bytes, 5 tokens.
  EXPECT_EQ(*est, 5u);
  EXPECT_EQ(rules.asks, 1);
}

}  // namespace corvane_frame_test
