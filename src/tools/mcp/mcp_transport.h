#pragma once
// How the system reaches an MCP server. Over stdio: the server as a contained child process speaking
// JSON-RPC on its standard streams. Over HTTP: a client with 10 s to connect, no overall time-out,
// redirects followed under the egress guard's rule, every host name resolved through the guard, no
// proxy, and the server's configured headers sent with every request; each JSON-RPC message is one
// POST answered with JSON or an event stream, the server's session id is echoed on every later request
// and the session is ended with a DELETE when it is dropped.
#include <asio/awaitable.hpp>

#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "net/client.h"
#include "net/url.h"
#include "tools/egress.h"
#include "tools/mcp/mcp_client_error.h"

namespace corvane::tools::mcp {
class McpSession;
}

namespace corvane::tools::mcp::mcp_transport {

// Starts `command` with `args` as a contained child (its whole process tree ends with the session; it
// is reaped in the background) in the application's folder, with the application's environment less its
// secret variables and with `env` set on top; standard error is the application's. Then runs the
// initialize handshake over the child's standard input and output.
// Errors: spawn ("failed to spawn MCP server `<name>`: <os error>", at once), the pipes kind, or
// initialize ("MCP client failed to initialize: <error>"; the child is ended).
asio::awaitable<std::expected<std::shared_ptr<McpSession>, McpClientError>> connect_stdio(
    std::string name, std::string command, std::vector<std::string> args, std::map<std::string, std::string> env);

// A built client and the headers it adds to every request. The header values are secrets: they are
// sent, never logged and never put into an error text.
struct McpHttpClient {
  net::Client client;
  net::Headers headers;  // names in ascending order, one per name ignoring case

  // `request` with the configured headers put first (a header of the same name the request carries
  // already is dropped in favour of the configured one).
  net::Request with_headers(net::Request request) const;
};

// What signs a server's HTTP requests: the "Authorization" value of the next request, or why there is
// none (the text becomes the request's error). Called before every request; must be safe to call from
// several coroutines at once.
class RequestAuthorizer {
 public:
  virtual ~RequestAuthorizer() = default;
  virtual asio::awaitable<std::expected<std::string, std::string>> authorization() = 0;
};

// Opens a streamable-HTTP session to `url` over `client` (the configured headers go with every
// request; `authorizer`, when given, signs each one) and runs the initialize handshake. After it every
// request carries the agreed protocol version and the server's session id. Error: initialize ("MCP
// client failed to initialize: <error>"); no error text holds a header value.
asio::awaitable<std::expected<std::shared_ptr<McpSession>, McpClientError>> connect_streamable_http(
    std::string name, net::Url url, McpHttpClient client, std::shared_ptr<RequestAuthorizer> authorizer = nullptr);

// The server's URL, parsed: the initialize-failed error "invalid MCP server URL `<url>`: <error>", or
// the EgressBlocked text when its host is a literal address `policy` refuses.
std::expected<net::Url, McpClientError> parse_server_url(std::string_view url, const EgressPolicy& policy);

// Builds the client. `policy` is the session's policy already widened with the server's own URL;
// `headers` are the server's configured headers (none for a server that signs in with OAuth).
// Errors (initialize-failed): "invalid MCP header name `<name>`: invalid HTTP header name",
// "invalid MCP header value for `<name>`", "could not build MCP HTTP client: <error>".
std::expected<McpHttpClient, McpClientError> build_http_client(
    const EgressPolicy& policy, const std::optional<std::map<std::string, std::string>>& headers,
    egress::NameLookup lookup = egress::system_lookup());

}  // namespace corvane::tools::mcp::mcp_transport
