#include "core/frame_builder.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/frame_sources.h"
#include "events/handle_pool.h"
#include "frame_rig.h"

namespace corvane_frame_builder_test {

using namespace corvane;
using namespace corvane_frame_rig;
namespace fb = corvane::core::frame_builder;
using core::InboxEntry;
using core::InboxSnapshot;

events::EventRecord row(std::int64_t seq, events::EventPayload payload) {
  events::EventRecord r;
  r.seq = seq;
  r.kind = CompactString(payload.kind());
  r.payload = std::move(payload);
  r.actor_id = CompactString(kSelf);
  r.created_at = kT0 + seq;
  return r;
}

std::string lines_of(std::span<const fb::RecentToolCall> calls) {
  auto band = fb::recent_tool_calls_band(calls);
  return band ? *band : "<none>";
}

constexpr std::string_view kRecentHead =
    "## Recent tool calls\nYour last tool calls before this compaction \u2014 names and full arguments; results "
    "omitted (recover them from the log):";
constexpr std::string_view kResourcesHead =
    "## Resources\nLarge tool results offloaded from the context window just compacted. The full content is still "
    "stored; re-read it with Retrieve(offload_ref) instead of re-running the call:";

TEST(FrameHeadBands, RecentToolCalls) {
  std::vector<events::EventRecord> rows;
  std::int64_t seq = 1;
  for (std::string tool : {"A", "B", "Compact", "C", "D", "E", "F"}) {
    rows.push_back(row(seq, tool_use(tool, "id-" + tool, {{"n", seq}})));
    rows.push_back(row(seq + 1, result(seq, "r")));
    seq += 2;
  }
  EXPECT_EQ(lines_of(fb::collect_recent_tool_calls(rows)),
            std::string(kRecentHead) + "\n1. B {\"n\":3}\n2. C {\"n\":7}\n3. D {\"n\":9}\n4. E {\"n\":11}\n5. F {\"n\":13}");

  const std::vector<events::EventRecord> only_compact{row(1, tool_use("Compact", "c", {{"handoff", "x"}}))};
  EXPECT_EQ(lines_of(fb::collect_recent_tool_calls(only_compact)), "<none>");
  EXPECT_EQ(lines_of(fb::collect_recent_tool_calls({})), "<none>");

  // Members path then limit are written in key order, with no spaces; arguments are never shortened.
  nlohmann::json args = nlohmann::json::object();
  args["path"] = std::string(300, 'p');
  args["limit"] = 5;
  const std::vector<events::EventRecord> sorted{row(1, tool_use("Read", "r", args))};
  EXPECT_EQ(lines_of(fb::collect_recent_tool_calls(sorted)),
            std::string(kRecentHead) + "\n1. Read {\"limit\":5,\"path\":\"" + std::string(300, 'p') + "\"}");
}

TEST(FrameHeadBands, Resources) {
  const std::vector<events::EventRecord> rows{
      row(10, offloaded(3, "h", 120'000, "blake3-early")),  // its call lies before the window
      row(11, tool_use("Bash", "b", {{"command", "ls"}})),
      row(12, offloaded(11, "h", 70'000, "blake3-one")),
      row(13, offloaded(11, "h", 80'000, "blake3-two")),
      row(14, offloaded(11, "h", 90'000, "blake3-failed", false)),
  };
  const auto band = fb::resources_band(fb::collect_offloaded_results(rows));
  ASSERT_TRUE(band.has_value());
  EXPECT_EQ(*band, std::string(kResourcesHead) +
                       "\n1. 120000 bytes \u2014 offload_ref blake3-early"
                       "\n2. Bash {\"command\":\"ls\"} \u2014 70000 bytes \u2014 offload_ref blake3-one"
                       "\n3. Bash {\"command\":\"ls\"} \u2014 80000 bytes \u2014 offload_ref blake3-two");
  EXPECT_EQ(fb::resources_band(fb::collect_offloaded_results(std::span(rows).subspan(4))), std::nullopt);
}

TEST(FrameHeadBands, TimeAndIdentity) {
  EXPECT_EQ(fb::time_band("agent-1", kT0), "## Time\n2026-01-01T00:00:00Z\n\n## Identity\nagent-1");
  EXPECT_EQ(fb::time_band("agent-1", 0), "## Identity\nagent-1");
  EXPECT_EQ(fb::time_band("", kT0), "## Time\n2026-01-01T00:00:00Z");
  EXPECT_EQ(fb::time_band("", 0), "");
}

InboxEntry entry(std::int64_t seq, std::vector<events::Audience> audience) {
  InboxEntry e;
  e.seq = seq;
  e.sender = "agent-lead";
  e.sender_role = events::AgentRole::Leader;
  e.audience = std::move(audience);
  e.body = "body " + std::to_string(seq);
  return e;
}

events::Audience handle(std::string h) { return events::Audience{events::Audience::Handle{CompactString(h)}}; }

TEST(FrameHeadBands, InboxEntries) {
  const std::string lead = events::handle_pool::handle_for("agent-lead");
  // 2026-03-01T09:30:00Z.
  constexpr std::int64_t kSent = 1'772'357'400'000'000;

  struct Case {
    std::string name;
    InboxEntry entry;
    std::string text;
  };
  std::vector<Case> cases;
  {
    auto e = entry(41, {handle("ann-00001")});
    e.relation = events::SenderRelation::DirectSupervisor;
    e.sent_at = kSent;
    e.expected = events::Expected{events::ExpectedKind::Answer, std::nullopt};
    e.references = {events::ArtifactRef{events::ArtifactRef::Offload{events::OffloadRef{"blake3-x", 5120, "first lines"}}},
                    events::ArtifactRef{events::ArtifactRef::Path{CompactString("docs/plan.md")}}};
    cases.push_back({"the worked example, with a file too", e,
                     "- [seq 41] " + lead + " (agent-lead, leader, direct-supervisor) to ann-00001 \u00b7 "
                     "2026-03-01T09:30:00Z\n  body 41\n  expects: an answer\n  \u2192 offloaded content (5120 bytes) "
                     "\u2014 preview: first lines\n  \u2192 file: docs/plan.md"});
  }
  cases.push_back({"empty audience, sent_at 0", entry(1, {}), "- [seq 1] " + lead + " (agent-lead, leader) to no one\n  body 1"});
  cases.push_back({"three audiences", entry(2, {handle("a"), handle("b"), handle("c")}),
                   "- [seq 2] " + lead + " (agent-lead, leader) to a, b and c\n  body 2"});
  {
    auto e = entry(3, {handle("a")});
    e.expected = events::Expected{events::ExpectedKind::None, std::string("ignored")};
    cases.push_back({"kind None with a detail", e, "- [seq 3] " + lead + " (agent-lead, leader) to a\n  body 3"});
  }
  {
    auto e = entry(4, {handle("a")});
    e.expected = events::Expected{events::ExpectedKind::Ack, std::string("by noon")};
    cases.push_back({"Ack with a detail", e,
                     "- [seq 4] " + lead + " (agent-lead, leader) to a\n  body 4\n  expects: an acknowledgement \u2014 by noon"});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fb::inbox_entry(c.entry), c.text);
  }
}

TEST(FrameHeadBands, InboxParts) {
  const std::string e1 = fb::inbox_entry(entry(1, {handle("a")}));
  const std::string e2 = fb::inbox_entry(entry(2, {handle("a")}));
  InboxSnapshot none;
  EXPECT_EQ(fb::inbox_band(none), std::nullopt);
  InboxSnapshot directives;
  directives.directives = {entry(1, {handle("a")}), entry(2, {handle("a")})};
  EXPECT_EQ(fb::inbox_band(directives), "## Inbox\n\n### Governing directives\n" + e1 + "\n" + e2);
  InboxSnapshot threads;
  threads.peer_threads = {{entry(1, {handle("a")}), std::nullopt}, {entry(2, {handle("a")}), std::string()}};
  EXPECT_EQ(fb::inbox_band(threads), "## Inbox\n\n### Peer threads\n" + e1 + "\n  unanswered\n" + e2 + "\n  reply: ");
}

class Inbox final : public core::InboxSource {
 public:
  std::optional<InboxSnapshot> snapshot(std::int64_t now) override {
    seen_now = now;
    return value;
  }
  std::optional<InboxSnapshot> value;
  std::int64_t seen_now = -1;
};

class Memory final : public core::FrameMemorySource {
 public:
  asio::awaitable<std::string> boundary_recall(std::vector<std::string> bands) override {
    queries.push_back(std::move(bands));
    co_return answer;
  }
  std::string answer;
  std::vector<std::vector<std::string>> queries;
};

struct HeadRig {
  LogRig log;
  core::Session session;
  std::shared_ptr<Memory> memory = std::make_shared<Memory>();
  std::shared_ptr<Inbox> inbox = std::make_shared<Inbox>();
  HeadRig() {
    session.own_actor = "agent-1";
    session.reader = log.locked();
    session.clock = log.clock();
  }
  std::expected<std::string, core::FrameError> compose(std::vector<events::EventRecord> rows) {
    log.clock()->set_system(Clock::system_time{} + std::chrono::microseconds(kT0));
    auto shared = std::make_shared<const std::vector<events::EventRecord>>(std::move(rows));
    return log.await<std::expected<std::string, core::FrameError>>(
        [&] { return fb::compose_frame_head(session, shared); });
  }
};

TEST(FrameHead, BandsInOrder) {
  HeadRig rig;
  rig.log.append({events::payload::TodoWritten{{{"Ship", events::TodoStatus::Pending, "Shipping"}}}});
  rig.session.memory_source = rig.memory;
  rig.session.inbox_source = rig.inbox;
  rig.inbox->value = InboxSnapshot{{entry(5, {handle("a")})}, {}};
  rig.memory->answer = "## Recall\nhit";
  const auto head = rig.compose({row(7, tool_use("Read", "r", {{"path", "x"}})), row(8, offloaded(7, "h", 60'000, "blake3-r"))});
  ASSERT_TRUE(head.has_value()) << head.error().message();
  const std::string time = "## Time\n2026-01-01T00:00:00Z\n\n## Identity\nagent-1";
  const std::string inbox = "## Inbox\n\n### Governing directives\n" + fb::inbox_entry(entry(5, {handle("a")}));
  EXPECT_EQ(*head, time + "\n\n" + inbox + "\n\n## Recall\nhit\n\n## Current todo list\n- [ ] Ship\n\n\n" +
                       std::string(kResourcesHead) + "\n1. Read {\"path\":\"x\"} \u2014 60000 bytes \u2014 offload_ref "
                       "blake3-r\n\n" + std::string(kRecentHead) + "\n1. Read {\"path\":\"x\"}");
  EXPECT_EQ(rig.inbox->seen_now, kT0);
  ASSERT_EQ(rig.memory->queries.size(), 1u);
  EXPECT_EQ(rig.memory->queries[0], (std::vector<std::string>{time, inbox}));
}

TEST(FrameHead, EmptyMemoryAnswerAddsNoBandAndNoBlankLine) {
  HeadRig rig;
  rig.session.memory_source = rig.memory;
  rig.memory->answer = "";
  const auto head = rig.compose({});
  ASSERT_TRUE(head.has_value());
  EXPECT_EQ(*head, "## Time\n2026-01-01T00:00:00Z\n\n## Identity\nagent-1");
  EXPECT_EQ(rig.memory->queries.size(), 1u);
}

TEST(FrameHead, NothingPresentGivesAnEmptyHeadAndAsksNoMemory) {
  HeadRig rig;
  rig.session.own_actor = "";
  rig.session.memory_source = rig.memory;
  rig.session.clock.reset();  // no clock: the time reads as 0, as before 1970
  auto shared = std::make_shared<const std::vector<events::EventRecord>>();
  const auto head = rig.log.await<std::expected<std::string, core::FrameError>>(
      [&] { return fb::compose_frame_head(rig.session, shared); });
  ASSERT_TRUE(head.has_value());
  EXPECT_EQ(*head, "");
  EXPECT_TRUE(rig.memory->queries.empty());
}

TEST(FrameHead, UndecodableTodoRowFailsBeforeMemoryIsAsked) {
  HeadRig rig;
  rig.session.memory_source = rig.memory;
  // A `todo.written` row whose payload this build cannot decode as TodoWritten.
  rig.log.append_raw("todo.written", R"({"TodoWritten":{"items":"not a list"}})");
  const auto head = rig.compose({});
  ASSERT_FALSE(head.has_value());
  EXPECT_EQ(head.error().kind, core::FrameError::Kind::TodoKindMismatch);
  EXPECT_EQ(head.error().message(), "event at seq 1 is indexed as `todo.written` but did not decode as TodoWritten");
  EXPECT_TRUE(rig.memory->queries.empty());
}

}  // namespace corvane_frame_builder_test
