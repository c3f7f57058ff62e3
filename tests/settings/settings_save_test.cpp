// Saving the settings document: checks before the disk is touched, the written form, the file mode, write
// failures injected through the file system's own shape, and concurrent saves.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/json/roads.h"
#include "settings/document/settings.h"
#include "settings/document/settings_load.h"
#include "testkit/temp_dir.h"

namespace corvane::settings::settings_save_test {

namespace fs = std::filesystem;

// Names in `dir` other than `keep`: a temporary file left behind shows up here.
std::set<std::string> strays(const fs::path& dir, const std::set<std::string>& keep) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (!keep.contains(e.path().filename().string())) out.insert(e.path().filename().string());
  }
  return out;
}

McpServerSetting stdio_server(std::string name, std::string command = "npx") {
  McpServerSetting s;
  s.name = std::move(name);
  s.transport.v = McpTransportSetting::Stdio{std::move(command), {}, {{"TOKEN", "in clear"}}, {}};
  return s;
}

Settings small_settings(const fs::path& dir) {
  Settings s;
  s.dir = dir;
  s.bindings = bindings::defaults();
  s.mcp_servers.push_back(stdio_server("fs"));
  return s;
}

TEST(SettingsSave, WritesTheIndentedFormReadableByItsOwnerOnly) {
  testkit::TempDir dir;
  Settings s = small_settings(dir / "nested" / "data");
  s.extra.emplace("zz", nlohmann::json(nullptr));
  s.extra.emplace("aa", nlohmann::json(1));
  const fs::path file = dir / "nested" / "data" / "settings.json";
  testkit::write_file(file, "{}");
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  ASSERT_TRUE(settings::save(s));
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "MCP env and header values are stored in clear";
  const std::string text = testkit::read_file(file);
  EXPECT_EQ(text, json::to_pretty_json(s));
  EXPECT_TRUE(text.starts_with("{\n  \"bindings\": {\n    \"oru\": {"));
  EXPECT_EQ(text.find("committed_role_binding_transactions"), std::string::npos);
  EXPECT_EQ(text.find("kimi_device_id"), std::string::npos);
  EXPECT_TRUE(text.ends_with("\"observer_enabled\": true,\n  \"aa\": 1,\n  \"zz\": null\n}"));
  EXPECT_TRUE(strays(file.parent_path(), {"settings.json"}).empty());
  // A first save creates the missing folders.
  ASSERT_TRUE(settings::save(small_settings(dir / "fresh" / "data")));
  EXPECT_TRUE(fs::is_regular_file(dir / "fresh" / "data" / "settings.json"));
}

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

TEST(SettingsSave, TheDataFolderIsItsOwnersOnly) {
  testkit::TempDir dir;
  // Made by the save: closed to others from the start.
  ASSERT_TRUE(settings::save(small_settings(dir / "fresh")));
  EXPECT_EQ(mode_of(dir / "fresh"), 0700u);
  // Made earlier with the usual umask: tightened by the next save, the file's content kept.
  fs::create_directory(dir / "old");
  fs::permissions(dir / "old", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                   fs::perms::others_read | fs::perms::others_exec);
  ASSERT_TRUE(settings::save(small_settings(dir / "old")));
  EXPECT_EQ(mode_of(dir / "old"), 0700u);
  // A link in the folder's place is not followed into somebody else's folder.
  fs::create_directory(dir / "elsewhere");
  fs::permissions(dir / "elsewhere", fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
  fs::create_directory_symlink(dir / "elsewhere", dir / "linked");
  EXPECT_FALSE(settings::save(small_settings(dir / "linked")));
  EXPECT_EQ(mode_of(dir / "elsewhere"), 0705u);
  EXPECT_FALSE(fs::exists(dir / "elsewhere" / "settings.json"));
}

struct CheckRow {
  std::string name;
  void (*spoil)(Settings&);
  std::string message;
};

TEST(SettingsSave, ChecksRunBeforeTheDiskInTheirOrder) {
  const std::vector<CheckRow> rows = {
      {"MCP list before rules and setups",
       [](Settings& s) {
         s.mcp_servers.push_back(stdio_server("fs"));
         s.permission_rules.push_back(PermissionRule{});
         s.saved_setups.push_back(SavedSetup{});
       },
       "invalid MCP server configuration: duplicate MCP server name `fs`"},
      {"a project list with a blank url",
       [](Settings& s) {
         McpServerSetting h;
         h.name = "remote";
         h.enabled = false;
         h.transport.v = McpTransportSetting::Http{" ", {}};
         s.project_mcp_servers["p"].push_back(h);
       },
       "invalid MCP server configuration: MCP server `remote` has an invalid transport: http url is empty"},
      {"rules before setups",
       [](Settings& s) {
         s.permission_rules.push_back(PermissionRule{"id", "Bash", std::nullopt, true, RuleMode::Deny,
                                                     AskApprover::Leader, "why"});
         s.saved_setups.push_back(SavedSetup{});
       },
       "invalid permission rule: an approver applies only to an ask rule \u2014 a deny rule blocks outright, with "
       "no approval step"},
      {"a stored setup is not completed",
       [](Settings& s) {
         SavedSetup setup{"mine", bindings::defaults(), {}};
         setup.bindings.erase(ModelRole::Observer);
         s.saved_setups.push_back(setup);
       },
       "invalid saved setup: setup `mine` does not bind observer \u2014 a setup must bind every role"},
  };
  for (const CheckRow& row : rows) {
    SCOPED_TRACE(row.name);
    testkit::TempDir dir;
    testkit::write_file(dir / "settings.json", "old bytes");
    Settings s = small_settings(dir.path());
    row.spoil(s);
    auto saved = settings::save(s);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().message(), row.message);
    EXPECT_EQ(testkit::read_file(dir / "settings.json"), "old bytes");
    EXPECT_TRUE(strays(dir.path(), {"settings.json"}).empty());
  }
  Settings nowhere = small_settings({});
  auto saved = settings::save(nowhere);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().message(), "settings path has no parent directory");
}

