#pragma once
// What the user is told about a settings document that was not read whole: entries the loader dropped,
// or the whole document moved aside and replaced by defaults.
//
// JSON: an object tagged by "kind", tag first: {"kind":"settingsReset","backupPath","detail"},
// {"kind":"permissionRulesDropped","rules":[{"rule","why"}]}, {"kind":"savedSetupsDropped","setups":
// [{"setup","why"}]}, {"kind":"mcpServersDropped","servers":[{"server","why"}]},
// {"kind":"roleBindingsDropped","bindings":[{"role","why"}]}.
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace corvane::settings {

// One entry the loader left out: which one (`label`) and why.
struct DroppedEntry {
  std::string label;
  std::string why;
  bool operator==(const DroppedEntry&) const = default;
};

struct SettingsNotice {
  struct SettingsReset {
    std::string backup_path;
    std::string detail;
  };
  struct PermissionRulesDropped {
    std::vector<DroppedEntry> rules;
  };
  struct SavedSetupsDropped {
    std::vector<DroppedEntry> setups;
  };
  struct McpServersDropped {
    std::vector<DroppedEntry> servers;
  };
  struct RoleBindingsDropped {
    std::vector<DroppedEntry> bindings;
  };
  std::variant<SettingsReset, PermissionRulesDropped, SavedSetupsDropped, McpServersDropped, RoleBindingsDropped> v;

  // The compact text of one notice.
  std::string to_json() const;
  // The in-memory value (its objects in key order when rendered).
  void to_value(nlohmann::json& out) const;
};

namespace settings_notices {

// "[" notices "]", compact; "[]" when there is none.
std::string to_json(const std::vector<SettingsNotice>& notices);
void to_value(const std::vector<SettingsNotice>& notices, nlohmann::json& out);

}  // namespace settings_notices

}  // namespace corvane::settings
