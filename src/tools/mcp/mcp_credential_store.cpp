#include "tools/mcp/mcp_credential_store.h"

#include <mutex>

#include "base/log/log.h"
#include "settings/secret_string.h"
#include "tools/mcp/mcp_token_store.h"

namespace corvane::tools::mcp {

namespace {
constexpr std::string_view kTarget = "corvane_tools::mcp::oauth";
}

McpCredentialStore::McpCredentialStore(std::string server, std::shared_ptr<const McpTokenStore> token_store,
                                       std::optional<OAuthCredentials> credentials)
    : server_(std::move(server)), token_store_(std::move(token_store)), credentials_(std::move(credentials)) {}

std::optional<OAuthCredentials> McpCredentialStore::load() const {
  std::shared_lock lk(mu_);
  return credentials_;
}

void McpCredentialStore::save(OAuthCredentials credentials) {
  auto record = StoredOAuthTokens::from_credentials(credentials);
  if (!record) {
    log::warn(kTarget, "could not serialize refreshed MCP OAuth tokens", {{"server", server_}, {"error", record.error()}});
  } else {
    std::string text = record->to_json();
    auto saved = token_store_->save(server_, text);
    settings::wipe_string(text);
    if (!saved)
      log::warn(kTarget, "could not persist refreshed MCP OAuth tokens", {{"server", server_}, {"error", saved.error()}});
  }
  std::unique_lock lk(mu_);
  credentials_ = std::move(credentials);
}

void McpCredentialStore::clear() {
  std::unique_lock lk(mu_);
  credentials_.reset();
}

}  // namespace corvane::tools::mcp
