#include "tools/mcp/mcp_session.h"

#include <nlohmann/json.hpp>

namespace corvane::tools::mcp {

std::string jsonrpc_error_text(const nlohmann::json& error) {
  std::string code = "unknown";
  std::string message;
  if (error.is_object()) {
    if (auto c = error.find("code"); c != error.end() && c->is_number_integer()) code = std::to_string(c->get<std::int64_t>());
    if (auto m = error.find("message"); m != error.end() && m->is_string()) message = m->get<std::string>();
  }
  return "server error " + code + ": " + message;
}

asio::awaitable<std::expected<void, std::string>> McpSession::initialize() {
  nlohmann::json params = {{"protocolVersion", kProtocolVersion},
                           {"capabilities", nlohmann::json::object()},
                           {"clientInfo", {{"name", "brisklode"}, {"version", "1.0.0"}}}};
  auto sent = request("initialize", std::move(params));
  auto answer = co_await std::move(sent);
  if (!answer) co_return std::unexpected(std::move(answer).error());
  const nlohmann::json& result = *answer;
  auto version = result.is_object() ? result.find("protocolVersion") : result.end();
  if (!result.is_object() || version == result.end() || !version->is_string())
    co_return std::unexpected(std::string("the initialize result names no protocol version"));
  const std::string v = version->get<std::string>();
  bool accepted = false;
  for (auto known : kAcceptedProtocolVersions) accepted = accepted || v == known;
  if (!accepted) co_return std::unexpected("unsupported MCP protocol version `" + v + "`");
  agreed_version(v);
  auto initialized = notify("notifications/initialized", nullptr);
  co_await std::move(initialized);
  co_return std::expected<void, std::string>();
}

namespace {

nlohmann::json cursor_params(const std::optional<std::string>& cursor) {
  if (!cursor) return nullptr;
  return nlohmann::json{{"cursor", *cursor}};
}

// A listing page's items under `key` and its next cursor; `what` names the request in errors.
std::expected<std::pair<std::vector<nlohmann::json>, std::optional<std::string>>, std::string> page_of(
    nlohmann::json result, const char* key, std::string_view what) {
  if (!result.is_object()) return std::unexpected("malformed " + std::string(what) + " result");
  std::vector<nlohmann::json> items;
  if (auto it = result.find(key); it != result.end()) {
    if (!it->is_array()) return std::unexpected("malformed " + std::string(what) + " result");
    for (auto& item : *it) items.push_back(std::move(item));
  }
  std::optional<std::string> next;
  if (auto it = result.find("nextCursor"); it != result.end() && it->is_string()) next = it->get<std::string>();
  return std::pair{std::move(items), std::move(next)};
}

}  // namespace

asio::awaitable<std::expected<McpSession::ToolPage, std::string>> McpSession::list_tools(
    std::optional<std::string> cursor) {
  auto sent = request("tools/list", cursor_params(cursor));
  auto answer = co_await std::move(sent);
  if (!answer) co_return std::unexpected(std::move(answer).error());
  auto page = page_of(std::move(*answer), "tools", "tools/list");
  if (!page) co_return std::unexpected(std::move(page).error());
  co_return ToolPage{std::move(page->first), std::move(page->second)};
}

asio::awaitable<std::expected<nlohmann::json, std::string>> McpSession::call_tool(std::string tool,
                                                                                      nlohmann::json arguments) {
  nlohmann::json params = {{"name", std::move(tool)}};
  if (!arguments.is_null()) params["arguments"] = std::move(arguments);
  auto sent = request("tools/call", std::move(params));
  auto answer = co_await std::move(sent);
  if (answer && !answer->is_object()) co_return std::unexpected(std::string("malformed tools/call result"));
  co_return answer;
}

asio::awaitable<std::expected<McpConnection::ResourcePage, std::string>> McpSession::list_resources(
    std::optional<std::string> cursor) {
  auto sent = request("resources/list", cursor_params(cursor));
  auto answer = co_await std::move(sent);
  if (!answer) co_return std::unexpected(std::move(answer).error());
  auto page = page_of(std::move(*answer), "resources", "resources/list");
  if (!page) co_return std::unexpected(std::move(page).error());
  co_return ResourcePage{std::move(page->first), std::move(page->second)};
}

asio::awaitable<std::expected<nlohmann::json, std::string>> McpSession::read_resource(std::string uri) {
  auto sent = request("resources/read", nlohmann::json{{"uri", std::move(uri)}});
  auto answer = co_await std::move(sent);
  if (answer && !answer->is_object()) co_return std::unexpected(std::string("malformed resources/read result"));
  co_return answer;
}

}  // namespace corvane::tools::mcp
