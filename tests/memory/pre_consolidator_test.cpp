// The pre-consolidator submission check: decoding of the submitted arguments, every draft check and the
// coverage accounting, each with the exact text the model reads back.
#include "memory/pre_consolidator.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "base/json/roads.h"
#include "memory/memory_error.h"

namespace pre_consolidator_test {

using corvane::memory::ConsolidationError;
using corvane::memory::PreConsolidatorOutput;
using corvane::memory::PreMemoryDraft;
using corvane::memory::ShortBatchRow;
using corvane::memory::SubmissionError;
using corvane::memory::ValidatedPreSubmission;
using Ids = std::vector<std::int64_t>;
namespace pre = corvane::memory::pre_consolidator;

const std::string kEnding =
    ". Every short row in this batch must land on exactly one side \u2014 listed in one or more memories' "
    "`covers_short_ids`, or in `discarded_short_ids`, never both. One row may support several distinct memories.";
const std::string kShape = "the submitted arguments do not match the expected shape: ";
const std::string kShapeEnd =
    ". Expected `memories` (each with category, scope, content, confidence, covers_short_ids) and "
    "`discarded_short_ids`.";

nlohmann::json doc(std::string_view text) {
  auto v = corvane::json::parse_document(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : nlohmann::json();
}

std::vector<ShortBatchRow> batch_of(const Ids& ids) {
  std::vector<ShortBatchRow> rows;
  for (auto id : ids) rows.push_back(ShortBatchRow{id, "row", "text", "project:A", std::nullopt});
  return rows;
}

// A one-memory submission with the given draft fields (as JSON texts) over batch 1..3.
std::string one_memory(std::string_view category, std::string_view confidence, std::string_view scope,
                       std::string_view content, std::string_view covers, std::string_view discarded) {
  return std::string("{\"memories\": [{\"category\": ") + std::string(category) +
         ", \"confidence\": " + std::string(confidence) + ", \"scope\": " + std::string(scope) +
         ", \"content\": " + std::string(content) + ", \"covers_short_ids\": " + std::string(covers) +
         "}], \"discarded_short_ids\": " + std::string(discarded) + "}";
}

std::string jstr(std::string_view s) { return "\"" + std::string(s) + "\""; }

std::string repeat(std::string_view unit, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += unit;
  return out;
}

struct Case {
  const char* name;
  std::string arguments;
  std::string own_scope = "project:A";
  std::vector<std::string> custom_agents = {};
  std::string want;  // empty: accepted
};

std::string run(const Case& c, const Ids& batch = {1, 2, 3}) {
  auto rows = batch_of(batch);
  auto out = pre::parse_submission(doc(c.arguments), c.own_scope, rows, c.custom_agents);
  if (out) return "";
  EXPECT_EQ(out.error().kind(), SubmissionError::Kind::Rejected) << c.name;
  return out.error().message();
}

TEST(ParseSubmission, RejectsWithTheTextOfTheFirstFailure) {
  const auto fact = jstr("fact");
  const auto proj = jstr("project");
  const auto body = jstr("a memory");
  const Case cases[] = {
      // Accepted.
      {"no memories, everything discarded", R"({"memories": [], "discarded_short_ids": [1, 2, 3]})", "project:A", {}, ""},
      {"one row supports two memories",
       R"({"memories": [{"category": "fact", "scope": "project", "content": "x", "confidence": 0.5,
           "covers_short_ids": [1, 2]}, {"category": "episodic", "scope": "user", "content": "y", "confidence": 1,
           "covers_short_ids": [2]}], "discarded_short_ids": [3]})", "project:A", {}, ""},
      {"confidence 0 passes", one_memory(fact, "0", proj, body, "[1]", "[2, 3]"), "project:A", {}, ""},
      {"confidence 1 passes", one_memory(fact, "1", proj, body, "[1]", "[2, 3]"), "project:A", {}, ""},
      {"1000 multi-byte characters pass", one_memory(fact, "1", proj, jstr(repeat("\u00e9", 1000)), "[1]", "[2, 3]"), "project:A", {}, ""},
      {"a reserved role passes", one_memory(fact, "1", jstr("role:implementer"), body, "[1]", "[2, 3]"), "project:A", {}, ""},
      {"a custom agent's role passes", one_memory(fact, "1", jstr("role:worker"), body, "[1]", "[2, 3]"),
       "project:A", {"worker"}, ""},
      {"the own project key passes", one_memory(fact, "1", jstr("project:A"), body, "[1]", "[2, 3]"), "project:A", {}, ""},
      {"the operator reaches another project", one_memory(fact, "1", jstr("project:B"), body, "[1]", "[2, 3]"),
       "role:oru", {}, ""},
      {"the operator writes its own role", one_memory(fact, "1", jstr("role:oru"), body, "[1]", "[2, 3]"),
       "role:oru", {}, ""},

