#include "memory/projector.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "session_log_fixture.h"

namespace projector_test {

using namespace corvane;
using namespace corvane::memory;
using namespace memory_test;

constexpr std::int64_t kNow = 777;
const std::string kDot = " \u00b7 ";

// Events with seq 1, 2, ... in list order, each by `actor_role`, at 100 * seq.
std::vector<ProjectionEvent> events_of(std::vector<ev::EventPayload> payloads, std::string_view role = "worker") {
  std::vector<ProjectionEvent> out;
  std::int64_t seq = 0;
  for (auto& p : payloads) {
    ++seq;
    out.push_back(ProjectionEvent{std::move(p), CompactString("worker-1"), CompactString(role), seq, 100 * seq});
  }
  return out;
}

ProjectedBatch run(const std::vector<ProjectionEvent>& events) {
  return projector::project(events, CompactString("project:p1"), CompactString("s-1"),
                            std::optional<CompactString>("log-1"), kNow);
}

TEST(Projector, EmptyRunGivesNothing) {
  const auto batch = run({});
  EXPECT_TRUE(batch.rows.empty());
  EXPECT_TRUE(batch.relations.empty());
}

TEST(Projector, RowsCarryTheContextAndTheirEvent) {
  const auto batch = run(events_of({assistant_text("hello"), thinking("pondering"), thinking("Headline", true)}));
  ASSERT_EQ(batch.rows.size(), 2u);
  const ProjectedRow& r = batch.rows[0];
  EXPECT_EQ(r.content, "hello");
  EXPECT_EQ(r.kind, ShortRowKind::Text);
  EXPECT_EQ(r.scope, "project:p1");
  EXPECT_EQ(r.session_id, "s-1");
  EXPECT_EQ(r.source_event_log, std::optional<CompactString>("log-1"));
  EXPECT_EQ(r.source_event_seq, 1);
  EXPECT_EQ(r.event_ts, 100);
  EXPECT_EQ(r.created_at, kNow);
  EXPECT_EQ(r.actor_role, "worker");
  EXPECT_EQ(r.chunk_ordinal, 0u);
  EXPECT_FALSE(r.prompt_source);
  EXPECT_EQ(batch.rows[1].kind, ShortRowKind::Thinking);
  EXPECT_EQ(batch.rows[1].content, "pondering");
}

// One tool use at seq 1 and its result at seq 2: the row (if any) speaks for the use.
TEST(Projector, ToolResultsAreRememberedOnlyForRecordedTools) {
  struct Case {
    std::string tool;
    nlohmann::json args;
    std::string result;
    bool ok;
    std::optional<std::string> content;
  };
  const std::vector<Case> cases{
      {"Read", {{"path", "a"}}, "file text", true, std::nullopt},
      {"Bash", {{"command", "ls"}}, "a b", true, std::nullopt},
      {"Grep", {}, "x", true, std::nullopt},
      {"mcp_x", nlohmann::json::object(), "found", true, "mcp_x" + kDot + "args_len=2" + kDot + "status=ok" + kDot + "result=found"},
      {"fooMCP", {{"n", 1}, {"q", "\u00e9"}}, "r", false,
       "fooMCP" + kDot + "args_len=16" + kDot + "status=err" + kDot + "result=r"},
      {"mcp", {}, "r", true, std::nullopt},
      {"WebFetch", {{"url", "u"}}, "page", true, "WebFetch" + kDot + "args_len=11" + kDot + "status=ok" + kDot + "result=page"},
      {"Agent", {{"p", 1}}, "done\n<MEMORY_Summary>\n  learned X \n</Memory_SUMMARY> tail", true,
       "Agent" + kDot + "status=ok" + kDot + "summary=learned X"},
      {"Agent", {{"p", 1}}, "no block here", true,
       "Agent" + kDot + "args_len=7" + kDot + "status=ok" + kDot + "result=no block here"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tool + " " + c.result);
    auto events = events_of({tool_use(c.tool, c.args), tool_result(1, c.result, c.ok)});
    events[0].actor_role = "leader";
    const auto batch = run(events);
    if (!c.content) {
      EXPECT_TRUE(batch.rows.empty());
      continue;
    }
    ASSERT_EQ(batch.rows.size(), 1u);
    EXPECT_EQ(batch.rows[0].content, *c.content);
    EXPECT_EQ(batch.rows[0].kind, ShortRowKind::ToolCall);
    EXPECT_EQ(batch.rows[0].source_event_seq, 1);
    EXPECT_EQ(batch.rows[0].event_ts, 100);
    EXPECT_EQ(batch.rows[0].actor_role, "leader");
  }
}

TEST(Projector, ResultWhoseUseLiesOutsideTheRunGivesNothing) {
  EXPECT_TRUE(run(events_of({assistant_text("a"), tool_result(1, "answer")})).rows.size() == 1u);
  EXPECT_TRUE(run(events_of({tool_result(0, "answer")})).rows.empty());
}

TEST(Projector, OffloadedResultNamesItsBlob) {
  ev::OffloadRef ref{"blake3-" + std::string(64, 'a'), 123456, "first lines"};
  ev::EventPayload offloaded{pl::ToolResultOffloaded{1, ref, ev::ToolStatus{}, "head"}};
  const auto batch = run(events_of({tool_use("mcp_search", {{"q", "x"}}), offloaded}));
  ASSERT_EQ(batch.rows.size(), 1u);
  EXPECT_EQ(batch.rows[0].content, "mcp_search" + kDot + "args_len=9" + kDot + "status=ok" + kDot + "offload=blake3-" +
                                       std::string(64, 'a') + kDot + "size=123456" + kDot + "preview=first lines");
  // An Agent result has no summary path when offloaded, and a shell result is not remembered either way.
  ev::EventPayload agent_offloaded{pl::ToolResultOffloaded{1, ref, ev::ToolStatus{}, "<memory_summary>s</memory_summary>"}};
  const auto agent = run(events_of({tool_use("Agent"), agent_offloaded}));
  ASSERT_EQ(agent.rows.size(), 1u);
  EXPECT_TRUE(agent.rows[0].content.starts_with("Agent" + kDot + "args_len=2" + kDot + "status=ok" + kDot + "offload="));
  EXPECT_TRUE(run(events_of({tool_use("Bash"), offloaded})).rows.empty());
}

TEST(Projector, LongOperatorPromptsAreCutIntoChunks) {
  auto batch = run(events_of({operator_prompt(std::string(120'004, 'a'))}));
  ASSERT_EQ(batch.rows.size(), 2u);
  EXPECT_EQ(batch.rows[0].content.size(), 120'000u);
  EXPECT_EQ(batch.rows[1].content, "aaaa");
  EXPECT_EQ(batch.rows[0].chunk_ordinal, 0u);
  EXPECT_EQ(batch.rows[1].chunk_ordinal, 1u);
  for (const auto& r : batch.rows) {
    EXPECT_EQ(r.prompt_source, std::optional<std::string>("operator:desktop"));
    EXPECT_EQ(r.source_event_seq, 1);
  }
  ASSERT_EQ(batch.relations.size(), 1u);
  EXPECT_EQ(batch.relations[0],
            (ProjectedRelation{RowRef{RowRef::Row{1}}, RowRef{RowRef::Row{0}}, "chunk_of", kNow}));

  EXPECT_EQ(run(events_of({operator_prompt(std::string(120'000, 'a'))})).rows.size(), 1u);
  EXPECT_EQ(run(events_of({agent_prompt(std::string(400'000, 'a'))})).rows.size(), 1u);
}

TEST(Projector, ChunksCutAtCharacterStartsAndCountWideCharactersWhole) {
  // Three chunks after a short text row: indices 1..3, relations to index 1.
  std::string body;
  for (int i = 0; i < 60'001; ++i) body += "\u00e9";
  const auto batch = run(events_of({assistant_text("x"), operator_prompt(body)}));
  ASSERT_EQ(batch.rows.size(), 4u);
  EXPECT_EQ(batch.rows[1].content.size(), 60'000u);
  EXPECT_EQ(batch.rows[2].content.size(), 60'000u);
  EXPECT_EQ(batch.rows[3].content, "\u00e9");
  EXPECT_EQ(batch.rows[1].content + batch.rows[2].content + batch.rows[3].content, body);
  ASSERT_EQ(batch.relations.size(), 2u);
  EXPECT_EQ(batch.relations[0].from, (RowRef{RowRef::Row{2}}));
  EXPECT_EQ(batch.relations[1].from, (RowRef{RowRef::Row{3}}));
  EXPECT_EQ(batch.relations[1].to, (RowRef{RowRef::Row{1}}));
}

TEST(Projector, TokenEstimate) {
  struct Case {
    std::string text;
    std::uint64_t tokens;
  };
  for (const Case& c : std::vector<Case>{{"", 0}, {"abcd", 1}, {"abcde", 2}, {"\u00e9", 1}, {"a\u00e9", 2},
                                         {"\U0001F600abc", 2}, {std::string(120'000, 'a'), 30'000}}) {
    EXPECT_EQ(projector::estimate_tokens(c.text), c.tokens) << c.text.substr(0, 10);
  }
}

TEST(Projector, SystemPromptsKeepOnlyNewsBearingWakeReasons) {
  using W = ev::WakeReason;
  const std::vector<std::pair<W, bool>> cases{
      {W::Interrupt, false},        {W::Mail, false},           {W::ClaimGranted, false},    {W::Resume, false},
      {W::Observation, false},      {W::CompactionDue, false},  {W::ScheduledWakeup, false}, {W::CronDue, false},
      {W::MonitorEvent, false},     {W::BackgroundComplete, true}, {W::FinalReport, true}, {W::WorkflowDrive, true},
      {W::EscalationNotice, true},
  };
  for (const auto& [reason, kept] : cases) {
    SCOPED_TRACE(std::string(reason.as_str()));
    EXPECT_EQ(run(events_of({system_prompt(reason)})).rows.size(), kept ? 1u : 0u);
  }
  const auto report = run(events_of({system_prompt(W::FinalReport, "the report", CompactString("lead-1"))}));
  ASSERT_EQ(report.rows.size(), 1u);
  EXPECT_EQ(report.rows[0].prompt_source, std::optional<std::string>("corvane:final-report:for:lead-1"));
  EXPECT_EQ(report.rows[0].kind, ShortRowKind::Prompt);
}

TEST(Projector, BusMessagesLinkTheirReplies) {
  const auto batch = run(events_of({ev::EventPayload{pl::AgentMessage{bus("question")}},
                                    ev::EventPayload{pl::OutboundSend{bus("answer", 1)}},
                                    ev::EventPayload{pl::AgentMessage{bus("late", 99)}}}));
  ASSERT_EQ(batch.rows.size(), 3u);
  EXPECT_EQ(batch.rows[0].kind, ShortRowKind::AgentMessage);
  EXPECT_EQ(batch.rows[1].kind, ShortRowKind::OutboundSend);
  EXPECT_EQ(batch.rows[1].content, "answer");
  ASSERT_EQ(batch.relations.size(), 2u);
  EXPECT_EQ(batch.relations[0],
            (ProjectedRelation{RowRef{RowRef::Event{2}}, RowRef{RowRef::Event{1}}, "replies_to", kNow}));
  // A reply to a message outside the run is still asked for; the writer drops it.
  EXPECT_EQ(batch.relations[1].to, (RowRef{RowRef::Event{99}}));
}

}  // namespace projector_test
