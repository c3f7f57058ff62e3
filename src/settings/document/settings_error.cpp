#include "settings/document/settings_error.h"

#include "base/debug_text.h"

namespace corvane::settings {

SettingsError SettingsError::read_failed(IoError e) {
  SettingsError out;
  out.kind = Kind::Io;
  out.io = std::move(e);
  return out;
}

SettingsError SettingsError::write_failed(IoError e) {
  SettingsError out = read_failed(std::move(e));
  out.writing = true;
  return out;
}

SettingsError SettingsError::parse_failed(json::DecodeError e) {
  SettingsError out;
  out.kind = Kind::Json;
  out.json = std::move(e);
  return out;
}

SettingsError SettingsError::no_parent() {
  SettingsError out;
  out.kind = Kind::NoParent;
  return out;
}

SettingsError SettingsError::invalid_mcp(McpServerSettingError e) {
  SettingsError out;
  out.kind = Kind::InvalidMcp;
  out.mcp = std::move(e);
  return out;
}

SettingsError SettingsError::invalid_rule(PermissionRuleError e) {
  SettingsError out;
  out.kind = Kind::InvalidPermissionRule;
  out.rule = std::move(e);
  return out;
}

SettingsError SettingsError::invalid_setup(SavedSetupError e) {
  SettingsError out;
  out.kind = Kind::InvalidSavedSetup;
  out.setup = std::move(e);
  return out;
}

SettingsError SettingsError::invalid_binding(std::string role, std::string message) {
  SettingsError out;
  out.kind = Kind::InvalidModelBinding;
  out.role = std::move(role);
  out.binding_message = std::move(message);
  return out;
}

std::string SettingsError::message() const {
  switch (kind) {
    case Kind::Io:
      return (writing ? "failed to write settings: " : "failed to read settings: ") + io.message();
    case Kind::Json:
      return "failed to parse settings JSON: " + json.message();
    case Kind::NoParent:
      return "settings path has no parent directory";
    case Kind::InvalidMcp:
      return "invalid MCP server configuration: " + mcp.message();
    case Kind::InvalidPermissionRule:
      return "invalid permission rule: " + rule.message();
    case Kind::InvalidSavedSetup:
      return "invalid saved setup: " + setup.message();
    case Kind::InvalidModelBinding:
      return "invalid model binding for " + role + ": " + binding_message;
  }
  return {};
}

std::string SettingsError::debug() const {
  switch (kind) {
    case Kind::Io:
      return "Io(" + io.debug() + ")";
    case Kind::Json:
      return "Json(Error(" + debug_text::quoted(json.message()) + "))";
    case Kind::NoParent:
      return "NoParent";
    case Kind::InvalidMcp:
      return "Mcp(" + mcp.debug() + ")";
    case Kind::InvalidPermissionRule:
      return "Rule(" + rule.debug() + ")";
    case Kind::InvalidSavedSetup:
      return "Setup(" + setup.debug() + ")";
    case Kind::InvalidModelBinding:
      return "Binding { role: " + debug_text::quoted(role) + ", message: " + debug_text::quoted(binding_message) + " }";
  }
  return {};
}

std::optional<error_chain::ErrorRef> SettingsError::cause() const {
  switch (kind) {
    case Kind::Io:
      return error_chain::ErrorRef(io);
    case Kind::Json:
      return error_chain::ErrorRef(json);
    case Kind::InvalidMcp:
      return error_chain::ErrorRef(mcp);
    case Kind::InvalidPermissionRule:
      return error_chain::ErrorRef(rule);
    case Kind::InvalidSavedSetup:
      return error_chain::ErrorRef(setup);
    default:
      return std::nullopt;
  }
}

}  // namespace corvane::settings
