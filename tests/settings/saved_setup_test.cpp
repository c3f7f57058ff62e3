// Saved setups: the name rules, completion on load against refusal on store, the list check, the
// lenient reader's labels and the strict form.
#include "settings/document/saved_setup.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json/roads.h"
#include "settings/document/presets.h"
#include "settings/document/settings_notice.h"

namespace corvane::settings::saved_setup_test {

SavedSetup complete(std::string name) { return SavedSetup{std::move(name), bindings::defaults(), {}}; }

std::string repeat(std::string_view unit, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += unit;
  return out;
}

TEST(SavedSetupCheck, NameRules) {
  struct Row {
    std::string name;
    std::string error;  // empty: passes
  };
  const std::vector<Row> rows = {
      {repeat("\u00e9", 64), ""},  // 64 characters of two bytes each
      {repeat("a", 65), "a setup name cannot be longer than 64 characters"},
      {"  " + repeat("a", 64) + "\t", ""},  // counted after trimming
      {" \u3000 ", "a saved setup needs a name"},
      {"fast\nlane", "a setup name cannot contain line breaks or control characters"},
      {"fast\u0085lane", "a setup name cannot contain line breaks or control characters"},
      {"fast\u00a0lane", ""},  // a non-breaking space inside is no control character
  };
  for (const Row& row : rows) {
    auto ok = complete(row.name).validate();
    EXPECT_EQ(ok ? std::string() : ok.error().message(), row.error) << row.name;
  }
}

TEST(SavedSetupCheck, RolesInRoleOrderAndTheListsDuplicates) {
  // Stored through a command, a setup of 28 roles is refused; read from the file, it is completed.
  SavedSetup missing = complete("mine");
  missing.bindings.erase(ModelRole::Observer);
  ASSERT_EQ(missing.bindings.size(), 28u);
  auto e = missing.validate();
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message(), "setup `mine` does not bind observer \u2014 a setup must bind every role");
  EXPECT_EQ(e.error().debug(), R"(MissingRole { setup: "mine", role: "observer" })");

  std::string text = "[" + json::to_json(missing) + "]";
  auto value = json::parse_document(text);
  ASSERT_TRUE(value);
  std::vector<DroppedEntry> dropped;
  const auto read = saved_setups::read_saved_setups(&*value, dropped);
  EXPECT_TRUE(dropped.empty());
  ASSERT_EQ(read.size(), 1u);
  EXPECT_EQ(read[0].bindings, bindings::defaults());

  SavedSetup partial = complete("mine");
  partial.bindings[ModelRole::Leader].upstream.clear();
  EXPECT_EQ(partial.validate().error().message(),
            "setup `mine` binds leader to a model with no provider \u2014 a saved setup must be complete");
  SavedSetup bad = complete("mine");
  bad.bindings[ModelRole::Oru].upstream = "bad tag";
  EXPECT_EQ(bad.validate().error().kind, SavedSetupError::Kind::InvalidBinding);
  EXPECT_TRUE(bad.validate().error().message().starts_with("setup `mine` has an invalid binding for oru: upstream must"));

  auto dup = saved_setups::validate_all({complete("Fast"), complete("Slow"), complete("  Fast ")});
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().message(), "there is already a setup named `  Fast `");
  EXPECT_TRUE(saved_setups::validate_all({complete("Fast"), complete("fast")})) << "case counts";
}

TEST(SavedSetupLoad, ReaderCompletesNotesAndLabels) {
  std::vector<DroppedEntry> dropped;
  std::string text = R"([
    {"name":"twenty-eight","bindings":{"oru":{"model":"openai/gpt-5.6-luna","upstream":"openai"},"Nobody":1},"note":[1]},
    "a string",
    {"bindings":{}},
    {"name":" twenty-eight "},
    {"name":"number","bindings":{"leader":5}},
    {"name":)" + std::string("\"") + repeat("x", 70) + R"("},
    {"name":7},
    {"name":"bad slug","bindings":{"oru":["bad slug","u"]}}
  ])";
  auto v = json::parse_document(text);
  ASSERT_TRUE(v) << v.error().message();
  const auto setups = saved_setups::read_saved_setups(&*v, dropped);
  ASSERT_EQ(setups.size(), 1u);
  const SavedSetup& kept = setups[0];
  EXPECT_EQ(kept.name, "twenty-eight");
  EXPECT_EQ(kept.bindings.size(), kModelRoleCount);
  EXPECT_EQ(kept.bindings.at(ModelRole::Oru).model, "openai/gpt-5.6-luna");
  EXPECT_EQ(kept.bindings.at(ModelRole::Observer), bindings::defaults().at(ModelRole::Observer));
  EXPECT_EQ(json::to_json(kept.extra.at("note")), "[1]");

  const std::string cut = repeat("x", 64);
  const std::vector<DroppedEntry> expected = {
      {R"("a string")", "invalid type: string \"a string\", expected struct RawSetup"},
      {"number", "binding for leader: invalid type: integer `5`, expected struct ModelBinding"},
      {R"({"name":7})", "invalid type: integer `7`, expected a string"},
      {"(unnamed setup)", "a saved setup needs a name"},
      {"twenty-eight", "there is already a setup named `twenty-eight`"},
      {cut, "a setup name cannot be longer than 64 characters"},
      {"bad slug", "setup `bad slug` has an invalid binding for oru: model slug must be 1\u2013256 characters matching "
                   "provider/model-id format, with at most one trailing :variant suffix"},
  };
  EXPECT_EQ(dropped, expected);

  std::vector<DroppedEntry> whole;
  auto object = json::parse_document("{}");
  EXPECT_TRUE(saved_setups::read_saved_setups(&*object, whole).empty());
  ASSERT_EQ(whole.size(), 1u);
  EXPECT_EQ(whole[0], (DroppedEntry{"{}", "saved_setups must be a list of setups"}));
}

TEST(SavedSetupForm, StrictReadAndWriteBack) {
  const std::pair<std::string, std::string> rows[] = {
      {R"({"name":"fast","bindings":{},"note":"x","a":null})", R"(={"name":"fast","bindings":{},"a":null,"note":"x"})"},
      {R"({"name":"fast"})", "missing field `bindings`"},
      {"{}", "missing field `name`"},
      {R"({"name":null,"bindings":{}})", "invalid type: null, expected a string"},
      {R"({"name":"x","bindings":{"Leader":{"model":"m","upstream":"u"}}})",
       "unknown variant `Leader`, expected one of `oru`, `orchestrator`, `leader`, `planner`, `designer`, "
       "`implementer`, `researcher`, `design_reviewer`, `plan_reviewer`, `auditor`, `inspector`, `party_pooper`, "
       "`detective`, `documenter`, `ui_designer`, `bug_hunter`, `all_rounder`, `verifier`, `plan_verifier`, "
       "`design_verifier`, `explorer`, `cheap_coder`, `audit_runner`, `adjudicator`, `workflow_reviewer`, "
       "`custom_agent`, `observer`, `consolidator`, `auto_mode_safety`"},
      {R"(["fast",{}])", "invalid type: sequence, expected struct SavedSetup"},
  };
  for (const auto& [input, result] : rows) {
    auto v = json::parse_document(input);
    ASSERT_TRUE(v);
    auto s = SavedSetup::from_json(*v);
    EXPECT_EQ(s ? "=" + json::to_json(*s) : s.error().message(), result) << input;
  }
}

}  // namespace corvane::settings::saved_setup_test
