#include "tools/mcp/mcp_token_store.h"

#include "base/log/log.h"
#include "settings/keyring_mcp.h"

namespace corvane::tools::mcp {

McpTokenStore::McpTokenStore(std::optional<Uuid> project, settings::keyring::Keychain& keychain)
    : project_(project), keychain_(&keychain) {}

std::string McpTokenStore::token_key(std::string_view server) const {
  if (!project_) return std::string(server);
  return "proj:" + project_->to_string() + ":" + std::string(server);
}

std::expected<std::optional<settings::SecretString>, std::string> McpTokenStore::load(std::string_view server) const {
  auto read = settings::keyring::read_mcp_oauth_tokens(token_key(server), *keychain_);
  if (read) return std::move(*read);
  const std::string error = read.error().message();
  log::warn("corvane_app", "failed to read MCP OAuth tokens from the keychain",
            {{"server", std::string(server)}, {"error", error}});
  return std::unexpected("keychain read failed: " + error);
}

std::expected<void, std::string> McpTokenStore::save(std::string_view server, std::string_view text) const {
  auto stored = settings::keyring::store_mcp_oauth_tokens(token_key(server), text, *keychain_);
  if (!stored) return std::unexpected(stored.error().message());
  return {};
}

}  // namespace corvane::tools::mcp
