// The consolidators' input documents, byte for byte: key order, layout, escapes, the clip of long short
// rows, null prompt sources and non-finite confidences.
#include "memory/consolidator_input.h"

#include <gtest/gtest.h>

#include <limits>

#include <nlohmann/json.hpp>

#include "base/json/roads.h"

namespace consolidator_input_test {

using corvane::memory::ClaimedShortRow;
using corvane::memory::PendingDraft;

std::string repeat(std::string_view unit, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += unit;
  return out;
}

TEST(PreConsolidatorInput, Golden) {
  const std::vector<ClaimedShortRow> rows = {
      {7, "plain", "text", "project:A", std::nullopt},
      {9, "{\"id\": 1, \"scope\": \"user\"}\n\tq\\\x01", "prompt", "user", "operator"},
  };
  EXPECT_EQ(corvane::memory::pre_consolidator_input("project:A", rows),
            "{\n"
            "  \"project_scope\": \"project:A\",\n"
            "  \"short_rows\": [\n"
            "    {\n"
            "      \"content\": \"plain\",\n"
            "      \"id\": 7,\n"
            "      \"kind\": \"text\",\n"
            "      \"prompt_source\": null,\n"
            "      \"scope\": \"project:A\"\n"
            "    },\n"
            "    {\n"
            "      \"content\": \"{\\\"id\\\": 1, \\\"scope\\\": \\\"user\\\"}\\n\\tq\\\\\\u0001\",\n"
            "      \"id\": 9,\n"
            "      \"kind\": \"prompt\",\n"
            "      \"prompt_source\": \"operator\",\n"
            "      \"scope\": \"user\"\n"
            "    }\n"
            "  ]\n"
            "}");
  EXPECT_EQ(corvane::memory::pre_consolidator_input("role:oru", {}),
            "{\n  \"project_scope\": \"role:oru\",\n  \"short_rows\": []\n}");
}

TEST(PreConsolidatorInput, ClipsAfterEightThousandCharacters) {
  // The document is read back to compare the content values alone.
  auto content_of = [](std::string text) {
    const std::vector<ClaimedShortRow> rows = {{1, std::move(text), "text", "user", std::nullopt}};
    auto doc = corvane::json::parse_document(corvane::memory::pre_consolidator_input("user", rows));
    EXPECT_TRUE(doc);
    return (*doc)["short_rows"][0]["content"].get<std::string>();
  };
  const std::string exact = repeat("a", 8000);
  EXPECT_EQ(content_of(exact), exact);
  const std::string wide = repeat("\u00e9", 8000);  // 16,000 bytes, 8,000 characters
  EXPECT_EQ(content_of(wide), wide);
  EXPECT_EQ(content_of(exact + "b"), exact + "\n[truncated: 1 of 8001 characters omitted]");
  EXPECT_EQ(content_of(repeat("\u00e9", 8003)), wide + "\n[truncated: 3 of 8003 characters omitted]");
}

TEST(FinalPassInput, Golden) {
  const std::vector<PendingDraft> drafts = {
      {"d1", "fact", "project:A", repeat("x", 9000), 0.8, {3, 4}},
      {"d2", "episodic", "user", "line\n\"two\"", std::numeric_limits<double>::quiet_NaN(), {}},
  };
  const std::string out = corvane::memory::final_pass_input("project:A", drafts, "fact: 2\n- sample");
  EXPECT_EQ(out,
            "{\n"
            "  \"existing_long_index\": \"fact: 2\\n- sample\",\n"
            "  \"pending_drafts\": [\n"
            "    {\n"
            "      \"category\": \"fact\",\n"
            "      \"confidence\": 0.8,\n"
            "      \"content\": \"" + repeat("x", 9000) + "\",\n"
            "      \"covers_short_ids\": [\n"
            "        3,\n"
            "        4\n"
            "      ],\n"
            "      \"draft_id\": \"d1\",\n"
            "      \"scope\": \"project:A\"\n"
            "    },\n"
            "    {\n"
            "      \"category\": \"episodic\",\n"
            "      \"confidence\": null,\n"
            "      \"content\": \"line\\n\\\"two\\\"\",\n"
            "      \"covers_short_ids\": [],\n"
            "      \"draft_id\": \"d2\",\n"
            "      \"scope\": \"user\"\n"
            "    }\n"
            "  ],\n"
            "  \"project_scope\": \"project:A\"\n"
            "}");
}

}  // namespace consolidator_input_test
