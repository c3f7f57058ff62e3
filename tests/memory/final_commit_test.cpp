// The final pass's submission decoder: both forms of both records, the blank-is-none optional texts, the
// id lists' integer rule, unknown, duplicate and missing keys, on the parsed-value road the submit tool
// uses and on the text road.
#include "memory/final_commit.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>

#include "base/json/roads.h"

namespace corvane::memory::final_commit_test {
namespace {

// "ok: <the decoded record written back>" or "error: <message>".
std::string shown(const json::Result<FinalPassOutput>& r) {
  return r ? "ok: " + json::to_json(*r) : "error: " + r.error().message();
}

// The submit tool's road: the arguments arrive parsed.
std::string from_value(std::string_view text) {
  auto value = json::parse_document(text);
  if (!value) return "unparsable: " + value.error().message();
  return shown(final_commit::decode(*value));
}

std::string from_text(std::string_view text) { return shown(final_commit::decode_text(text)); }

// One decoded commit written back, the optional fields given.
std::string commit(std::string_view id, std::string_view action, std::string_view rest = "") {
  std::string out = R"({"draft_id":")" + std::string(id) + R"(","action":")" + std::string(action) + "\",";
  out += rest.empty() ? R"("edited_content":null,"edited_scope":null,"merged_with":null,"supersede_long_ids":[],)"
                        R"("related_to_drafts":[],"related_to_long_ids":[])"
                      : std::string(rest);
  return out + "}";
}
std::string ok(std::initializer_list<std::string> commits) {
  std::string out = R"(ok: {"commits":[)";
  bool first = true;
  for (const auto& c : commits) {
    if (!first) out += ",";
    first = false;
    out += c;
  }
  return out + "]}";
}

const std::string kEightKeys =
    "`draft_id`, `action`, `edited_content`, `edited_scope`, `merged_with`, `supersede_long_ids`, "
    "`related_to_drafts`, `related_to_long_ids`";

TEST(FinalCommit, DecodesTheParsedArguments) {
  const std::string d1_keep = commit("d1", "keep");
  struct Case {
    std::string input;
    std::string expected;
  };
  const Case cases[] = {
      {R"({"commits":[]})", "ok: {\"commits\":[]}"},
      {R"({"commits":[{"draft_id":"d1","action":"keep"}]})", ok({d1_keep})},
      // Blank optional texts are none; anything else is kept untrimmed.
      {R"({"commits":[{"draft_id":"d1","action":"keep","edited_content":"   ","edited_scope":null,"merged_with":" \n"}]})",
       ok({d1_keep})},
      {R"({"commits":[{"draft_id":"d1","action":"keep","edited_content":" new body","edited_scope":" user "}]})",
       ok({commit("d1", "keep",
                  R"("edited_content":" new body","edited_scope":" user ","merged_with":null,"supersede_long_ids":[],)"
                  R"("related_to_drafts":[],"related_to_long_ids":[])")})},
      {R"({"commits":[{"draft_id":"d1","action":"keep","edited_content":"\u3000\u00a0"}]})", ok({d1_keep})},
      {R"({"commits":[{"draft_id":"d1","action":"keep","edited_scope":3}]})",
       "error: invalid type: integer `3`, expected a string"},
      // Id lists: JSON integers within the signed 64-bit range only.
      {R"({"commits":[{"draft_id":"d1","action":"keep","supersede_long_ids":[12,-3,9223372036854775807],"related_to_long_ids":[-9223372036854775808]}]})",
       ok({commit("d1", "keep",
                  R"("edited_content":null,"edited_scope":null,"merged_with":null,)"
                  R"("supersede_long_ids":[12,-3,9223372036854775807],"related_to_drafts":[],)"
                  R"("related_to_long_ids":[-9223372036854775808])")})},
      {R"({"commits":[{"draft_id":"d1","action":"keep","supersede_long_ids":null}]})",
       "error: invalid type: null, expected a sequence"},
      {R"({"commits":[{"draft_id":"d1","action":"keep","supersede_long_ids":[1.5]}]})",
       "error: invalid type: floating point `1.5`, expected i64"},
      {R"({"commits":[{"draft_id":"d1","action":"keep","supersede_long_ids":[12.0]}]})",
       "error: invalid type: floating point `12.0`, expected i64"},
      {R"({"commits":[{"draft_id":"d1","action":"keep","supersede_long_ids":[9223372036854775808]}]})",
       "error: invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"commits":[{"draft_id":"d1","action":"keep","related_to_long_ids":["4"]}]})",
       "error: invalid type: string \"4\", expected i64"},
      {R"({"commits":[{"draft_id":"d1","action":"keep","related_to_drafts":["d2",3]}]})",
       "error: invalid type: integer `3`, expected a string"},
      {R"({"commits":[{"draft_id":"d1","action":"keep","related_to_drafts":null}]})",
       "error: invalid type: null, expected a sequence"},
      // Any action decodes; what it means is checked later.
      {R"({"commits":[{"draft_id":"","action":"frobnicate"}]})", ok({commit("", "frobnicate")})},
      {R"({"commits":[{"draft_id":"d1","action":null}]})", "error: invalid type: null, expected a string"},
      // Unknown keys are refused, never skipped; the message lists every key.
      {R"({"commits":[{"draft_id":"d1","action":"merge","merged":"d2"}]})",
       "error: unknown field `merged`, expected one of " + kEightKeys},
      {R"({"commits":[{"draftId":"d1","action":"keep"}]})",
       "error: unknown field `draftId`, expected one of " + kEightKeys},
      {R"({"commits":[{"draft_id":"d1","action":"keep"}],"note":"x"})",
       "error: unknown field `note`, expected `commits`"},
      // Missing keys after the last member: draft_id before action.
      {R"({"commits":[{}]})", "error: missing field `draft_id`"},
      {R"({"commits":[{"action":"keep"}]})", "error: missing field `draft_id`"},
      {R"({"commits":[{"draft_id":"d1"}]})", "error: missing field `action`"},
      {R"({})", "error: missing field `commits`"},
      // A parsed object's members come in key byte order: `action` is met before `draft_id`.
      {R"({"commits":[{"draft_id":1,"action":2}]})", "error: invalid type: integer `2`, expected a string"},
      // The positional forms.
      {R"({"commits":[["d1","discard"]]})", ok({commit("d1", "discard")})},
      {R"({"commits":[["d1","keep"," c ",null,null,[1],["d2"],[2]]]})",
       ok({commit("d1", "keep",
                  R"("edited_content":" c ","edited_scope":null,"merged_with":null,"supersede_long_ids":[1],)"
                  R"("related_to_drafts":["d2"],"related_to_long_ids":[2])")})},
      {R"({"commits":[[]]})", "error: invalid length 0, expected struct FinalCommit with 8 elements"},
      {R"({"commits":[["d1"]]})", "error: invalid length 1, expected struct FinalCommit with 8 elements"},
      {R"({"commits":[["d1","keep",null,null,null,[],[],[],"extra"]]})",
       "error: invalid length 9, expected fewer elements in array"},
      {R"([[{"draft_id":"d1","action":"keep"}]])", ok({d1_keep})},
      {R"([])", "error: invalid length 0, expected struct FinalPassOutput with 1 element"},
      {R"([[],[]])", "error: invalid length 2, expected fewer elements in array"},
      // Neither object nor array.
      {R"(null)", "error: invalid type: null, expected struct FinalPassOutput"},
      {R"("commits")", "error: invalid type: string \"commits\", expected struct FinalPassOutput"},
      {R"({"commits":{}})", "error: invalid type: map, expected a sequence"},
      {R"({"commits":[7]})", "error: invalid type: integer `7`, expected struct FinalCommit"},
      // The first failing commit ends decoding.
      {R"({"commits":[{"draft_id":"d1","action":"keep"},{"draft_id":"d2"},{"bad":1}]})",
       "error: missing field `action`"},
  };
  for (const auto& c : cases) EXPECT_EQ(from_value(c.input), c.expected) << c.input;
}

// A failure inside a commit is placed after the commit's closing bracket, as for every record.
TEST(FinalCommit, TheTextRoadSeesRepeatedKeysAndWrittenOrder) {
  struct Case {
    std::string input;
    std::string expected;
  };
  const Case cases[] = {
      {R"({"commits":[{"draft_id":"d1","action":"keep","action":"keep"}]})",
       "error: duplicate field `action` at line 1 column 53"},
      {R"({"commits":[{"draft_id":1,"action":2}]})",
       "error: invalid type: integer `1`, expected a string at line 1 column 25"},
      {R"({"commits":[{"draft_id":"d1","action":"keep","merged":"d2"}]})",
       "error: unknown field `merged`, expected one of " + kEightKeys + " at line 1 column 53"},
      {R"({"commits":[["d1","discard"]]} )", ok({commit("d1", "discard")})},
      {R"({"commits":[["d1","keep",null,null,null,[],[],[],"extra"]]})",
       "error: invalid length 9, expected fewer elements in array at line 1 column 57"},
  };
  for (const auto& c : cases) EXPECT_EQ(from_text(c.input), c.expected) << c.input;

  // The two roads agree on what decodes.
  const std::string both = R"({"commits":[{"action":"merge","draft_id":"d2","merged_with":"d1"},["d1","keep"]]})";
  EXPECT_EQ(from_text(both), from_value(both));
  EXPECT_EQ(from_text(both).rfind("ok: ", 0), 0u) << from_text(both);
}

TEST(FinalCommit, OptTextBlankNone) {
  struct Case {
    nlohmann::json value;
    std::string expected;
  };
  const Case cases[] = {
      {nlohmann::json(nullptr), "none"},
      {nlohmann::json(""), "none"},
      {nlohmann::json("  "), "none"},
      {nlohmann::json(" \t\n\u2028"), "none"},
      {nlohmann::json(" a "), "text < a >"},
      {nlohmann::json(3), "error: invalid type: integer `3`, expected a string"},
      {nlohmann::json(true), "error: invalid type: boolean `true`, expected a string"},
      {nlohmann::json::array(), "error: invalid type: sequence, expected a string"},
  };
  for (const auto& c : cases) {
    const auto r = json_value::opt_text_blank_none(c.value);
    const std::string got = !r ? "error: " + r.error().message() : *r ? "text <" + **r + ">" : "none";
    EXPECT_EQ(got, c.expected) << c.value.dump();
  }
}

}  // namespace
}  // namespace corvane::memory::final_commit_test
