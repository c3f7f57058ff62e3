#include "settings/document/settings.h"

#include <system_error>

#include "base/fs_util.h"
#include "base/atomic_write.h"
#include "base/json/roads.h"
#include "base/log/log.h"
#include "base/try.h"
#include "base/uuid.h"
#include "settings/unicode_text.h"
#include "settings/document/value_read.h"

namespace corvane::settings {

namespace {
namespace vr = value_read;
using json::Result;
using json::Status;

template <class T>
Status take(Result<T> got, T& into) {
  into = TRY(std::move(got));
  return {};
}

template <class T>
Result<std::vector<T>> list_of(const nlohmann::json& v) {
  if (!v.is_array()) return std::unexpected(vr::invalid_type(v, "a sequence"));
  std::vector<T> out;
  out.reserve(v.size());
  for (const auto& e : v) {
    auto got = TRY(T::from_json(e));
    out.push_back(std::move(got));
  }
  return out;
}

Result<PendingWakeBindings> pending_of(const nlohmann::json& v) {
  if (!v.is_object()) return std::unexpected(vr::invalid_type(v, "a map"));
  PendingWakeBindings out;
  for (const auto& [k, x] : v.items()) {
    auto d = TRY(WakeBindingDirective::from_json(x));
    out.emplace(k, std::move(d));
  }
  return out;
}

Result<ProjectMcpServers> projects_of(const nlohmann::json& v) {
  if (!v.is_object()) return std::unexpected(vr::invalid_type(v, "a map"));
  ProjectMcpServers out;
  for (const auto& [k, x] : v.items()) {
    auto list = TRY(list_of<McpServerSetting>(x));
    out.emplace(k, std::move(list));
  }
  return out;
}

Result<std::optional<std::string>> optional_text(const nlohmann::json& v) {
  if (v.is_null()) return std::optional<std::string>();
  auto t = TRY(vr::text(v));
  return std::optional<std::string>(std::move(t));
}

Result<std::optional<AppliedPreset>> optional_preset(const nlohmann::json& v) {
  if (v.is_null()) return std::optional<AppliedPreset>();
  auto p = TRY(json::from_value<AppliedPreset>(v));
  return std::optional<AppliedPreset>(std::move(p));
}

}  // namespace

Settings Settings::defaults() {
  Settings s;
  s.bindings = bindings::defaults();
  s.applied_preset = AppliedPreset{PresetId::Cheaper, presets::bindings(PresetId::Cheaper), std::nullopt};
  s.permission_rules = permission_rules::builtin_rules();
  s.permission_rules_seeded = true;
  return s;
}

Result<Settings> Settings::from_json(const nlohmann::json& value) {
  if (!value.is_object()) return std::unexpected(vr::invalid_type(value, "struct Settings"));
  Settings s;
  // Members in key order; the first refusal ends the read.
  for (const auto& [k, v] : value.items()) {
    Status st;
    if (k == "allow_provider_fallback") {
      st = take(vr::flag(v), s.allow_provider_fallback);
    } else if (k == "applied_preset") {
      st = take(optional_preset(v), s.applied_preset);
    } else if (k == "bindings") {
      st = take(json::from_value<RoleBindings>(v), s.bindings);
    } else if (k == "committed_role_binding_transactions") {
      st = take(json::from_value<CommittedTransactions>(v), s.committed_role_binding_transactions);
    } else if (k == "kimi_device_id") {
      st = take(optional_text(v), s.kimi_device_id);
    } else if (k == "mcp_servers") {
      st = take(list_of<McpServerSetting>(v), s.mcp_servers);
    } else if (k == "observer_enabled") {
      st = take(vr::flag(v), s.observer_enabled);
    } else if (k == "pending_wake_bindings") {
      st = take(pending_of(v), s.pending_wake_bindings);
    } else if (k == "permission_mode") {
      st = take(json::from_value<PermissionMode>(v), s.permission_mode);
    } else if (k == "permission_rules") {
      st = take(json::from_value<std::vector<PermissionRule>>(v), s.permission_rules);
    } else if (k == "permission_rules_seeded") {
      st = take(vr::flag(v), s.permission_rules_seeded);
    } else if (k == "project_mcp_servers") {
      st = take(projects_of(v), s.project_mcp_servers);
    } else if (k == "saved_setups") {
      st = take(list_of<SavedSetup>(v), s.saved_setups);
    } else {
      s.extra.emplace(k, v);
    }
    TRY(std::move(st));
  }
  return s;
}

std::expected<void, SettingsError> Settings::validate_bindings() {
  TRY_MAP(bindings::validate(bindings), [](bindings::BindingCheckError e) {
    return SettingsError::invalid_binding(std::string(role_name(e.role)), std::move(e.message));
  });
  return {};
}

std::expected<void, SettingsError> Settings::validate_mcp() const {
  TRY_MAP(mcp_settings::validate_servers(mcp_servers), SettingsError::invalid_mcp);
  for (const auto& [project, servers] : project_mcp_servers) {
    TRY_MAP(mcp_settings::validate_servers(servers), SettingsError::invalid_mcp);
  }
  return {};
}

void Settings::fill_missing_bindings() { bindings::fill_missing(bindings); }

std::filesystem::path file_path(const std::filesystem::path& data_dir) { return data_dir / FILE_NAME; }

std::expected<void, SettingsError> save(const Settings& s) {
  TRY(s.validate_mcp());
  TRY_MAP(permission_rules::validate_all(s.permission_rules), SettingsError::invalid_rule);
  TRY_MAP(saved_setups::validate_all(s.saved_setups), SettingsError::invalid_setup);
  if (s.dir.empty()) return std::unexpected(SettingsError::no_parent());
  // The data folder holds settings with MCP secrets in clear, event logs and memory: its owner's only.
  TRY_MAP(fs_util::ensure_private_dir(s.dir), SettingsError::write_failed);
  const std::string text = json::to_pretty_json(s);
  TRY_MAP(fs_util::atomic_write(file_path(s.dir), text, {.secret = true}), SettingsError::write_failed);
  return {};
}

std::string ensure_kimi_device_id(Settings& s) {
  if (s.kimi_device_id && !unicode_text::trim(*s.kimi_device_id).empty()) return *s.kimi_device_id;
  std::string minted = ids::new_uuid_v7().to_string();
  s.kimi_device_id = minted;
  if (auto ok = save(s); !ok) {
    log::warn("corvane_settings", "could not persist the minted Kimi device id; the next boot will mint another",
              {{"error", ok.error().message()}});
  }
  return minted;
}

}  // namespace corvane::settings

