#pragma once
// A live session with one MCP server: the protocol spoken over a transport's request/answer exchange.
// A transport supplies `request` and `notify`; this class builds the initialize handshake, the listings
// and the calls the hub makes (McpConnection) on top of them.
#include <asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/mcp/mcp_hub.h"

namespace corvane::tools::mcp {

// The protocol revision offered in initialize, and every revision accepted in the server's reply.
inline constexpr std::string_view kProtocolVersion = "2025-06-18";
inline constexpr std::string_view kAcceptedProtocolVersions[] = {"2025-06-18", "2025-03-26", "2024-11-05"};

// "server error <code>: <message>" for a JSON-RPC error object.
std::string jsonrpc_error_text(const nlohmann::json& error);

class McpSession : public McpConnection {
 public:
  struct ToolPage {
    std::vector<nlohmann::json> tools;  // the page's tool records, in the server's order
    std::optional<std::string> next_cursor;
  };

  // One request and its answer: the result, or the transport's description of the failure (a server's
  // error reads "server error <code>: <message>"). `params` null: none sent.
  virtual asio::awaitable<std::expected<nlohmann::json, std::string>> request(std::string method,
                                                                              nlohmann::json params) = 0;
  // Sends a notification; a failure to deliver it is not reported.
  virtual asio::awaitable<void> notify(std::string method, nlohmann::json params) = 0;

  // The initialize handshake: offers kProtocolVersion, accepts any of kAcceptedProtocolVersions (else
  // "unsupported MCP protocol version `<v>`"), tells the transport the agreed version, then sends
  // notifications/initialized.
  asio::awaitable<std::expected<void, std::string>> initialize();

  // tools/list, one page (`cursor` nullopt: the first).
  asio::awaitable<std::expected<ToolPage, std::string>> list_tools(std::optional<std::string> cursor);
  asio::awaitable<std::expected<nlohmann::json, std::string>> call_tool(std::string tool,
                                                                       nlohmann::json arguments) override;
  asio::awaitable<std::expected<ResourcePage, std::string>> list_resources(std::optional<std::string> cursor) override;
  asio::awaitable<std::expected<nlohmann::json, std::string>> read_resource(std::string uri) override;

 protected:
  // Called once the server's reply to initialize named an accepted version, before
  // notifications/initialized is sent.
  virtual void agreed_version(std::string version) { (void)version; }
};

}  // namespace corvane::tools::mcp
