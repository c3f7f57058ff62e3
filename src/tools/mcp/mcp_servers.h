#pragma once
// Connecting a scope's MCP servers: the connection input of one server, connecting it (session, tool
// listing), and connecting a whole scope into one snapshot.
//
//   std::vector<McpServerSpec> specs = ...;                  // built from the settings, secrets read
//   McpHubSnapshot snap = co_await mcp::connect_servers(specs, prerecorded, policy, clock);
//
// Servers are connected strictly one after another, each attempt bounded by kConnectTimeout on `clock`.
#include <asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <map>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "base/clock.h"
#include "tools/egress.h"
#include "tools/mcp/mcp_hub.h"

namespace corvane::tools::mcp {

struct McpServerSpec {
  struct Stdio {
    std::string command;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;  // secret values included; set over the inherited environment
  };
  struct Http {
    struct NoAuth {};
    struct Headers {
      std::map<std::string, std::string> headers;  // secret values included
    };
    struct OAuth {
      std::vector<std::string> scopes;
    };
    std::string url;
    std::variant<NoAuth, Headers, OAuth> auth;
  };

  std::string name;
  std::vector<std::string> undeferred_roles;
  std::variant<Stdio, Http> transport;
};

// The limit of one server's whole connection attempt (start, handshake, tool listing).
inline constexpr std::chrono::seconds kConnectTimeout{30};

class McpTokenStore;

// Opens `spec`'s session, lists all its tools (page after page) and adds the session and the tools with
// usable names to `snapshot` (a tool with an unsafe name is skipped with a warning; a later tool of the
// same exposed name replaces an earlier one). An error leaves `snapshot` as it was; a session opened
// before it is closed. An http server connects under its own copy of `policy` that also admits its
// URL's host; one that signs in with OAuth needs `token_store` (else the initialize kind with "MCP
// server `<name>` uses OAuth but no token store is configured") and times its tokens on `clock`.
asio::awaitable<std::expected<void, McpClientError>> connect_server(McpServerSpec spec, EgressPolicy policy,
                                                                    std::shared_ptr<const McpTokenStore> token_store,
                                                                    std::shared_ptr<Clock> clock,
                                                                    McpHubSnapshot* snapshot);

// A new snapshot of `specs`: names checked ("unsafe server name"), a name connected earlier in the pass
// skipped ("duplicate server name"), undeferred roles recorded before each attempt, each attempt under
// kConnectTimeout ("MCP request `connect to MCP server `<name>`` did not respond within 30s"), each
// failure recorded with its text; then `prerecorded` appended and every name configured. `token_store`
// (may be null) serves the servers that sign in with OAuth.
asio::awaitable<McpHubSnapshot> connect_servers(std::vector<McpServerSpec> specs,
                                                std::vector<McpServerFailure> prerecorded, EgressPolicy policy,
                                                std::shared_ptr<Clock> clock,
                                                std::shared_ptr<const McpTokenStore> token_store = nullptr);

}  // namespace corvane::tools::mcp
