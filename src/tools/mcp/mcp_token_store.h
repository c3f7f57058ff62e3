#pragma once
// The OAuth token store of one MCP scope, shared by every connection of that scope: the global scope
// (no project) or one project. It names each server's credential-store entry by its token key: the
// server name for the global scope, "proj:<project id>:<server>" for a project, so one project's server
// and a global server of the same name never share tokens.
//
// Both calls are synchronous credential-store calls: run them on the blocking pool.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/uuid.h"
#include "settings/keyring.h"

namespace corvane::tools::mcp {

class McpTokenStore {
 public:
  // `keychain` must outlive the store.
  explicit McpTokenStore(std::optional<Uuid> project,
                         settings::keyring::Keychain& keychain = settings::keyring::Keychain::process());

  const std::optional<Uuid>& project() const { return project_; }
  std::string token_key(std::string_view server) const;

  // The stored text, or none. A failed read logs "failed to read MCP OAuth tokens from the keychain"
  // and gives "keychain read failed: <keychain error>".
  std::expected<std::optional<settings::SecretString>, std::string> load(std::string_view server) const;
  // Replaces the stored text; the keychain error's text on failure.
  std::expected<void, std::string> save(std::string_view server, std::string_view text) const;

 private:
  std::optional<Uuid> project_;
  settings::keyring::Keychain* keychain_;
};

}  // namespace corvane::tools::mcp
