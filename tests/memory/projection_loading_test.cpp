#include "memory/projection_loading.h"

#include <gtest/gtest.h>

#include "session_log_fixture.h"

namespace projection_loading_test {

using namespace corvane;
using namespace corvane::memory;
using namespace memory_test;

constexpr std::string_view kUuid = "0189abcd-1234-7def-8abc-0123456789ab";

TEST(ActorRoleOfRecord, PromptSendersFirstThenTheActorIdWithoutItsUuid) {
  const std::string uuid(kUuid);
  std::string upper = uuid;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    ev::EventPayload payload;
    std::string actor;
    std::string role;
  };
  const std::vector<Case> cases{
      {operator_prompt("hi"), "leader-" + uuid, "operator"},
      {agent_prompt("hi", ev::AgentRole::Oru), "worker-" + uuid, "oru"},
      {agent_prompt("hi", ev::AgentRole::Planner), "x", "planner"},
      {system_prompt(ev::WakeReason::Mail), "worker-" + uuid, "worker"},
      {assistant_text("t"), "leader-" + upper, "leader"},
      {assistant_text("t"), "impl-2-" + uuid, "impl-2"},
      {assistant_text("t"), uuid, uuid},
      {assistant_text("t"), "-" + uuid, ""},
      {assistant_text("t"), "leader-1234", "leader-1234"},
      {assistant_text("t"), "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.actor);
    const auto r = record(3, c.payload, c.actor);
    EXPECT_EQ(ActorRole::of_record(r).view(), c.role);
    const auto e = ProjectionEvent::from_record(r);
    EXPECT_EQ(e.actor_role.view(), c.role);
    EXPECT_EQ(e.actor_id.view(), c.actor);
    EXPECT_EQ(e.payload, c.payload);
    EXPECT_EQ(e.seq, 3);
    EXPECT_EQ(e.event_time, 1000);
  }
}

class LoadingTest : public ::testing::Test {
 protected:
  SessionLog log_;
};

TEST_F(LoadingTest, EvictedEventsComeInTheOrderAsked) {
  for (int seq = 1; seq <= 5; ++seq) log_.put(seq, assistant_text("t" + std::to_string(seq)));
  auto reader = log_.reader();
  const std::vector<std::int64_t> seqs{3, 1, 3};
  auto loaded = compaction::load_evicted_events(reader, seqs);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
  ASSERT_EQ(loaded->size(), 3u);
  EXPECT_EQ((*loaded)[0].seq, 3);
  EXPECT_EQ((*loaded)[1].seq, 1);
  EXPECT_EQ((*loaded)[2].payload, assistant_text("t3"));
  EXPECT_EQ((*loaded)[1].event_time, 1001);

  auto none = compaction::load_evicted_events(reader, {});
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
}

TEST_F(LoadingTest, EveryMissingSeqIsReportedTogether) {
  for (int seq = 1; seq <= 8; ++seq) log_.put(seq, assistant_text("t"));
  auto reader = log_.reader();
  const std::vector<std::int64_t> seqs{5, 9, 12};
  auto loaded = compaction::load_evicted_events(reader, seqs);
  ASSERT_FALSE(loaded.has_value());
  EXPECT_TRUE(loaded.error().is(MemoryError::Kind::CompactionMissingSeqs));
  EXPECT_EQ(loaded.error().message(), "compaction evicted seqs missing from event log: [9, 12]");
}

TEST_F(LoadingTest, AReadFailureEndsTheLoadAtOnce) {
  log_.put_corrupt(1);
  auto reader = log_.reader();
  const std::vector<std::int64_t> seqs{1, 9};
  auto loaded = compaction::load_evicted_events(reader, seqs);
  ASSERT_FALSE(loaded.has_value());
  EXPECT_TRUE(loaded.error().is(MemoryError::Kind::EventLog));
  EXPECT_TRUE(loaded.error().message().starts_with("event log: ")) << loaded.error().message();
}

TEST_F(LoadingTest, ASingleResultIsProjectedWithItsToolUse) {
  log_.put(1, tool_use("mcp_find", {{"q", "x"}}), "leader-1");
  log_.put(2, tool_result(1, "hit"));
  log_.put(3, tool_result(7, "orphan"));
  log_.put(4, assistant_text("plain"));
  auto reader = log_.reader();
  auto all = log_.records();
  ASSERT_EQ(all.size(), 4u);
  const CompactString scope("project:p1");
  const CompactString session("s-1");
  const std::optional<CompactString> source("s-1");

  auto pair = short_temp::project_single(reader, all[1], scope, session, source);
  ASSERT_TRUE(pair.has_value()) << pair.error().message();
  ASSERT_EQ(pair->size(), 1u);
  EXPECT_EQ((*pair)[0].kind, ShortRowKind::ToolCall);
  EXPECT_EQ((*pair)[0].source_event_seq, 1);
  EXPECT_EQ((*pair)[0].actor_role, "leader-1");
  EXPECT_EQ((*pair)[0].source_event_log, source);

  auto orphan = short_temp::project_single(reader, all[2], scope, session, source);
  ASSERT_TRUE(orphan.has_value()) << orphan.error().message();
  EXPECT_TRUE(orphan->empty());

  auto plain = short_temp::project_single(reader, all[3], scope, session, source);
  ASSERT_TRUE(plain.has_value());
  ASSERT_EQ(plain->size(), 1u);
  EXPECT_EQ((*plain)[0].content, "plain");
}

TEST_F(LoadingTest, AFailedReadOfTheCausingEventFailsTheProjection) {
  log_.put_corrupt(1);
  log_.put(2, tool_result(1, "hit"));
  auto reader = log_.reader();
  auto result = reader.read_at(2);
  ASSERT_TRUE(result.has_value() && result->has_value());
  auto rows = short_temp::project_single(reader, **result, "user", "s", std::nullopt);
  ASSERT_FALSE(rows.has_value());
  EXPECT_TRUE(rows.error().is(MemoryError::Kind::EventLog));
}

}  // namespace projection_loading_test
