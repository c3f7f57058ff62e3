#pragma once
// The credentials of one OAuth-protected MCP connection: an in-memory copy the OAuth client reads
// before every request, and the write-back of refreshed tokens to the scope's token store.
//
// save() writes the credential store first and then the copy; a write that fails is logged and the
// connection goes on with the new tokens (the entry keeps the older ones until the next save). The
// copy is guarded by a reader-writer lock held only to copy or replace it, never across a store call.
// save() blocks on the credential store: call it from the blocking pool.
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>

#include "tools/mcp/stored_oauth_tokens.h"

namespace corvane::tools::mcp {

class McpTokenStore;

class McpCredentialStore {
 public:
  McpCredentialStore(std::string server, std::shared_ptr<const McpTokenStore> token_store,
                     std::optional<OAuthCredentials> credentials);
  McpCredentialStore(const McpCredentialStore&) = delete;
  McpCredentialStore& operator=(const McpCredentialStore&) = delete;

  // A copy of the credentials; none after clear().
  std::optional<OAuthCredentials> load() const;
  // Persists `credentials` (warning "could not serialize refreshed MCP OAuth tokens" or "could not
  // persist refreshed MCP OAuth tokens" when that fails), then holds them. Never fails.
  void save(OAuthCredentials credentials);
  // Forgets the in-memory credentials; the stored entry stays.
  void clear();

 private:
  std::string server_;
  std::shared_ptr<const McpTokenStore> token_store_;
  mutable std::shared_mutex mu_;
  std::optional<OAuthCredentials> credentials_;
};

}  // namespace corvane::tools::mcp
