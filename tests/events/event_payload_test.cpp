// The payload envelope: the variant table, kind(), the one-key JSON envelope, Unrecognized, and the row
// decoder's fallback.
#include <string>
#include <string_view>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "events/event_payload.h"
#include "payload_names.h"

namespace corvane::events::event_payload_test {

Uuid run_uuid() { return *Uuid::parse("0190a5c1-2b3c-7d4e-8f90-a1b2c3d4e5f6"); }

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
  const std::string expected_tail = ", expected one of " + payload_names::quoted_list();
  EXPECT_EQ(read_outcome(R"({"runStarted":{}})"), "unknown variant `runStarted`" + expected_tail + " at line 1 column 13");
  EXPECT_EQ(read_outcome(R"({"Unrecognized":"x"})"), "unknown variant `Unrecognized`" + expected_tail + " at line 1 column 15");
}

TEST(EventPayloadEnvelope, TextsThatAreNoOneKeyObject) {
  struct Case {
    std::string_view text;
    std::string_view outcome;
  };
  const Case cases[] = {
      // A bare name is the unit form, which no variant has.
      {R"("RunStarted")", "invalid type: unit variant, expected struct variant at line 1 column 12"},
      {R"("Ack")", "invalid type: unit variant, expected newtype variant at line 1 column 5"},
      {R"([])", "expected value at line 1 column 1"},
      {R"(["RunStarted",{"run_id":"0190a5c1-2b3c-7d4e-8f90-a1b2c3d4e5f6"}])", "expected value at line 1 column 1"},
      {R"(5)", "expected value at line 1 column 1"},
      {R"(null)", "expected value at line 1 column 1"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"  \n ", "EOF while parsing a value at line 2 column 1"},
      {R"({})", "expected value at line 1 column 2"},
      {R"({"FileFreed":{"path":"p"},"SessionArchived":{"session":"s","archived":true}})",
       "expected value at line 1 column 25"},
      {R"({"FileFreed":{"path":"p"})", "EOF while parsing an object at line 1 column 25"},
      {R"({"FileFreed":{"path":"p"}} x)", "trailing characters at line 1 column 28"},
      {R"({"FileFreed":{"path":"p"}}{})", "trailing characters at line 1 column 27"},
      {R"({"FileFreed" {"path":"p"}})", "expected `:` at line 1 column 14"},
      {R"({"FileFreed":"p"})", "invalid type: string \"p\", expected struct variant EventPayload::FileFreed at line 1 column 16"},
      {R"({"AgentMessage":5})", "invalid type: integer `5`, expected struct BusMessage at line 1 column 17"},
      {"{\"FileFreed\":{\"path\":\"p\"}} \n\t\r", "ok"},
  };
  for (const Case& c : cases) EXPECT_EQ(read_outcome(c.text), c.outcome) << c.text;
}

// Arrays nested `depth` deep around null.
nlohmann::json nested_arrays(std::size_t depth) {
  nlohmann::json v = nullptr;
  for (std::size_t i = 0; i < depth; ++i) {
    nlohmann::json outer = nlohmann::json::array();
    outer.push_back(std::move(v));
    v = std::move(outer);
  }
  return v;
}

TEST(EventPayloadEnvelope, GenericValuesTooDeepToReadBackAreRefusedOnWriting) {
  // The payload object and the body take two of the reader's 127 levels: 125 remain for the value.
  for (std::size_t depth : {std::size_t{124}, std::size_t{125}}) {
    EventPayload p{EventPayload::ToolUseAppended{"Bash", "c", nested_arrays(depth)}};
    auto text = p.to_json();
    ASSERT_TRUE(text.has_value()) << depth;
    auto back = EventPayload::from_json(*text);
    ASSERT_TRUE(back.has_value()) << depth << ": " << back.error().message();
    EXPECT_TRUE(*back == p);
  }
  struct Case {
    EventPayload payload;
    std::string_view variant;
  };
  const Case refused[] = {
      {EventPayload{EventPayload::ToolUseAppended{"Bash", "c", nested_arrays(126)}}, "ToolUseAppended"},
      {EventPayload{EventPayload::ToolUseAppended{"Bash", "c", {{"k", nested_arrays(125)}}}}, "ToolUseAppended"},
      // Far beyond the allowance: judged without recursing through the value.
      {EventPayload{EventPayload::ToolUseAppended{"Bash", "c", nested_arrays(20000)}}, "ToolUseAppended"},
      {EventPayload{EventPayload::AssistantReasoningDetails{nested_arrays(126)}}, "AssistantReasoningDetails"},
  };
  for (const Case& c : refused) {
    std::string out;
    auto st = c.payload.write_json(out);
    ASSERT_FALSE(st.has_value()) << c.variant;
    EXPECT_EQ(st.error().message(), "the payload EventPayload::" + std::string(c.variant) +
                                        " holds a JSON value nested deeper than the event reader allows (127 levels in all)");
    EXPECT_EQ(out, "");
  }
}

