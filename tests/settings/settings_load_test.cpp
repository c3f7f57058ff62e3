// The settings document on real files in a temporary data folder: the golden round trip through load and
// save, the failures of the whole document, and the same inputs through the lenient load and the strict
// reader of a settings save.
#include "settings/document/settings_load.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/json/roads.h"
#include "testkit/temp_dir.h"

namespace corvane::settings::settings_load_test {

namespace fs = std::filesystem;

std::string fixture(std::string_view name) {
  return testkit::read_file(fs::path(CORVANE_SOURCE_DIR) / "tests/settings/fixtures" / name);
}

// Every entry of a folder, recursively, with its bytes: what the loader must leave as it found it.
std::vector<std::pair<std::string, std::string>> snapshot(const fs::path& dir) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    out.emplace_back(e.path().string(), e.is_regular_file() ? testkit::read_file(e.path()) : std::string("<dir>"));
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::string notices_of(const LoadedSettings& loaded) { return settings_notices::to_json(loaded.notices()); }

TEST(SettingsLoad, GoldenRoundTripKeepsUnknownMembersAndReportsEveryDroppedEntry) {
  testkit::TempDir dir;
  testkit::write_file(dir / "settings.json", fixture("settings_golden_in.json"));
  auto loaded = settings::load(dir.path());
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_EQ(loaded->settings.dir, dir.path());

  EXPECT_EQ(notices_of(*loaded),
            R"([{"kind":"permissionRulesDropped","rules":[)"
            R"({"rule":"\"rule\"","why":"invalid type: string \"rule\", expected struct PermissionRule"},)"
            R"j({"rule":"*","why":"a permission rule needs a tool — a name like Bash or Write, or an mcp glob; a rule never targets every tool (it must never stop reads)"}]},)j"
            R"({"kind":"savedSetupsDropped","setups":[)"
            R"({"setup":"\"not a setup\"","why":"invalid type: string \"not a setup\", expected struct RawSetup"},)"
            R"({"setup":"bad","why":"binding for oru: invalid type: integer `5`, expected struct ModelBinding"},)"
            R"({"setup":"Fast","why":"there is already a setup named `Fast`"},)"
            R"j({"setup":"(unnamed setup)","why":"a saved setup needs a name"}]},)j"
            R"({"kind":"mcpServersDropped","servers":[)"
            R"({"server":"broken","why":"missing field `transport`"},)"
            R"({"server":"{\"enabled\":true,\"transport\":{\"command\":\"c\",\"env\":{\"TOKEN\":\"<withheld>\"},\"kind\":\"stdio\"}}","why":"missing field `name`"},)"
            R"({"server":"p-1: x","why":"unknown variant `ssh`, expected `stdio` or `http`"},)"
            R"({"server":"p-3: 3","why":"project entry must be a list of servers"}]},)"
            R"({"kind":"roleBindingsDropped","bindings":[)"
            R"({"role":"planner","why":"invalid type: string \"x/just-a-model\", expected struct ModelBinding"},)"
            R"({"role":"reviewer","why":"not a role this build knows"}]}])");

  ASSERT_TRUE(settings::save(loaded->settings)) << "the loaded document passes the save's checks";
  const std::string saved = testkit::read_file(dir / "settings.json");
  EXPECT_EQ(saved, fixture("settings_golden_out.json"));
  // What was saved loads back to the same document, with nothing left to drop.
  auto again = settings::load(dir.path());
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->settings, loaded->settings);
  EXPECT_EQ(notices_of(*again), "[]");
}