TEST(SettingsSave, AFolderWhereTheFileShouldBeLeavesItAndNoTemporaryFile) {
  testkit::TempDir dir;
  fs::create_directory(dir / "settings.json");
  testkit::write_file(dir / "settings.json" / "inside", "kept");
  auto saved = settings::save(small_settings(dir.path()));
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().kind, SettingsError::Kind::Io);
  EXPECT_TRUE(saved.error().message().starts_with("failed to write settings: ")) << saved.error().message();
  EXPECT_EQ(testkit::read_file(dir / "settings.json" / "inside"), "kept");
  EXPECT_TRUE(strays(dir.path(), {"settings.json"}).empty());
}

TEST(SettingsSave, AFileWhereTheFolderShouldBeIsLeftByteIdentical) {
  testkit::TempDir dir;
  testkit::write_file(dir / "data", "not a folder");
  auto saved = settings::save(small_settings(dir / "data"));
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().kind, SettingsError::Kind::Io);
  EXPECT_TRUE(saved.error().writing);
  EXPECT_EQ(testkit::read_file(dir / "data"), "not a folder");
  EXPECT_TRUE(strays(dir.path(), {"data"}).empty());
}

TEST(SettingsSave, ConcurrentSavesEndWithOneWholeDocument) {
  testkit::TempDir dir;
  constexpr int kThreads = 8;
  constexpr int kRounds = 5;
  std::vector<std::string> written(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      Settings s = small_settings(dir.path());
      s.kimi_device_id = "device-" + std::to_string(t);
      written[t] = json::to_pretty_json(s);
      for (int i = 0; i < kRounds; ++i) EXPECT_TRUE(settings::save(s));
    });
  }
  for (auto& th : threads) th.join();
  const std::string final_text = testkit::read_file(dir / "settings.json");
  EXPECT_NE(std::find(written.begin(), written.end(), final_text), written.end()) << "the last rename wins whole";
  EXPECT_TRUE(strays(dir.path(), {"settings.json"}).empty());
  EXPECT_TRUE(settings::load(dir.path()));
}

TEST(SettingsSave, KimiDeviceIdIsMintedOnceAndKeptWhenTheSaveFails) {
  testkit::TempDir dir;
  Settings s = small_settings(dir.path());
  const std::string id = settings::ensure_kimi_device_id(s);
  EXPECT_EQ(id.size(), 36u);
  EXPECT_EQ(settings::ensure_kimi_device_id(s), id);
  auto loaded = settings::load(dir.path());
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->settings.kimi_device_id, id);

  testkit::write_file(dir / "file", "x");
  Settings unsaveable = small_settings(dir / "file");
  unsaveable.kimi_device_id = "  ";  // blank counts as unset
  const std::string minted = settings::ensure_kimi_device_id(unsaveable);
  EXPECT_EQ(minted.size(), 36u);
  EXPECT_EQ(unsaveable.kimi_device_id, minted);
}

}  // namespace corvane::settings::settings_save_test