namespace corvane::json {

using settings::Settings;

Status Codec<Settings>::read(Reader& r, Settings& v) { return settings::value_read::read_via_value(r, v); }

void Codec<Settings>::write(Writer& w, const Settings& s) {
  w.begin_object();
  w.key("bindings");
  Codec<settings::RoleBindings>::write(w, s.bindings);
  w.comma();
  w.key("pending_wake_bindings");
  w.begin_object();
  bool first = true;
  for (const auto& [k, d] : s.pending_wake_bindings) {
    if (!first) w.comma();
    first = false;
    w.key(k);
    Codec<settings::WakeBindingDirective>::write(w, d);
  }
  w.end_object();
  if (!s.committed_role_binding_transactions.empty()) {
    w.comma();
    w.key("committed_role_binding_transactions");
    Codec<settings::CommittedTransactions>::write(w, s.committed_role_binding_transactions);
  }
  w.comma();
  w.key("applied_preset");
  Codec<std::optional<settings::AppliedPreset>>::write(w, s.applied_preset);
  w.comma();
  w.key("saved_setups");
  Codec<std::vector<settings::SavedSetup>>::write(w, s.saved_setups);
  w.comma();
  w.key("mcp_servers");
  Codec<std::vector<settings::McpServerSetting>>::write(w, s.mcp_servers);
  w.comma();
  w.key("project_mcp_servers");
  w.begin_object();
  first = true;
  for (const auto& [k, list] : s.project_mcp_servers) {
    if (!first) w.comma();
    first = false;
    w.key(k);
    Codec<std::vector<settings::McpServerSetting>>::write(w, list);
  }
  w.end_object();
  w.comma();
  w.key("permission_rules");
  Codec<std::vector<settings::PermissionRule>>::write(w, s.permission_rules);
  w.comma();
  w.key("permission_rules_seeded");
  w.boolean(s.permission_rules_seeded);
  w.comma();
  w.key("permission_mode");
  Codec<settings::PermissionMode>::write(w, s.permission_mode);
  w.comma();
  w.key("allow_provider_fallback");
  w.boolean(s.allow_provider_fallback);
  w.comma();
  w.key("observer_enabled");
  w.boolean(s.observer_enabled);
  if (s.kimi_device_id) {
    w.comma();
    w.key("kimi_device_id");
    w.string(*s.kimi_device_id);
  }
  for (const auto& [k, x] : s.extra) {
    w.comma();
    w.key(k);
    w.value(x);
  }
  w.end_object();
}

}  // namespace corvane::json
