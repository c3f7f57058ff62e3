// The payload envelope: the variant table, kind(), the one-key JSON envelope, Unrecognized, and the row
// decoder's fallback.
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "events/event_payload.h"

namespace corvane::events::event_payload_test {

Uuid run_uuid() { return *Uuid::parse("0190a5c1-2b3c-7d4e-8f90-a1b2c3d4e5f6"); }

std::string all_names_listed() {
  std::string out;
  for (std::size_t i = 0; i < EventPayload::VARIANT_NAMES.size(); ++i) {
    if (i > 0) out += ", ";
    out += '`';
    out += EventPayload::VARIANT_NAMES[i];
    out += '`';
  }
  return out;
}

std::string read_outcome(std::string_view text) {
  auto p = EventPayload::from_json(text);
  return p ? std::string("ok") : p.error().message();
}

TEST(EventPayloadTable, IndexNameAndKindLineUp) {
  ASSERT_EQ(EventPayload::VARIANT_NAMES.size(), 82u);
  ASSERT_EQ(std::variant_size_v<EventPayload::Variant>, 83u);
  struct Row {
    std::size_t index;
    std::string_view name;
    std::string_view kind;
  };
  // The places where name and kind do not share a stem, and both ends of the table.
  for (const Row& r : {Row{0, "RunStarted", "run.started"}, Row{9, "Compaction", "compaction"},
                       Row{36, "AgentMessage", "bus.agent_message"}, Row{51, "Ack", "bus.ack"},
                       Row{70, "DesignNoteAttached", "design.node.note_attached"},
                       Row{74, "UserAnswerReceived", "user_question.answered"},
                       Row{81, "PermissionPostureChanged", "permission.posture.changed"}}) {
    EXPECT_EQ(EventPayload::VARIANT_NAMES[r.index], r.name);
    EXPECT_EQ(EventPayload::KINDS[r.index], r.kind);
  }
  EXPECT_EQ(EventPayload::KINDS[82], "unrecognized");
}

TEST(EventPayloadTable, KindAndNameOfHeldVariant) {
  EventPayload started{EventPayload::RunStarted{run_uuid()}};
  EXPECT_EQ(started.kind(), "run.started");
  EXPECT_EQ(started.variant_name(), "RunStarted");
  EventPayload unknown{EventPayload::Unrecognized{R"({"Future":{}})"}};
  EXPECT_EQ(unknown.kind(), "unrecognized");
  EXPECT_EQ(unknown.variant_name(), "Unrecognized");
}

TEST(EventPayloadEnvelope, WritingUnrecognizedFailsAndLeavesTheBufferAlone) {
  EventPayload p{EventPayload::Unrecognized{"x"}};
  std::string out = "prefix";
  auto st = p.write_json(out);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "the enum variant EventPayload::Unrecognized cannot be serialized");
  EXPECT_EQ(out, "prefix");
}

TEST(EventPayloadEnvelope, UnknownTagListsAllNames) {
  const std::string expected_tail = ", expected one of " + all_names_listed();
  EXPECT_EQ(read_outcome(R"({"runStarted":{}})"), "unknown variant `runStarted`" + expected_tail + " at line 1 column 13");
  EXPECT_EQ(read_outcome(R"({"Unrecognized":"x"})"), "unknown variant `Unrecognized`" + expected_tail + " at line 1 column 15");
}

}  // namespace corvane::events::event_payload_test