      // Draft checks, first failure only, no ending.
      {"category rule is quoted", one_memory(jstr("rule"), "7", jstr("nowhere"), jstr(" "), "[]", "[9]"),
       "project:A", {}, "invalid category \"rule\""},
      {"category is case-sensitive", one_memory(jstr("Fact"), "1", proj, body, "[1]", "[2, 3]"), "project:A", {},
       "invalid category \"Fact\""},
      {"a category's quote is escaped", one_memory(jstr("a\\\"b"), "1", proj, body, "[1]", "[2, 3]"), "project:A",
       {}, "invalid category \"a\\\"b\""},
      {"confidence above one", one_memory(fact, "1.5", proj, body, "[1]", "[2, 3]"), "project:A", {},
       "invalid confidence 1.5"},
      {"confidence just above one", one_memory(fact, "1.000001", proj, body, "[1]", "[2, 3]"), "project:A", {},
       "invalid confidence 1.000001"},
      {"confidence below zero", one_memory(fact, "-0.01", proj, body, "[1]", "[2, 3]"), "project:A", {},
       "invalid confidence -0.01"},
      {"confidence 2.0 written plainly", one_memory(fact, "2.0", proj, body, "[1]", "[2, 3]"), "project:A", {},
       "invalid confidence 2"},
      {"project under the operator", one_memory(fact, "1", proj, body, "[1]", "[2, 3]"), "role:oru", {},
       "invalid scope \"project\""},
      {"another project from a project", one_memory(fact, "1", jstr("project:B"), body, "[1]", "[2, 3]"),
       "project:A", {}, "invalid scope \"project:B\""},
      {"role:worker is no agent type", one_memory(fact, "1", jstr("role:worker"), body, "[1]", "[2, 3]"),
       "project:A", {}, "invalid scope \"role:worker\""},
      {"role: alone", one_memory(fact, "1", jstr("role:"), body, "[1]", "[2, 3]"), "project:A", {},
       "invalid scope \"role:\""},
      {"blank content before its length", one_memory(fact, "1", proj, jstr(repeat(" ", 1001)), "[1]", "[2, 3]"),
       "project:A", {}, "final pass: empty draft content"},
      {"three spaces", one_memory(fact, "1", proj, jstr("   "), "[1]", "[2, 3]"), "project:A", {},
       "final pass: empty draft content"},
      {"1001 characters", one_memory(fact, "1", proj, jstr(repeat("\u00e9", 1001)), "[1]", "[2, 3]"), "project:A",
       {}, "consolidator content exceeds maximum length (1001 > 1000 characters)"},
      {"no covered rows", one_memory(fact, "1", proj, body, "[]", "[1, 2, 3]"), "project:A", {},
       "a memory draft covers no short rows \u2014 every memory must distil at least one source row"},
      {"covers repeats, sorted and once each, without the ending",
       one_memory(fact, "1", proj, body, "[5, 5, 4, 4, 4]", "[1, 2, 3]"), "project:A", {},
       "a memory draft repeats short ids [4, 5] in its covers_short_ids \u2014 list each source row once per memory"},
      {"the first bad draft wins over later drafts and coverage",
       R"({"memories": [{"category": "fact", "scope": "project", "content": "x", "confidence": 0.5,
           "covers_short_ids": [7]}, {"category": "rule", "scope": "project", "content": "y", "confidence": 9,
           "covers_short_ids": [2]}], "discarded_short_ids": []})",
       "project:A", {}, "invalid category \"rule\""},

      // Coverage, with the common ending.
      {"discarded repeats", R"({"memories": [], "discarded_short_ids": [5, 3, 5, 5, 7, 3]})", "project:A", {},
       "discarded_short_ids repeats short ids [3, 5] \u2014 list each discarded row once" + kEnding},
      {"covered and discarded before unaccounted", one_memory(fact, "1", proj, body, "[1, 2]", "[2, 3]"),
       "project:A", {}, "short ids [2] are listed as both covered and discarded \u2014 a row is one or the other, never both" +
                            kEnding},
      {"outside the batch", one_memory(fact, "1", proj, body, "[1, 9]", "[2, 3]"), "project:A", {},
       "short ids [9] were not in this batch \u2014 you may only account for the rows you were shown" + kEnding},
      {"unaccounted rows", one_memory(fact, "1", proj, body, "[1]", "[]"), "project:A", {},
       "short ids [2, 3] were shown in this batch but are still unaccounted for \u2014 list each in one or more "
       "memories' covers_short_ids, or in discarded_short_ids" +
           kEnding},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(run(c), c.want) << c.name;
    EXPECT_EQ(run(c), c.want) << c.name << " (checked twice)";
  }
}

