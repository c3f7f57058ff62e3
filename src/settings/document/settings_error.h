#pragma once
// The failure of reading or writing the settings document as a whole.
#include <cstdint>
#include <optional>
#include <string>

#include "base/error_chain.h"
#include "base/io_error.h"
#include "base/json/decode_error.h"
#include "settings/document/mcp_server.h"
#include "settings/document/permission_rule.h"
#include "settings/document/saved_setup.h"

namespace corvane::settings {

struct SettingsError {
  enum class Kind : std::uint8_t {
    Io,                     // io (reading, or `writing`)
    Json,                   // json
    NoParent,
    InvalidMcp,             // mcp
    InvalidPermissionRule,  // rule
    InvalidSavedSetup,      // setup
    InvalidModelBinding,    // role, binding_message
  };
  Kind kind = Kind::Io;
  IoError io;
  bool writing = false;  // an Io failure of a save rather than of a load
  json::DecodeError json;
  McpServerSettingError mcp;
  PermissionRuleError rule;
  SavedSetupError setup;
  std::string role;
  std::string binding_message;

  static SettingsError read_failed(IoError e);
  static SettingsError write_failed(IoError e);
  static SettingsError parse_failed(json::DecodeError e);
  static SettingsError no_parent();
  static SettingsError invalid_mcp(McpServerSettingError e);
  static SettingsError invalid_rule(PermissionRuleError e);
  static SettingsError invalid_setup(SavedSetupError e);
  static SettingsError invalid_binding(std::string role, std::string message);

  // "failed to read settings: ...", "invalid model binding for oru: ...".
  std::string message() const;
  // Io(...), Json(...), NoParent, Mcp(...), Rule(...), Setup(...), Binding { role: "...", message: "..." }.
  std::string debug() const;
  // The inner failure for Io, Json, Mcp, Rule and Setup; none for NoParent and Binding.
  std::optional<error_chain::ErrorRef> cause() const;
  // Failures that a start-up cannot recover from by resetting the document (Io, NoParent).
  bool is_unrecoverable() const { return kind == Kind::Io || kind == Kind::NoParent; }
};

}  // namespace corvane::settings
