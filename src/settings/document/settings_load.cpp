#include "settings/document/settings_load.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/json/roads.h"
#include "base/try.h"
#include "settings/unicode_text.h"
#include "settings/document/value_read.h"

namespace corvane::settings {

std::vector<SettingsNotice> LoadedSettings::notices() const {
  std::vector<SettingsNotice> out;
  if (!permission_rules_dropped.empty()) out.push_back({SettingsNotice::PermissionRulesDropped{permission_rules_dropped}});
  if (!saved_setups_dropped.empty()) out.push_back({SettingsNotice::SavedSetupsDropped{saved_setups_dropped}});
  if (!mcp_servers_dropped.empty()) out.push_back({SettingsNotice::McpServersDropped{mcp_servers_dropped}});
  if (!role_bindings_dropped.empty()) out.push_back({SettingsNotice::RoleBindingsDropped{role_bindings_dropped}});
  return out;
}

namespace {
namespace vr = value_read;

enum class FileState { Missing, Read };

// The whole file. Only "no such file" counts as missing: any other failure (a folder in its place, a
// refused access, a file where the folder should be) is reported, so that defaults never replace it.
std::expected<FileState, IoError> read_file(const std::filesystem::path& path, std::string& out) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return FileState::Missing;
    return std::unexpected(IoError::from_errno(errno));
  }
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(IoError::from_errno(errno));
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return std::unexpected(IoError::from_errno(err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (unicode_text::valid_utf8_prefix(out) != out.size()) {
    return std::unexpected(IoError::from_errno(EILSEQ, "stream did not contain valid UTF-8"));
  }
  return FileState::Read;
}

constexpr std::string_view kTakenOut[] = {
    "permission_rules", "bindings",     "committed_role_binding_transactions", "pending_wake_bindings",
    "applied_preset",   "saved_setups", "mcp_servers",                         "project_mcp_servers",
};

}  // namespace

RoleBindings read_bindings(const nlohmann::json* value, std::vector<DroppedEntry>& dropped) {
  RoleBindings out;
  if (value == nullptr || value->is_null()) return out;
  if (!value->is_object()) {
    dropped.push_back({vr::compact(*value), "bindings must be an object of role \u2192 binding"});
    return out;
  }
  for (const auto& [key, v] : value->items()) {
    auto role = role_from_name(key);
    if (!role) {
      dropped.push_back({key, "not a role this build knows"});
      continue;
    }
    auto b = ModelBinding::from_json(v);
    if (!b) {
      dropped.push_back({key, b.error().detail});
      continue;
    }
    out.insert_or_assign(*role, std::move(*b));
  }
  return out;
}

std::expected<LoadedSettings, SettingsError> load_text(std::string_view text, const std::filesystem::path& data_dir) {
  nlohmann::json doc = TRY_MAP(json::parse_document(text), SettingsError::parse_failed);

  // The eight members read entry by entry; absent is not the same as null.
  std::optional<nlohmann::json> taken[std::size(kTakenOut)];
  if (doc.is_object()) {
    for (std::size_t i = 0; i < std::size(kTakenOut); ++i) {
      auto it = doc.find(kTakenOut[i]);
      if (it == doc.end()) continue;
      taken[i] = std::move(*it);
      doc.erase(it);
    }
  }
  auto at = [&](std::string_view key) -> const nlohmann::json* {
    for (std::size_t i = 0; i < std::size(kTakenOut); ++i) {
      if (kTakenOut[i] == key) return taken[i] ? &*taken[i] : nullptr;
    }
    return nullptr;
  };

  auto strict = TRY_MAP(Settings::from_json(doc), SettingsError::parse_failed);
  LoadedSettings out;
  Settings& s = out.settings;
  s = std::move(strict);

  s.bindings = read_bindings(at("bindings"), out.role_bindings_dropped);
  s.pending_wake_bindings = wake_directives::read_pending(at("pending_wake_bindings"));
  s.committed_role_binding_transactions = wake_directives::read_committed(at("committed_role_binding_transactions"));
  s.applied_preset = presets::read_applied_preset(at("applied_preset"));
  s.mcp_servers = mcp_settings::read_servers(at("mcp_servers"), out.mcp_servers_dropped);
  s.project_mcp_servers = mcp_settings::read_project_servers(at("project_mcp_servers"), out.mcp_servers_dropped);
  TRY(s.validate_mcp());

  s.permission_rules = permission_rules::read_rules(at("permission_rules"), out.permission_rules_dropped);
  if (!s.permission_rules_seeded) {
    permission_rules::seed_builtins(s.permission_rules);
    s.permission_rules_seeded = true;
  }
  permission_rules::fill_blank_ids(s.permission_rules);
  permission_rules::drop_invalid(s.permission_rules, out.permission_rules_dropped);

  TRY(s.validate_bindings());

  s.saved_setups = saved_setups::read_saved_setups(at("saved_setups"), out.saved_setups_dropped);
  s.fill_missing_bindings();

  // Only an absent member is inferred: a null or unreadable one keeps "none applied".
  if (at("applied_preset") == nullptr) {
    if (auto id = presets::infer(s.bindings)) s.applied_preset = AppliedPreset{*id, presets::bindings(*id), std::nullopt};
  }
  s.dir = data_dir;
  return out;
}

std::expected<LoadedSettings, SettingsError> load(const std::filesystem::path& data_dir) {
  std::string text;
  auto state = TRY_MAP(read_file(file_path(data_dir), text), SettingsError::read_failed);
  if (state == FileState::Missing) {
    LoadedSettings out;
    out.settings = Settings::defaults();
    out.settings.dir = data_dir;
    return out;
  }
  return load_text(text, data_dir);
}

}  // namespace corvane::settings