TEST(ParseSubmission, DecodingFailuresCarryTheShapeText) {
  const Case cases[] = {
      {"missing discarded ids", R"({"memories": []})", "project:A", {},
       kShape + "missing field `discarded_short_ids`" + kShapeEnd},
      {"an unknown member of the submission", R"({"memories": [], "discarded_short_ids": [], "notes": "x"})",
       "project:A", {},
       kShape + "unknown field `notes`, expected `memories` or `discarded_short_ids`" + kShapeEnd},
      {"an unknown member of a draft",
       R"({"memories": [{"category": "fact", "scope": "user", "content": "x", "confidence": 1, "covers_short_ids": [1],
           "reason": "r"}], "discarded_short_ids": [2, 3]})",
       "project:A", {},
       kShape +
           "unknown field `reason`, expected one of `category`, `scope`, `content`, `confidence`, `covers_short_ids`" +
           kShapeEnd},
      {"both wrong: the first key in byte order", R"({"memories": 5, "discarded_short_ids": "x"})", "project:A", {},
       kShape + "invalid type: string \"x\", expected a sequence" + kShapeEnd},
      {"a float id", R"({"memories": [], "discarded_short_ids": [3.0]})", "project:A", {},
       kShape + "invalid type: floating point `3.0`, expected i64" + kShapeEnd},
      {"an id beyond 64 bits", R"({"memories": [], "discarded_short_ids": [9223372036854775808]})", "project:A", {},
       kShape + "invalid value: integer `9223372036854775808`, expected i64" + kShapeEnd},
      {"a draft that is a string", R"({"memories": ["x"], "discarded_short_ids": []})", "project:A", {},
       kShape + "invalid type: string \"x\", expected struct PreMemoryDraft" + kShapeEnd},
      {"a confidence that is text",
       R"({"memories": [["fact", "user", "x", "high", [1]]], "discarded_short_ids": [2, 3]})", "project:A", {},
       kShape + "invalid type: string \"high\", expected f64" + kShapeEnd},
      {"a short positional draft", R"({"memories": [["fact", "user", "x", 1]], "discarded_short_ids": []})",
       "project:A", {}, kShape + "invalid length 4, expected struct PreMemoryDraft with 5 elements" + kShapeEnd},
      {"a long positional submission", R"([[], [], 1])", "project:A", {},
       kShape + "invalid length 3, expected fewer elements in array" + kShapeEnd},
      {"null content", R"({"memories": [["fact", "user", null, 1, [1]]], "discarded_short_ids": [2, 3]})",
       "project:A", {}, kShape + "invalid type: null, expected a string" + kShapeEnd},
      {"arguments that are no object", R"("memories")", "project:A", {},
       kShape + "invalid type: string \"memories\", expected struct PreConsolidatorOutput" + kShapeEnd},
      // Accepted: the positional forms.
      {"positional everything", R"([[["fact", "project", "x", 1, [1]]], [2, 3]])", "project:A", {}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(run(c), c.want) << c.name;
}

