#include "settings/document/settings_notice.h"

#include <nlohmann/json.hpp>

#include "base/json/roads.h"
#include "base/json/writer.h"

namespace corvane::settings {

namespace {

void write_items(json::Writer& w, std::string_view list, std::string_view name, const std::vector<DroppedEntry>& items) {
  w.comma();
  w.key(list);
  w.begin_array();
  bool first = true;
  for (const DroppedEntry& e : items) {
    if (!first) w.comma();
    first = false;
    w.begin_object();
    w.key(name);
    w.string(e.label);
    w.comma();
    w.key("why");
    w.string(e.why);
    w.end_object();
  }
  w.end_array();
}

void write_notice(json::Writer& w, const SettingsNotice& n) {
  w.begin_object();
  w.key("kind");
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, SettingsNotice::SettingsReset>) {
          w.string("settingsReset");
          w.comma();
          w.key("backupPath");
          w.string(v.backup_path);
          w.comma();
          w.key("detail");
          w.string(v.detail);
        } else if constexpr (std::is_same_v<T, SettingsNotice::PermissionRulesDropped>) {
          w.string("permissionRulesDropped");
          write_items(w, "rules", "rule", v.rules);
        } else if constexpr (std::is_same_v<T, SettingsNotice::SavedSetupsDropped>) {
          w.string("savedSetupsDropped");
          write_items(w, "setups", "setup", v.setups);
        } else if constexpr (std::is_same_v<T, SettingsNotice::McpServersDropped>) {
          w.string("mcpServersDropped");
          write_items(w, "servers", "server", v.servers);
        } else {
          w.string("roleBindingsDropped");
          write_items(w, "bindings", "role", v.bindings);
        }
      },
      n.v);
  w.end_object();
}

}  // namespace

std::string SettingsNotice::to_json() const {
  std::string out;
  json::Writer w(out);
  write_notice(w, *this);
  return out;
}

void SettingsNotice::to_value(nlohmann::json& out) const {
  // Every member is a string or a list of string pairs, so the text always parses back.
  auto value = json::parse_document(to_json());
  out = value ? std::move(*value) : nlohmann::json();
}

namespace settings_notices {

std::string to_json(const std::vector<SettingsNotice>& notices) {
  std::string out;
  json::Writer w(out);
  w.begin_array();
  bool first = true;
  for (const SettingsNotice& n : notices) {
    if (!first) w.comma();
    first = false;
    write_notice(w, n);
  }
  w.end_array();
  return out;
}

void to_value(const std::vector<SettingsNotice>& notices, nlohmann::json& out) {
  out = nlohmann::json::array();
  for (const SettingsNotice& n : notices) n.to_value(out.emplace_back());
}

}  // namespace settings_notices

}  // namespace corvane::settings
