// The settings document's errors (texts, debug forms, causes), the command error's value form, the
// notices' two renderings and the data folder lookup.
#include "settings/document/settings_error.h"

#include <gtest/gtest.h>

#include <map>

#include "base/json/writer.h"
#include "settings/document/data_dir.h"
#include "settings/document/settings_notice.h"
#include "settings/keyring.h"
#include "settings/models.h"
#include "settings/settings_ipc_error.h"

namespace corvane::settings::settings_error_test {

std::string rendered(const nlohmann::json& v) {
  std::string out;
  json::Writer w(out);
  w.value(v);
  return out;
}

TEST(SettingsError, TextsDebugFormsAndCauses) {
  struct Row {
    SettingsError error;
    std::string message;
    std::string debug;
    std::string chain;
  };
  const std::vector<Row> rows = {
      {SettingsError::no_parent(), "settings path has no parent directory", "NoParent",
       "settings path has no parent directory"},
      {SettingsError::invalid_binding("oru", "bad \"slug\""), "invalid model binding for oru: bad \"slug\"",
       R"(Binding { role: "oru", message: "bad \"slug\"" })", "invalid model binding for oru: bad \"slug\""},
      {SettingsError::invalid_mcp({McpServerSettingError::Kind::DuplicateName, "fs", {}}),
       "invalid MCP server configuration: duplicate MCP server name `fs`", R"(Mcp(DuplicateName("fs")))",
       "invalid MCP server configuration: duplicate MCP server name `fs`"},
      {SettingsError::invalid_rule({PermissionRuleError::Kind::EmptyReason, {}, {}}),
       "invalid permission rule: a permission rule needs a non-empty reason", "Rule(EmptyReason)",
       "invalid permission rule: a permission rule needs a non-empty reason"},
      {SettingsError::invalid_setup({SavedSetupError::Kind::DuplicateName, "x", {}, {}}),
       "invalid saved setup: there is already a setup named `x`", R"(Setup(DuplicateName("x")))",
       "invalid saved setup: there is already a setup named `x`"},
      {SettingsError::read_failed(IoError::from_errno(EACCES)), "failed to read settings: Permission denied (os error 13)",
       "", "failed to read settings: Permission denied (os error 13)"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(row.error.message(), row.message);
    if (!row.debug.empty()) {
      EXPECT_EQ(row.error.debug(), row.debug);
    }
    // A cause whose text the error already holds is not repeated by the chain.
    EXPECT_EQ(error_chain::render(row.error), row.chain);
  }
  EXPECT_FALSE(SettingsError::no_parent().cause());
  EXPECT_FALSE(SettingsError::invalid_binding("oru", "m").cause());
  EXPECT_TRUE(SettingsError::invalid_setup({}).cause());
  EXPECT_TRUE(SettingsError::write_failed(IoError::from_errno(ENOSPC)).message().starts_with("failed to write settings: "));
}

TEST(SettingsIpcError, ValueFormsOfTheConstructors) {
  nlohmann::json v;
  SettingsIpcError::from_store_error(SettingsError::write_failed(IoError::from_errno(ENOSPC))).to_value(v);
  EXPECT_EQ(rendered(v), R"j({"code":"persistence","message":"failed to write settings: No space left on device (os error 28)"})j");

  SettingsIpcError::from_binding_normalize("leader", models::ModelSlugError{models::ModelSlugError::Kind::InvalidUpstream})
      .to_value(v);
  EXPECT_EQ(rendered(v), R"({"code":"normalize","message":"upstream must be 1–128 characters (letters, digits, ., _, -, /) — the routable endpoint tag, e.g. openai/flex or novita/fp8","role":"leader"})");

  SettingsIpcError::from_keyring(KeyringError::unavailable("no bus")).to_value(v);
  EXPECT_EQ(v.at("code"), "keychain");
  EXPECT_EQ(v.at("message"), KeyringError::unavailable("no bus").message());
  EXPECT_EQ(v.size(), 2u);

  SettingsIpcError::validation("a saved setup needs a name").to_value(v);
  EXPECT_EQ(rendered(v), R"({"code":"validation","message":"a saved setup needs a name"})");

  // All optional members present: in-memory objects render in key order.
  SettingsIpcError{SettingsIpcCode::Validation, "m", "leader", BindingCode::PlanNotConnected, PlanProviderKind::OpenAi}
      .to_value(v);
  EXPECT_EQ(rendered(v),
            R"({"bindingCode":"plan_not_connected","code":"validation","message":"m","provider":"openai","role":"leader"})");
}

TEST(SettingsNotice, TextAndValueForms) {
  EXPECT_EQ(settings_notices::to_json({}), "[]");
  const std::vector<SettingsNotice> notices = {
      {SettingsNotice::SettingsReset{"/d/settings.corrupt-1.json", "failed to parse \"x\"\n"}},
      {SettingsNotice::McpServersDropped{{{"a", "w1"}, {"b", "w2"}}}},
      {SettingsNotice::RoleBindingsDropped{{}}},
  };
  EXPECT_EQ(settings_notices::to_json(notices),
            R"([{"kind":"settingsReset","backupPath":"/d/settings.corrupt-1.json","detail":"failed to parse \"x\"\n"},)"
            R"({"kind":"mcpServersDropped","servers":[{"server":"a","why":"w1"},{"server":"b","why":"w2"}]},)"
            R"({"kind":"roleBindingsDropped","bindings":[]}])");
  nlohmann::json v;
  settings_notices::to_value(notices, v);
  EXPECT_EQ(rendered(v),
            R"([{"backupPath":"/d/settings.corrupt-1.json","detail":"failed to parse \"x\"\n","kind":"settingsReset"},)"
            R"({"kind":"mcpServersDropped","servers":[{"server":"a","why":"w1"},{"server":"b","why":"w2"}]},)"
            R"({"bindings":[],"kind":"roleBindingsDropped"}])");
}

TEST(DataFolder, Lookup) {
  struct Row {
    std::map<std::string, std::string> env;
    std::optional<std::string> folder;
  };
  const std::vector<Row> rows = {
      {{{"CORVANE_DATA_DIR", "  /srv/brisk \t"}, {"HOME", "/home/u"}}, "/srv/brisk"},
      {{{"CORVANE_DATA_DIR", " \u3000 "}, {"XDG_DATA_HOME", "/x"}}, "/x/Brisklode"},
      {{{"CORVANE_DATA_DIR", "\xff"}, {"HOME", "/home/u"}}, "/home/u/.local/share/Brisklode"},
      {{{"XDG_DATA_HOME", "relative"}, {"HOME", "/home/u"}}, "/home/u/.local/share/Brisklode"},
      {{{"XDG_DATA_HOME", ""}, {"HOME", "/home/u"}}, "/home/u/.local/share/Brisklode"},
      {{{"XDG_DATA_HOME", "/ x "}}, "/ x /Brisklode"},  // used unchanged
      {{}, std::nullopt},
  };
  for (const Row& row : rows) {
    auto dir = data_dir::resolve([&](std::string_view name) -> std::optional<std::string> {
      auto it = row.env.find(std::string(name));
      return it == row.env.end() ? std::nullopt : std::optional<std::string>(it->second);
    });
    EXPECT_EQ(dir ? std::optional<std::string>(dir->string()) : std::nullopt, row.folder);
  }
  EXPECT_EQ(DataDirError{}.message(),
            "Brisklode could not work out where to keep your data: this system has no XDG_DATA_HOME or HOME set. Set "
            "CORVANE_DATA_DIR to a folder you can write to and start Brisklode again.");
}

}  // namespace corvane::settings::settings_error_test
