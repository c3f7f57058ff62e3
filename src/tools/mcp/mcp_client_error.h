#pragma once
// The one error of the MCP client as tools see it: every failure of a hub operation or of building a
// server's transport.
#include <cstdint>
#include <string>

namespace corvane::tools::mcp {

struct McpClientError {
  enum class Kind : std::uint8_t {
    spawn_failed,          // server, text = the error
    stdio_unavailable,
    initialize_failed,     // text = the message
    unknown_tool,          // name
    arguments_not_object,  // name
    timed_out,             // text = the request, seconds
    unknown_server,        // server
    not_connected,         // server, text = the reason
    needs_authorization,   // server
    request_failed,        // text = the protocol client's error
  };

  Kind kind = Kind::request_failed;
  std::string server;
  std::string name;
  std::string text;
  std::uint64_t seconds = 0;

  static McpClientError spawn_failed(std::string server, std::string error);
  static McpClientError stdio_unavailable();
  static McpClientError initialize_failed(std::string message);
  static McpClientError unknown_tool(std::string name);
  static McpClientError arguments_not_object(std::string name);
  static McpClientError timed_out(std::string request, std::uint64_t seconds);
  static McpClientError unknown_server(std::string server);
  static McpClientError not_connected(std::string server, std::string reason);
  static McpClientError needs_authorization(std::string server);
  static McpClientError request_failed(std::string error);

  std::string message() const;
  friend bool operator==(const McpClientError&, const McpClientError&) = default;
};

}  // namespace corvane::tools::mcp