TEST(ParseSubmission, AcceptedSubmissionsResolveScopesAndKeepTheRest) {
  const auto args = doc(R"({"memories": [{"category": "fact", "scope": "project", "content": "  body  ",
      "confidence": 1, "covers_short_ids": [2, 1]}], "discarded_short_ids": [3]})");
  auto rows = batch_of({1, 2, 3});
  auto out = pre::parse_submission(args, "project:A", rows, {});
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(*out, (ValidatedPreSubmission{{PreMemoryDraft{"fact", "project:A", "  body  ", 1.0, {2, 1}}}, {3}}));
  EXPECT_EQ(pre::accepted_text(*out),
            "Recorded 1 memory and 1 discarded row. Consolidation of this batch is complete.");
  EXPECT_EQ(pre::accepted_text(ValidatedPreSubmission{{}, {4, 5}}),
            "Recorded 0 memories and 2 discarded rows. Consolidation of this batch is complete.");
  EXPECT_EQ(pre::accepted_text(ValidatedPreSubmission{{PreMemoryDraft{}}, {4, 5}}),
            "Recorded 1 memory and 2 discarded rows. Consolidation of this batch is complete.");
  // The operator's drafts keep an explicit project key as written.
  auto oru = pre::parse_submission(
      doc(R"({"memories": [["fact", "project:B", "x", 0.5, [1, 2, 3]]], "discarded_short_ids": []})"), "role:oru", rows,
      {});
  ASSERT_TRUE(oru);
  EXPECT_EQ(oru->drafts[0].scope, "project:B");
}

TEST(CheckDrafts, NotANumberIsNoConfidence) {
  for (double bad : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}) {
    auto out = pre::check_drafts({PreMemoryDraft{"fact", "user", "x", bad, {1}}}, "project:A", {});
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message(), std::isnan(bad) ? "invalid confidence NaN" : "invalid confidence inf");
  }
}

TEST(PreConsolidatorOutput, DecodesTheKeyedAndPositionalForms) {
  auto a = PreConsolidatorOutput::from_json_value(doc(R"({"memories": [], "discarded_short_ids": [4, 5]})"));
  ASSERT_TRUE(a);
  EXPECT_EQ(*a, (PreConsolidatorOutput{{}, {4, 5}}));
  auto d = PreMemoryDraft::from_json_value(
      doc(R"({"covers_short_ids": [-3], "confidence": 1, "content": "c", "scope": "s", "category": "k"})"));
  ASSERT_TRUE(d);
  EXPECT_EQ(*d, (PreMemoryDraft{"k", "s", "c", 1.0, {-3}}));
  auto repeated = PreMemoryDraft::from_json_value(doc(R"(["k", "s", "c", 0.25, [1, 1]])"));
  ASSERT_TRUE(repeated) << "repeats are the checks' business";
  EXPECT_EQ(repeated->confidence, 0.25);
  auto bad = PreMemoryDraft::from_json_value(doc(R"({"category": "k"})"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "missing field `scope`") << "missing fields in declaration order, no position";
}

TEST(SubmissionError, TextsOfBothForms) {
  EXPECT_EQ(SubmissionError::rejected("short ids [3] ...").message(), "short ids [3] ...");
  const corvane::memory::MemoryError store_failure(corvane::memory::MemoryError::NotFound{});
  const auto wrapped = SubmissionError::store(corvane::memory::consolidation_from_store(store_failure));
  EXPECT_EQ(wrapped.kind(), SubmissionError::Kind::Store);
  EXPECT_EQ(wrapped.message(), "could not validate the submission: memory store: " + store_failure.message());
}

TEST(ConsolidationFromStore, SqliteStaysSqliteAndAConsolidationErrorPassesThrough) {
  const corvane::memory::MemoryError sqlite(corvane::events::sqlite::SqliteError{1, 1, "no such table: x"});
  const auto a = corvane::memory::consolidation_from_store(sqlite);
  EXPECT_EQ(a.kind(), ConsolidationError::Kind::Sqlite);
  EXPECT_EQ(a.message(), sqlite.message());
  const auto inner = ConsolidationError::with_ids(ConsolidationError::Kind::CoverageGap, {4, 9});
  const auto b = corvane::memory::consolidation_from_store(corvane::memory::MemoryError(inner));
  EXPECT_EQ(b.kind(), ConsolidationError::Kind::CoverageGap);
  EXPECT_EQ(b.message(), inner.message());
}

}  // namespace pre_consolidator_test
