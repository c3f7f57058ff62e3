#pragma once
// The MCP hub of one scope (the application's global hub, or a project's hub whose parent is the
// global one): the servers of that scope as one immutable snapshot, replaced as a whole, and the
// operations tools run on it — calling a server's tool, listing every server's resources, reading one.
//
// Each operation loads the current snapshot once and works on it to its end; servers that connect,
// fail or are reconfigured meanwhile are seen by later operations only. A project hub answers for the
// names it configures (connected or not) and hands everything else to its parent.
//
//   auto hub = std::make_shared<McpHub>(clock, global_hub);
//   hub->publish(std::move(snapshot));                       // by the MCP sessions, on every change
//   auto r = co_await hub->call_tool("mcp__docs__search", args, 120s);
//
// The hub must outlive the operations running on it (callers hold it by shared_ptr).
#include <asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include <atomic>
#include <chrono>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "tools/egress.h"
#include "tools/mcp/mcp_client_error.h"

namespace corvane::tools::mcp {

// The requests the hub makes of one live server session. Implemented by the MCP sessions; each
// request honours the awaiting coroutine's cancellation (a time-out drops it). Errors are the protocol
// client's own description of the failure.
class McpConnection {
 public:
  virtual ~McpConnection() = default;

  struct ResourcePage {
    std::vector<nlohmann::json> resources;  // the page's resource records, in the server's order
    std::optional<std::string> next_cursor;
  };

  // tools/call: the result object (its "content" array and "isError"). `arguments` null: none sent.
  virtual asio::awaitable<std::expected<nlohmann::json, std::string>> call_tool(std::string tool,
                                                                               nlohmann::json arguments) = 0;
  // resources/list, one page (`cursor` nullopt: the first).
  virtual asio::awaitable<std::expected<ResourcePage, std::string>> list_resources(std::optional<std::string> cursor) = 0;
  // resources/read: the answer object (its "contents" array).
  virtual asio::awaitable<std::expected<nlohmann::json, std::string>> read_resource(std::string uri) = 0;
};

// One exposed tool: "mcp__<server>__<tool>" names it in the snapshot's index.
struct McpToolEntry {
  std::string server;
  std::string tool;  // the tool's name on its server
  // What the model is shown of the tool as its server listed it: "description" and "inputSchema", each
  // only when the server gave one (nothing else of the listing is kept); may be null.
  std::shared_ptr<const nlohmann::json> definition;
};

// A tool as the registry presents it to a model: its exposed name and its server's definition.
struct McpCatalogueEntry {
  std::string name;
  std::shared_ptr<const nlohmann::json> definition;
};

// The exposed name of a server's tool, "mcp__<server>__<tool>"; nullopt (with the warning "skipping MCP
// tool with an unsafe name") when either name is not 1 to 128 bytes of letters, digits, "-", "." and
// "_" without "__".
std::optional<std::string> tool_full_name(std::string_view server, std::string_view tool);

struct McpServerFailure {
  std::string server;
  std::string reason;  // the recorded error text
  bool needs_authorization = false;
};

struct McpHubSnapshot {
  std::map<std::string, McpToolEntry> tools;                            // by exposed name
  std::map<std::string, std::shared_ptr<McpConnection>> connections;  // by server name
  std::vector<McpServerFailure> failures;
  // Every server this hub has taken on, connected or not (one still connecting included).
  std::vector<std::string> servers;
  // By server: the roles whose agents are offered the server's tools up front.
  std::map<std::string, std::vector<std::string>> undeferred_roles;

  bool configures(std::string_view server) const;
  void record_failure(std::string server, std::string reason, bool needs_authorization);
};

struct McpServerSpec;
class McpTokenStore;

// One listed resource.
struct McpResourceEntry {
  std::string server;
  std::string uri;
  std::string name;
  std::optional<std::string> description;
  std::optional<std::string> mime_type;

