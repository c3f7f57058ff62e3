#pragma once
// The settings document, settings.json in the data folder: role bindings, pending wake-binding
// directives and committed transactions, the applied preset, saved setups, MCP servers, permission rules
// and a few switches. Unknown top-level members are kept in `extra` and written back.
//
// JSON, members in this order: "bindings", "pending_wake_bindings", "committed_role_binding_transactions"
// (only when not empty), "applied_preset" (null when none), "saved_setups", "mcp_servers",
// "project_mcp_servers", "permission_rules", "permission_rules_seeded", "permission_mode",
// "allow_provider_fallback", "observer_enabled", "kimi_device_id" (only when set), then `extra` in key
// order. Role-keyed maps in role order, text-keyed ones in key order. The strict reader (a settings save,
// and the loader for what it does not read itself) takes an object only; an absent key takes the
// default of a value-initialised Settings (observer on, everything else empty, off or "auto"), and null
// is accepted only for "applied_preset" and "kimi_device_id". Reading and writing the file: settings_load.h
// and settings::save below.
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json/codec.h"
#include "settings/document/mcp_server.h"
#include "settings/document/model_binding.h"
#include "settings/document/permission_mode.h"
#include "settings/document/permission_rule.h"
#include "settings/document/presets.h"
#include "settings/document/saved_setup.h"
#include "settings/document/settings_error.h"
#include "settings/document/wake_directive.h"

namespace corvane::settings {

struct Settings {
  RoleBindings bindings;
  PendingWakeBindings pending_wake_bindings;
  CommittedTransactions committed_role_binding_transactions;
  std::optional<AppliedPreset> applied_preset;
  std::vector<SavedSetup> saved_setups;
  std::vector<McpServerSetting> mcp_servers;
  ProjectMcpServers project_mcp_servers;
  std::vector<PermissionRule> permission_rules;
  bool permission_rules_seeded = false;
  PermissionMode permission_mode = PermissionMode::Auto;
  bool allow_provider_fallback = false;
  bool observer_enabled = true;
  std::optional<std::string> kimi_device_id;
  std::map<std::string, nlohmann::json> extra;
  // The data folder the document belongs to; never written. Empty in a document built in memory.
  std::filesystem::path dir;

  bool operator==(const Settings&) const = default;

  // The document of a new installation: every role bound to the "cheaper" table with that preset
  // applied, the 52 built-in permission rules (seeded), observer on, fallback off, "auto"; `dir` empty.
  static Settings defaults();

  // The strict reader; `dir` stays empty.
  static json::Result<Settings> from_json(const nlohmann::json& value);

  // Normalises every binding in role order and refuses the first malformed one, then the first with a
  // model and no upstream (InvalidModelBinding).
  std::expected<void, SettingsError> validate_bindings();
  // The server-list check on `mcp_servers`, then on each project's list in key order (InvalidMcp).
  std::expected<void, SettingsError> validate_mcp() const;
  // Puts the role's default binding in place of every missing, empty or partial one.
  void fill_missing_bindings();
};

inline constexpr std::string_view FILE_NAME = "settings.json";

std::filesystem::path file_path(const std::filesystem::path& data_dir);

// Checks the MCP lists, the permission rules and the saved setups (in that order) without touching the
// disk, then creates `dir` and replaces settings.json in it atomically with two-space indented JSON,
// readable by its owner only (it holds MCP environment and header values in clear). A failed save leaves
// the previous file as it was and no temporary file behind. Concurrent saves use distinct temporary
// names; the last rename wins. A document without a `dir` is NoParent.
std::expected<void, SettingsError> save(const Settings& settings);

// The Kimi device id, minted (UUID v7) and saved on first use. A failed save is logged and the minted
// id still returned (the next start then mints another).
std::string ensure_kimi_device_id(Settings& settings);

}  // namespace corvane::settings

namespace corvane::json {

template <>
struct Codec<settings::Settings> {
  static Status read(Reader& r, settings::Settings& v);
  static void write(Writer& w, const settings::Settings& v);
};

}  // namespace corvane::json