TEST(SettingsLoad, MissingFileGivesTheDefaultsAndCreatesNothing) {
  testkit::TempDir dir;
  auto loaded = settings::load(dir.path() / "not-yet");
  ASSERT_TRUE(loaded) << loaded.error().message();
  const Settings& s = loaded->settings;
  EXPECT_EQ(s.dir, dir.path() / "not-yet");
  EXPECT_EQ(s.bindings, bindings::defaults());
  EXPECT_EQ(s.bindings.size(), kModelRoleCount);
  ASSERT_TRUE(s.applied_preset);
  EXPECT_EQ(s.applied_preset->id, PresetId::Cheaper);
  EXPECT_EQ(s.permission_rules.size(), 52u);
  EXPECT_TRUE(s.permission_rules_seeded);
  EXPECT_TRUE(s.observer_enabled);
  EXPECT_TRUE(loaded->notices().empty());
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

struct FailureRow {
  std::string name;
  std::string content;  // "<folder>": settings.json is a folder
  std::string message;
};

TEST(SettingsLoad, WholeDocumentFailuresCarryTheirExactTextsAndTouchNothing) {
  const std::string partial =
      "binding is partially configured \u2014 upstream is empty. Either fill both model and upstream, or clear both.";
  const std::vector<FailureRow> rows = {
      {"empty file", "", "failed to parse settings JSON: EOF while parsing a value"},
      {"white space only", " \n\t ", "failed to parse settings JSON: EOF while parsing a value"},
      {"not JSON", "{\"a\":", "failed to parse settings JSON: EOF while parsing a value"},
      {"top-level array", "[]", "failed to parse settings JSON: invalid type: sequence, expected struct Settings"},
      {"top-level null", "null", "failed to parse settings JSON: invalid type: null, expected struct Settings"},
      {"observer as a string", R"({"observer_enabled":"true"})",
       "failed to parse settings JSON: invalid type: string \"true\", expected a boolean"},
      {"unknown permission mode", R"({"permission_mode":"yolo"})",
       "failed to parse settings JSON: unknown variant `yolo`, expected one of `auto`, `rules_only`, `accept_all`"},
      {"device id as a number", R"({"kimi_device_id":7})",
       "failed to parse settings JSON: invalid type: integer `7`, expected a string"},
      {"duplicate MCP name wins over a bad binding",
       R"({"bindings":{"leader":{"model":"a/b","upstream":""}},)"
       R"("mcp_servers":[{"name":"fs","transport":{"kind":"stdio","command":"x"}},)"
       R"({"name":"fs","transport":{"kind":"http","url":"https://h"}}]})",
       "invalid MCP server configuration: duplicate MCP server name `fs`"},
      {"MCP name checked before the blank command",
       R"({"project_mcp_servers":{"p":[{"name":"a__b","transport":{"kind":"stdio","command":" "}}]}})",
       "invalid MCP server configuration: invalid MCP server name `a__b`"},
      {"model with an empty upstream", R"({"bindings":{"leader":{"model":"a/b","upstream":""}}})",
       "invalid model binding for leader: " + partial},
      {"malformed model slug", R"({"bindings":{"oru":["a b","u"]}})",
       "invalid model binding for oru: model slug must be 1\u2013256 characters matching provider/model-id format, "
       "with at most one trailing :variant suffix"},
      {"not UTF-8", "{\"theme\":\"\xff\"}",
       "failed to read settings: stream did not contain valid UTF-8: Invalid or incomplete multibyte or wide "
       "character (os error 84)"},
      {"settings.json is a folder", "<folder>", "failed to read settings: Is a directory (os error 21)"},
  };
  for (const FailureRow& row : rows) {
    SCOPED_TRACE(row.name);
    testkit::TempDir dir;
    if (row.content == "<folder>") {
      fs::create_directory(dir / "settings.json");
    } else {
      testkit::write_file(dir / "settings.json", row.content);
    }
    const auto before = snapshot(dir.path());
    auto loaded = settings::load(dir.path());
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().message(), row.message);
    EXPECT_EQ(snapshot(dir.path()), before);
  }
}

TEST(SettingsLoad, AReadErrorOtherThanNotFoundIsNeverNoFile) {
  // A file where the data folder should be: the lookup fails with "not a directory", which must not be
  // taken for a missing document that defaults would then replace.
  testkit::TempDir dir;
  testkit::write_file(dir / "data", "a file");
  auto loaded = settings::load(dir / "data");
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().kind, SettingsError::Kind::Io);
  EXPECT_TRUE(loaded.error().is_unrecoverable());
  EXPECT_EQ(loaded.error().message(), "failed to read settings: Not a directory (os error 20)");
}

struct LenientStrictRow {
  std::string input;
  std::string notices;  // the lenient load's notices
  std::string strict;   // the strict reader's refusal, or "ok"
};

