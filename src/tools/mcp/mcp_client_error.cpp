#include "tools/mcp/mcp_client_error.h"

namespace corvane::tools::mcp {

McpClientError McpClientError::spawn_failed(std::string server, std::string error) {
  return {Kind::spawn_failed, std::move(server), {}, std::move(error), 0};
}
McpClientError McpClientError::stdio_unavailable() { return {Kind::stdio_unavailable, {}, {}, {}, 0}; }
McpClientError McpClientError::initialize_failed(std::string message) {
  return {Kind::initialize_failed, {}, {}, std::move(message), 0};
}
McpClientError McpClientError::unknown_tool(std::string name) { return {Kind::unknown_tool, {}, std::move(name), {}, 0}; }
McpClientError McpClientError::arguments_not_object(std::string name) {
  return {Kind::arguments_not_object, {}, std::move(name), {}, 0};
}
McpClientError McpClientError::timed_out(std::string request, std::uint64_t seconds) {
  return {Kind::timed_out, {}, {}, std::move(request), seconds};
}
McpClientError McpClientError::unknown_server(std::string server) {
  return {Kind::unknown_server, std::move(server), {}, {}, 0};
}
McpClientError McpClientError::not_connected(std::string server, std::string reason) {
  return {Kind::not_connected, std::move(server), {}, std::move(reason), 0};
}
McpClientError McpClientError::needs_authorization(std::string server) {
  return {Kind::needs_authorization, std::move(server), {}, {}, 0};
}
McpClientError McpClientError::request_failed(std::string error) {
  return {Kind::request_failed, {}, {}, std::move(error), 0};
}

std::string McpClientError::message() const {
  switch (kind) {
    case Kind::spawn_failed: return "failed to spawn MCP server `" + server + "`: " + text;
    case Kind::stdio_unavailable: return "MCP server stdio pipes were unavailable after spawn";
    case Kind::initialize_failed: return "MCP client failed to initialize: " + text;
    case Kind::unknown_tool: return "unknown MCP tool `" + name + "`";
    case Kind::arguments_not_object: return "arguments for MCP tool `" + name + "` were not a JSON object";
    case Kind::timed_out: return "MCP request `" + text + "` did not respond within " + std::to_string(seconds) + "s";
    case Kind::unknown_server: return "unknown MCP server `" + server + "`";
    case Kind::not_connected: return "MCP server `" + server + "` is not connected: " + text;
    case Kind::needs_authorization: return "MCP server `" + server + "` requires authorization";
    case Kind::request_failed: return "MCP request failed: " + text;
  }
  return {};
}

}  // namespace corvane::tools::mcp