  friend bool operator==(const McpResourceEntry&, const McpResourceEntry&) = default;
};

struct McpToolResult {
  std::string text;
  bool is_error = false;
};

class McpHub {
 public:
  // The time-out of one server's whole resource listing.
  static constexpr std::chrono::seconds kListTimeout{120};

  // Starts with an empty snapshot. `clock` times the operations' time-outs.
  explicit McpHub(std::shared_ptr<Clock> clock, std::shared_ptr<const McpHub> parent = nullptr);
  // A new hub with no servers and no parent.
  static std::shared_ptr<McpHub> new_shared(std::shared_ptr<Clock> clock = Clock::system());

  // Connects `specs` one after another (mcp::connect_servers) and publishes the outcome as one snapshot,
  // `prerecorded` failures appended; `token_store` (may be null) is the scope's store of OAuth tokens.
  // Never fails: every problem is a failure entry. Reloads are not
  // coordinated: of two that overlap, the one that finishes last stays. The previous snapshot serves
  // until then and closes its sessions when its last holder lets it go.
  asio::awaitable<void> reload(std::vector<McpServerSpec> specs, std::vector<McpServerFailure> prerecorded,
                               EgressPolicy policy, std::shared_ptr<const McpTokenStore> token_store = nullptr);

  std::shared_ptr<const McpHubSnapshot> snapshot() const { return snapshot_.load(); }
  void publish(McpHubSnapshot snapshot);
  const std::shared_ptr<const McpHub>& parent() const { return parent_; }

  // Calls an exposed tool under `timeout` (measured from the request's start) and renders its result.
  // Arguments: null sends none, an object is sent, anything else fails before any request.
  asio::awaitable<std::expected<McpToolResult, McpClientError>> call_tool(std::string name, nlohmann::json arguments,
                                                                          std::chrono::nanoseconds timeout) const;

  // Every connected server's resources (each listing under kListTimeout, all at once), in server-name
  // order, then the parent's, less those of servers this hub configures. A silent or failing server is
  // skipped with a log record; the listing itself never fails.
  asio::awaitable<std::vector<McpResourceEntry>> list_resources() const;

  // Reads one resource of `server` under `timeout` and renders its contents.
  asio::awaitable<std::expected<std::string, McpClientError>> read_resource(std::string server, std::string uri,
                                                                            std::chrono::nanoseconds timeout) const;

  // True when the tool `name` is offered up front to agents of `role`: this hub lists it and its
  // server's undeferred roles name the role. A name this hub does not list is asked of the parent,
  // unless its server part is one of this hub's servers.
  bool offers_up_front(std::string_view role, std::string_view name) const;
  // True when this hub lists `name`; else false when its server part is one of this hub's servers;
  // else the parent's answer.
  bool recognises(std::string_view name) const;
  // The entries offered up front to `role`: this hub's, then its parents'.
  std::vector<McpCatalogueEntry> up_front_definitions(std::string_view role) const;
  // Every tool entry: this hub's, then its parents'.
  std::vector<McpCatalogueEntry> catalogue_entries() const;

  // The tools whose lower-cased "<exposed name> <description>" holds every term of `query` (terms split
  // at Unicode white space and lower-cased fully; none: every tool), in exposed-name order, then the
  // parent's matches whose server this hub does not configure.
  std::vector<McpCatalogueEntry> search_tools(std::string_view query) const;
  // This hub's failures in recorded order, then the parent's whose server this hub does not configure.
  std::vector<McpServerFailure> collect_with_parents() const;

  // Why `server` of `snapshot` cannot serve `name`: it waits for sign-in, its connection failed (the
  // recorded reason), it is connected after all (the name is an unknown tool), or it is still
  // connecting.
  static McpClientError unavailable_reason(const McpHubSnapshot& snapshot, std::string_view server,
                                           std::string_view name);

 private:
  std::shared_ptr<Clock> clock_;
  std::shared_ptr<const McpHub> parent_;
  std::atomic<std::shared_ptr<const McpHubSnapshot>> snapshot_;
};

}  // namespace corvane::tools::mcp