TEST(EventPayloadEnvelope, StoredTextTooDeepForTheReaderFailsBothWays) {
  // What a writer without the depth check would have stored: neither typed nor generic reading takes it.
  const std::string text = R"({"ToolUseAppended":{"tool":"Bash","call_id":"c","args":)" + std::string(126, '[') +
                           std::string(126, ']') + "}}";
  EXPECT_EQ(read_outcome(text), "recursion limit exceeded at line 1 column 181");
  auto stored = decode_stored_payload(text);
  ASSERT_FALSE(stored.has_value());
  EXPECT_EQ(stored.error().message(), "recursion limit exceeded at line 1 column 181");
}

TEST(EventPayloadStoredRows, TypedUnrecognizedOrCorrupt) {
  struct Case {
    std::string text;
    // "typed", "unrecognized" or "corrupt"; for the last two, the typed decoder's error.
    std::string_view verdict;
    std::string error;
  };
  const std::string unknown_x = "unknown variant `Unrecognized`, expected one of " + payload_names::quoted_list() + " at line 1 column 15";
  const Case cases[] = {
      {R"({"FileFreed":{"path":"p"}})", "typed", ""},
      {R"({"Unrecognized":"x"})", "unrecognized", unknown_x},
      {R"({})", "unrecognized", "expected value at line 1 column 2"},
      {R"({"SessionArchived":{"session":"s","archived":true},"SessionTitleSet":{"session":"s"}})", "unrecognized",
       "expected value at line 1 column 50"},
      // A required key that an older writer left out keeps the row, as text.
      {R"({"PromptReceived":{"source":{"Operator":{"channel":"c"}},"body":"b","sent_at_epoch_micros":null}})",
       "unrecognized", "missing field `client_refs` at line 1 column 96"},
      {R"("RunStarted")", "corrupt", "invalid type: unit variant, expected struct variant at line 1 column 12"},
      {R"([1])", "corrupt", "expected value at line 1 column 1"},
      {R"({"FileFreed":{"path":"p"}}x)", "corrupt", "trailing characters at line 1 column 27"},
      {R"({"FileFreed":)", "corrupt", "EOF while parsing a value at line 1 column 13"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto stored = decode_stored_payload(c.text);
    if (c.verdict == "corrupt") {
      ASSERT_FALSE(stored.has_value());
      EXPECT_EQ(stored.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(stored.has_value()) << stored.error().message();
    if (c.verdict == "typed") {
      EXPECT_FALSE(stored->unrecognized_because.has_value());
      EXPECT_NE(stored->payload.kind(), "unrecognized");
      continue;
    }
    const auto* raw = std::get_if<EventPayload::Unrecognized>(&stored->payload.v);
    ASSERT_NE(raw, nullptr);
    EXPECT_EQ(raw->text, c.text);
    EXPECT_EQ(stored->payload.kind(), "unrecognized");
    ASSERT_TRUE(stored->unrecognized_because.has_value());
    EXPECT_EQ(stored->unrecognized_because->message(), c.error);
    // Kept and shown, never appended again.
    EXPECT_FALSE(stored->payload.to_json().has_value());
  }
}

}  // namespace corvane::events::event_payload_test