TEST(SettingsLoad, TheSameInputsThroughTheLenientLoadAndTheStrictReader) {
  const std::string roles =
      "one of `oru`, `orchestrator`, `leader`, `planner`, `designer`, `implementer`, `researcher`, "
      "`design_reviewer`, `plan_reviewer`, `auditor`, `inspector`, `party_pooper`, `detective`, `documenter`, "
      "`ui_designer`, `bug_hunter`, `all_rounder`, `verifier`, `plan_verifier`, `design_verifier`, `explorer`, "
      "`cheap_coder`, `audit_runner`, `adjudicator`, `workflow_reviewer`, `custom_agent`, `observer`, "
      "`consolidator`, `auto_mode_safety`";
  const std::vector<LenientStrictRow> rows = {
      {R"({"bindings":{"Leader":{"model":"a/b","upstream":"u"}}})",
       R"([{"kind":"roleBindingsDropped","bindings":[{"role":"Leader","why":"not a role this build knows"}]}])",
       "unknown variant `Leader`, expected " + roles},
      {R"({"bindings":[]})",
       R"([{"kind":"roleBindingsDropped","bindings":[{"role":"[]","why":"bindings must be an object of role → binding"}]}])",
       "invalid type: sequence, expected a map"},
      {R"({"bindings":null})", "[]", "invalid type: null, expected a map"},
      {R"({"saved_setups":{}})",
       R"([{"kind":"savedSetupsDropped","setups":[{"setup":"{}","why":"saved_setups must be a list of setups"}]}])",
       "invalid type: map, expected a sequence"},
      {R"({"saved_setups":[{"name":"fast"}]})", "[]", "missing field `bindings`"},
      {R"({"mcp_servers":[{"name":"gh"}]})",
       R"([{"kind":"mcpServersDropped","servers":[{"server":"gh","why":"missing field `transport`"}]}])",
       "missing field `transport`"},
      {R"({"mcp_servers":{}})",
       R"([{"kind":"mcpServersDropped","servers":[{"server":"{}","why":"mcp_servers must be a list of servers"}]}])",
       "invalid type: map, expected a sequence"},
      {R"({"pending_wake_bindings":{"s":{"kind":"clear"}}})", "[]", "missing field `outgoing`"},
      {R"({"pending_wake_bindings":[]})", "[]", "invalid type: sequence, expected a map"},
      {R"({"committed_role_binding_transactions":{"planner":["a",1]}})", "[]",
       "invalid type: integer `1`, expected a string"},
      {R"({"applied_preset":{}})", "[]", "missing field `id`"},
      {R"({"permission_rules":["x"]})",
       R"([{"kind":"permissionRulesDropped","rules":[{"rule":"\"x\"","why":"invalid type: string \"x\", expected struct PermissionRule"}]}])",
       "invalid type: string \"x\", expected struct PermissionRule"},
      {R"({"permission_rules":[{"tool":"Read","specifier":"src/[a","reason":"r"}],"permission_rules_seeded":true})",
       R"j([{"kind":"permissionRulesDropped","rules":[{"rule":"Read(src/[a)","why":"not a valid path glob for Read: unclosed character class; missing ']'"}]}])j",
       "ok"},
  };
  for (const LenientStrictRow& row : rows) {
    SCOPED_TRACE(row.input);
    auto loaded = settings::load_text(row.input, "/nowhere");
    ASSERT_TRUE(loaded) << loaded.error().message();
    EXPECT_EQ(notices_of(*loaded), row.notices);
    auto value = json::parse_document(row.input);
    ASSERT_TRUE(value);
    auto strict = Settings::from_json(*value);
    EXPECT_EQ(strict ? std::string("ok") : strict.error().message(), row.strict);
  }
}

TEST(SettingsLoad, StrictReaderDefaultsAndKeyOrder) {
  // Defaults of an absent key are a value-initialised document's, not the new installation's.
  auto empty = Settings::from_json(nlohmann::json::object());
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, Settings{});
  EXPECT_TRUE(empty->observer_enabled);
  EXPECT_FALSE(empty->permission_rules_seeded);
  // The in-memory value holds the members of the text form, in key order.
  nlohmann::json value;
  json::to_value(Settings::defaults(), value);
  std::string rendered;
  json::Writer w(rendered);
  w.value(value);
  EXPECT_TRUE(rendered.starts_with(R"({"allow_provider_fallback":false,"applied_preset":{"bindings":{"adjudicator":)"))
      << rendered.substr(0, 120);
  EXPECT_EQ(value.size(), 11u) << "no committed transactions and no device id";
  // Of two wrong members, the one whose key sorts first is reported.
  auto both = json::parse_document(R"({"saved_setups":7,"allow_provider_fallback":null})");
  ASSERT_TRUE(both);
  auto refused = Settings::from_json(*both);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "invalid type: null, expected a boolean");
}

TEST(SettingsLoad, PresetIsInferredOnlyWhenTheMemberIsAbsent) {
  std::string balanced;
  json::Writer w(balanced);
  json::Codec<RoleBindings>::write(w, presets::bindings(PresetId::Balanced));
  auto absent = settings::load_text(R"({"bindings":)" + balanced + "}", "/d");
  ASSERT_TRUE(absent);
  ASSERT_TRUE(absent->settings.applied_preset);
  EXPECT_EQ(*absent->settings.applied_preset,
            (AppliedPreset{PresetId::Balanced, presets::bindings(PresetId::Balanced), std::nullopt}));
  auto null = settings::load_text(R"({"applied_preset":null,"bindings":)" + balanced + "}", "/d");
  ASSERT_TRUE(null);
  EXPECT_FALSE(null->settings.applied_preset);
  // A binding with an upstream and no model is cleared and then given its role's default.
  auto cleared = settings::load_text(R"({"bindings":{"oru":{"model":"","upstream":"x"}}})", "/d");
  ASSERT_TRUE(cleared);
  EXPECT_EQ(cleared->settings.bindings.at(ModelRole::Oru), bindings::defaults().at(ModelRole::Oru));
  EXPECT_EQ(cleared->settings.applied_preset->id, PresetId::Cheaper);
}

}  // namespace corvane::settings::settings_load_test
