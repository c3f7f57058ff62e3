#pragma once
// Connecting an MCP server that signs in with OAuth, without the user: the tokens stored for it, the
// authorization server found by discovery, and a bearer token on every request of the session,
// refreshed shortly before it expires and written back to the credential store.
//
//   auto store = std::make_shared<McpTokenStore>(project_id);        // one per scope
//   auto session = co_await mcp_oauth::connect_authorized("docs", url, store, client, policy, clock);
//
// Without usable stored tokens nothing is sent and the result is the needs-authorization error; the
// user then signs in interactively, which stores the tokens read here. Bearer tokens go only to https
// or loopback addresses; every address discovery takes from a reply passes the connection's guard.
// Tokens never reach a log record or an error text.
#include <asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "net/url.h"
#include "tools/egress.h"
#include "tools/mcp/mcp_client_error.h"
#include "tools/mcp/mcp_transport.h"

namespace corvane::async {
class Mutex;
}

namespace corvane::tools::mcp {

class McpCredentialStore;
class McpSession;
struct OAuthCredentials;
class McpTokenStore;

// Authorization-server metadata (RFC 8414 / OpenID Connect discovery); decodes from an object with
// string `authorization_endpoint` and `token_endpoint`, the other members optional.
struct AuthorizationServerMetadata {
  std::optional<std::string> issuer;
  std::string authorization_endpoint;
  std::string token_endpoint;
  std::optional<std::string> registration_endpoint;
  std::optional<std::string> jwks_uri;
  std::vector<std::string> scopes_supported;
  std::vector<std::string> response_types_supported;
  std::vector<std::string> code_challenge_methods_supported;

  static std::optional<AuthorizationServerMetadata> from_value(const nlohmann::json& value);
};

// The OAuth 2.0 client of one connection. Its token step runs behind a single-permit FIFO mutex, so
// concurrent requests cause at most one refresh and those that waited use the refreshed token.
class OAuthClient final : public mcp_transport::RequestAuthorizer {
 public:
  // A client for `server_url`, which must be https or on a loopback host ("MCP server URL must use
  // https"). `server` names the connection in log records; `policy` vets the addresses discovery takes
  // from replies; `clock` gives the current Unix time of the expiry check.
  static std::expected<std::shared_ptr<OAuthClient>, std::string> create(std::string server, net::Url server_url,
                                                                         EgressPolicy policy,
                                                                         std::shared_ptr<Clock> clock);
  ~OAuthClient() override;

  void set_http_client(mcp_transport::McpHttpClient client);
  void set_credential_store(std::shared_ptr<McpCredentialStore> store);

  // Loads the credentials, discovers the metadata and configures the client id from them. Errors: the
  // discovery's ("No authorization support detected") or the configuration's (an unusable token
  // endpoint: "token endpoint must use https", "invalid token endpoint URL `<url>`: <error>").
  asio::awaitable<std::expected<void, std::string>> initialize_from_store();

  // "Bearer <access token>", refreshed first when 29 s or less remain. Errors: "OAuth authorization
  // required" (no credentials, or a refresh that is not possible).
  asio::awaitable<std::expected<std::string, std::string>> authorization() override;

  const std::optional<AuthorizationServerMetadata>& metadata() const { return metadata_; }

 private:
  OAuthClient() = default;
  asio::awaitable<std::expected<AuthorizationServerMetadata, std::string>> discover();
  asio::awaitable<std::expected<void, std::string>> refresh(OAuthCredentials credentials);

  std::string server_;
  net::Url server_url_;
  EgressPolicy policy_;
  std::shared_ptr<Clock> clock_;
  std::optional<mcp_transport::McpHttpClient> http_;
  std::shared_ptr<McpCredentialStore> store_;
  std::optional<AuthorizationServerMetadata> metadata_;
  std::optional<net::Url> token_endpoint_;
  std::string client_id_;
  std::unique_ptr<async::Mutex> token_mutex_;
};

namespace mcp_oauth {

// The whole connect: stored tokens (read on the blocking pool), the OAuth client, discovery, then the
// streamable-HTTP session signed by it. Errors: needs_authorization (nothing stored, or a record that
// does not read: warning "stored MCP OAuth tokens are unreadable; re-authorization required"), or
// initialize with "reading stored MCP OAuth tokens for `<server>` failed: <e>", "MCP OAuth init failed
// for `<server>`: <e>", "seeding MCP OAuth for `<server>` failed: <e>" or the handshake's error. The
// stored entry is never changed here.
asio::awaitable<std::expected<std::shared_ptr<McpSession>, McpClientError>> connect_authorized(
    std::string server, net::Url url, std::shared_ptr<const McpTokenStore> token_store,
    mcp_transport::McpHttpClient client, EgressPolicy policy, std::shared_ptr<Clock> clock);

}  // namespace mcp_oauth
}  // namespace corvane::tools::mcp
