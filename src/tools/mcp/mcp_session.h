#pragma once
// A live session with one MCP server after its initialize handshake: the requests the hub makes
// (McpConnection) and the tool listing the reload makes when the server connects.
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

class McpSession : public McpConnection {
 public:
  struct ToolPage {
    std::vector<nlohmann::json> tools;  // the page's tool records, in the server's order
    std::optional<std::string> next_cursor;
  };

  // tools/list, one page (`cursor` nullopt: the first).
  virtual asio::awaitable<std::expected<ToolPage, std::string>> list_tools(std::optional<std::string> cursor) = 0;
};

}  // namespace corvane::tools::mcp
