// Lists of payloads as the memory store keeps them: the exact text, read back element for element, and
// refusals that take the whole list.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "events/payload_check.h"
#include "events/payload_list.h"

namespace corvane::events::payload_list_test {

using payload_check::counting_digest;

std::vector<EventPayload> outbox_list() {
  return {
      EventPayload{payload::MemoryAppended{1, counting_digest(), "user", "fact", "s", std::nullopt, std::nullopt}},
      EventPayload{payload::ConsolidationRequested{ConsolidationKind::Pre, "project:p", "cl-1"}},
      EventPayload{payload::DesignDocumentOpened{}},
      EventPayload{payload::LlmCallCompleted{"c", FinishReason::Stop, 1, 2, 3, 4, 5, std::nullopt, 6}},
  };
}

TEST(PayloadList, WritesEachPayloadAsTheLogWouldAndReadsThemBack) {
  const std::vector<EventPayload> list = outbox_list();
  std::string expected = "[";
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i > 0) expected += ',';
    expected += *list[i].to_json();
  }
  expected += ']';
  auto text = payload_list_to_json(list);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, expected);
  auto back = read_payload_list(*text);
  ASSERT_TRUE(back.has_value()) << back.error().message();
  ASSERT_EQ(back->size(), list.size());
  for (std::size_t i = 0; i < list.size(); ++i) EXPECT_TRUE((*back)[i] == list[i]) << "element " << i;
}

TEST(PayloadList, EmptyListRoundTrips) {
  auto text = payload_list_to_json({});
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, "[]");
  for (std::string_view stored : {"[]", " [ ] \n"}) {
    auto back = read_payload_list(stored);
    ASSERT_TRUE(back.has_value()) << back.error().message();
    EXPECT_TRUE(back->empty());
  }
}

TEST(PayloadList, AnUnrecognizedElementFailsTheWholeListAndWritesNothing) {
  std::vector<EventPayload> list = outbox_list();
  list.insert(list.begin() + 2, EventPayload{payload::Unrecognized{R"({"Future":{}})"}});
  std::string out = "kept";
  auto st = write_payload_list(list, out);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "the enum variant EventPayload::Unrecognized cannot be serialized");
  EXPECT_EQ(out, "kept");
  auto whole = payload_list_to_json(list);
  ASSERT_FALSE(whole.has_value());
  EXPECT_EQ(whole.error().message(), "the enum variant EventPayload::Unrecognized cannot be serialized");
}

TEST(PayloadList, OneBadElementFailsTheWholeRead) {
  struct Case {
    std::string_view text;
    std::string_view error;
  };
  for (const Case& c : {
           Case{R"([{"DesignDocumentOpened":{}},{"CallCostResolved":{"call_id":"c","cost_usd_micros":null}}])", "invalid type: null, expected u64 at line 1 column 86"},
           Case{R"([{"DesignDocumentOpened":{}},"DesignDocumentOpened"])", "invalid type: unit variant, expected struct variant at line 1 column 52"},
           Case{R"([{"DesignDocumentOpened":{},"DesignNodeRatified":{"id":"a"}}])", "expected value at line 1 column 27"},
           Case{R"([{"DesignDocumentOpened":{}},])", "trailing comma at line 1 column 30"},
           Case{R"([{"DesignDocumentOpened":{}}] x)", "trailing characters at line 1 column 31"},
           Case{R"({"DesignDocumentOpened":{}})", "invalid type: map, expected a sequence at line 1 column 0"},
           Case{R"([5])", "expected value at line 1 column 2"},
           Case{"", "EOF while parsing a value at line 1 column 0"},
       }) {
    auto got = read_payload_list(c.text);
    ASSERT_FALSE(got.has_value()) << c.text;
    EXPECT_EQ(got.error().message(), c.error) << c.text;
  }
}

TEST(PayloadList, AnElementTaggedUnrecognizedIsAnUnknownVariant) {
  auto got = read_payload_list(R"([{"DesignDocumentOpened":{}},{"Unrecognized":"x"}])");
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().message().starts_with("unknown variant `Unrecognized`, expected one of `RunStarted`, "))
      << got.error().message();
  EXPECT_TRUE(got.error().message().ends_with("`PermissionPostureChanged` at line 1 column 44")) << got.error().message();
}

TEST(PayloadList, NestingCountsTheListItself) {
  // 127 open levels are allowed in all: the list, the payload and its body leave 124 for a generic value.
  auto phases = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  auto text = [&](int depth) {
    return R"([{"WorkflowComposed":{"workflow_id":"w","revision":0,"phases":)" + phases(depth) + "}}]";
  };
  EXPECT_TRUE(read_payload_list(text(124)).has_value());
  auto deep = read_payload_list(text(125));
  ASSERT_FALSE(deep.has_value());
  EXPECT_NE(deep.error().message().find("recursion limit exceeded"), std::string::npos) << deep.error().message();
}

TEST(PayloadList, RefusesToWriteWhatCouldNotBeReadBack) {
  auto composed = [](int depth) {
    nlohmann::json phases = nlohmann::json::array();
    for (int i = 1; i < depth; ++i) phases = nlohmann::json::array({phases});
    return EventPayload{payload::WorkflowComposed{"w", 0, phases}};
  };
  // The deepest value a row may hold: fine alone, one level too deep inside a list.
  const std::vector<EventPayload> at_limit{composed(125)};
  ASSERT_TRUE(at_limit[0].to_json().has_value());
  std::string out = "kept";
  auto refused = write_payload_list(at_limit, out);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(),
            "the payload EventPayload::WorkflowComposed nests too deeply to be read back from a payload list (127 levels in all)");
  EXPECT_EQ(out, "kept");

  const std::vector<EventPayload> fits{composed(124)};
  auto text = payload_list_to_json(fits);
  ASSERT_TRUE(text.has_value()) << text.error().message();
  auto back = read_payload_list(*text);
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_TRUE(*back == fits);
}

}  // namespace corvane::events::payload_list_test
