#include "core/review_transcript.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "frame_rig.h"

namespace corvane_review_transcript_test {

using namespace corvane;
using namespace corvane_frame_rig;
using core::ReviewItem;

// One short line per item, so that a table can state whole transcripts.
std::string line(const ReviewItem& item) {
  return std::visit(
      [](const auto& i) -> std::string {
        using I = std::decay_t<decltype(i)>;
        if constexpr (std::is_same_v<I, ReviewItem::System>) {
          return "system: " + i.text;
        } else if constexpr (std::is_same_v<I, ReviewItem::Prompt>) {
          return "prompt(" + i.source.label() + "): " + i.body;
        } else if constexpr (std::is_same_v<I, ReviewItem::UserText>) {
          return "user: " + i.text;
        } else if constexpr (std::is_same_v<I, ReviewItem::AgentMessage>) {
          return "message from " + i.sender + " (" + std::string(i.sender_role.as_str()) +
                 (i.relation ? ", related" : "") + "): " + i.body;
        } else if constexpr (std::is_same_v<I, ReviewItem::ToolCall>) {
          return "call " + i.call_id + " " + i.tool + " " + i.args.dump();
        } else if constexpr (std::is_same_v<I, ReviewItem::Answers>) {
          return "answers via " + i.channel + ": " + std::to_string(i.questions.size()) + "q/" +
                 std::to_string(i.answers.size()) + "a";
        } else {
          std::string who = std::holds_alternative<events::RulerProvenance::Operator>(i.ruler.v) ? "operator" : "agent";
          return "ruling by " + who + ": " + i.rationale + (i.call_id ? " on " + *i.call_id + " " + *i.tool : "");
        }
      },
      item.v);
}

events::UserQuestion question(std::string id) {
  events::UserQuestion q;
  q.question_id = CompactString(id);
  q.header = "h";
  q.prompt = "p?";
  return q;
}
events::UserAnswer answer(std::string id) {
  events::UserAnswer a;
  a.question_id = CompactString(id);
  a.selected = {"yes"};
  return a;
}
events::EventPayload posed(std::vector<std::string> ids) {
  events::payload::UserQuestionPosed p;
  for (auto& id : ids) p.questions.push_back(question(id));
  return {p};
}
events::EventPayload answered(std::vector<std::string> ids, std::optional<events::PromptSource> source) {
  events::payload::UserAnswerReceived a;
  a.source = std::move(source);
  for (auto& id : ids) a.answers.push_back(answer(id));
  return {a};
}
events::PromptSource op() { return {events::PromptSource::Operator{CompactString("desktop")}}; }
events::PromptSource agent() { return {events::PromptSource::Agent{CompactString("lead-1"), events::AgentRole::Leader}}; }

events::EventPayload ruling(std::optional<std::int64_t> on, events::RulerProvenance ruler, std::string why) {
  events::Ruling r;
  r.escalation_seq = 1;
  r.pending_tool_use_seq = on;
  r.ruler = std::move(ruler);
  r.rationale = std::move(why);
  return {events::payload::RulingApplied{r}};
}
events::RulerProvenance by_agent(events::AgentRole role) {
  return {events::RulerProvenance::Agent{CompactString("x-1"), role}};
}

struct Case {
  std::string name;
  // Writes the log and returns the pending call's seq.
  std::function<std::int64_t(LogRig&)> write;
  std::vector<std::string> items;  // empty with `error` set
  std::optional<std::string> error;
};

TEST(ReviewTranscript, FromTheLog) {
  const std::vector<Case> cases{
      {"only the pending call", [](LogRig& r) { return r.append(tool_use("Bash", "p1")); }, {"system: sys"}, {}},
      {"window starts at the newest compaction",
       [](LogRig& r) {
         r.append(prompt("old"));
         r.append(compaction("head", ""));
         r.append(prompt("new"));
         r.append(text("prose is left out"));
         const auto c = r.append(tool_use("Read", "c1", {{"path", "a"}}));
         r.append(result(c, "results are left out"));
         return r.append(tool_use("Bash", "p1"));
       },
       {"system: sys", "prompt(operator (desktop)): new", "call c1 Read {\"path\":\"a\"}"}, {}},
      {"two posed batches: only the second is compared",
       [](LogRig& r) {
         r.append(posed({"q1"}));
         r.append(posed({"a", "b"}));
         r.append(answered({"b", "a"}, op()));
         return r.append(tool_use("Bash", "p1"));
       },
       {"system: sys", "answers via desktop: 2q/2a"}, {}},
      {"answers with no posed batch",
       [](LogRig& r) {
         r.append(answered({"a"}, op()));
         return r.append(tool_use("Bash", "p1"));
       },
       {}, "operator answers at seq 1 do not exactly match a posed question batch"},
      {"answers to another id",
       [](LogRig& r) {
         r.append(posed({"a"}));
         r.append(answered({"b"}, op()));
         return r.append(tool_use("Bash", "p1"));
       },
       {}, "operator answers at seq 2 do not exactly match a posed question batch"},
      {"a repeated answer id",
       [](LogRig& r) {
         r.append(posed({"a", "b"}));
         r.append(answered({"a", "a"}, op()));
         return r.append(tool_use("Bash", "p1"));
       },
       {}, "operator answers at seq 2 do not exactly match a posed question batch"},
      {"a batch is answered once",
       [](LogRig& r) {
         r.append(posed({"a"}));
         r.append(answered({"a"}, op()));
         r.append(answered({"a"}, op()));
         return r.append(tool_use("Bash", "p1"));
       },
       {}, "operator answers at seq 3 do not exactly match a posed question batch"},
      {"an agent's matching answers are silent; none either",
       [](LogRig& r) {
         r.append(posed({"a"}));
         r.append(answered({"a"}, agent()));
         r.append(posed({"b"}));
         r.append(answered({"b"}, std::nullopt));
         return r.append(tool_use("Bash", "p1"));
       },
       {"system: sys"}, {}},
      {"bus messages: own left out, others kept",
       [](LogRig& r) {
         r.append(bus("mine"), kSelf);
         r.append(bus("theirs", events::SenderRelation::Peer), "agent-other");
         return r.append(tool_use("Bash", "p1"));
       },
       {"system: sys", "message from agent-other (leader, related): theirs"}, {}},
      {"rulings: Planner, corvane and the pending call's left out",
       [](LogRig& r) {
         const auto c = r.append(tool_use("Edit", "c1"));
         r.append(ruling(c, by_agent(events::AgentRole::Planner), "planner"));
         r.append(ruling(c, {events::RulerProvenance::Corvane{}}, "corvane"));
         r.append(ruling(c, by_agent(events::AgentRole::Leader), "leader"));
         r.append(ruling(std::nullopt, {events::RulerProvenance::Operator{}}, "operator"));
         r.append(ruling(999, {events::RulerProvenance::Operator{}}, "unseen call"));
         const auto p = r.append(tool_use("Bash", "p1"));
         r.append(ruling(p, {events::RulerProvenance::Operator{}}, "on the pending call"));
         return p;
       },
       {"system: sys", "call c1 Edit {}", "ruling by agent: leader on c1 Edit", "ruling by operator: operator",
        "ruling by operator: unseen call"},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogRig rig;
    const auto pending = c.write(rig);
    auto items = core::frame::project_review_log(rig.reader(), "sys", kSelf, pending);
    if (c.error) {
      ASSERT_FALSE(items.has_value());
      EXPECT_EQ(items.error().message(), *c.error);
      continue;
    }
    ASSERT_TRUE(items.has_value()) << items.error().message();
    std::vector<std::string> lines;
    for (const auto& i : *items) lines.push_back(line(i));
    EXPECT_EQ(lines, c.items);
  }
}

TEST(ReviewTranscript, FromMessages) {
  std::vector<router::ChatMessage> messages(5);
  messages[0].role = router::ChatRole::System;
  messages[0].content.v = router::MessageContent::Text{"ignored"};
  messages[1].role = router::ChatRole::User;
  messages[1].content.v = router::MessageContent::Blocks{{{"one", false}, {"two", true}}};
  messages[2].role = router::ChatRole::Assistant;
  messages[2].content.v = router::MessageContent::Text{"prose"};
  messages[2].tool_calls = {{"c1", "Read", {{"p", 1}}}, {"skip", "Bash", {}}};
  messages[3].role = router::ChatRole::Tool;
  messages[3].content.v = router::MessageContent::Text{"result"};
  messages[4].role = router::ChatRole::User;
  messages[4].content.v = router::MessageContent::Text{"plain"};
  std::vector<std::string> lines;
  for (const auto& i : core::frame::project_review_messages(messages, "sys", "skip")) lines.push_back(line(i));
  EXPECT_EQ(lines, (std::vector<std::string>{"system: sys", "user: one\ntwo", "call c1 Read {\"p\":1}", "user: plain"}));
}

}  // namespace corvane_review_transcript_test
