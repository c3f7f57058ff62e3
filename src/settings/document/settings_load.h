#pragma once
// Reading settings.json leniently at start-up: eight members are taken out and read entry by entry (a
// bad entry is dropped with a note), the rest is read strictly; then the document is repaired (built-in
// permission rules seeded once, blank rule ids filled, missing role bindings completed, the preset
// recognised) and two whole-document checks run: the MCP server lists, then the role bindings.
//
// Only a file that exists but cannot be read as UTF-8 text (Io), text that is not a JSON object or a
// strictly read member of the wrong type (Json), and the two checks (InvalidMcp, InvalidModelBinding) fail
// the load. The loader never writes; moving a damaged file aside is the caller's business.
#include <expected>
#include <filesystem>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "settings/document/settings.h"
#include "settings/document/settings_notice.h"

namespace corvane::settings {

struct LoadedSettings {
  Settings settings;
  std::vector<DroppedEntry> permission_rules_dropped;
  std::vector<DroppedEntry> saved_setups_dropped;
  std::vector<DroppedEntry> mcp_servers_dropped;  // the global list's, then the projects'
  std::vector<DroppedEntry> role_bindings_dropped;

  // One notice per non-empty list: rules, setups, servers, bindings.
  std::vector<SettingsNotice> notices() const;
};

// Reads `data_dir`/settings.json. No such file gives Settings::defaults() with `dir` set and no notes;
// any other failure to look at or read the file is an Io error, never "no file" (a later save would
// overwrite what the user has). Runs on the calling thread and blocks on the read.
std::expected<LoadedSettings, SettingsError> load(const std::filesystem::path& data_dir);

// The same over text already read (the fuzz target and the benchmark); `dir` set to `data_dir`.
std::expected<LoadedSettings, SettingsError> load_text(std::string_view text, const std::filesystem::path& data_dir);

// The reader of "bindings" (null when absent): a key that is no role, or a value that does not read as a
// binding, is dropped with a note; a value that is no object gives no bindings and one note.
RoleBindings read_bindings(const nlohmann::json* value, std::vector<DroppedEntry>& dropped);

}  // namespace corvane::settings
