#include "tools/mcp/mcp_servers.h"

#include <asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "base/async/sleep.h"
#include "base/log/log.h"
#include "settings/document/mcp_server.h"
#include "tools/mcp/mcp_oauth.h"
#include "tools/mcp/mcp_session.h"
#include "tools/mcp/mcp_token_store.h"
#include "tools/mcp/mcp_transport.h"

namespace corvane::tools::mcp {

namespace {

constexpr std::string_view kTarget = "corvane_tools::mcp";

// A connected server before it joins a snapshot.
struct Opened {
  std::shared_ptr<McpSession> session;
  std::vector<nlohmann::json> tools;  // as listed, every page in order
};

using OpenResult = std::expected<Opened, McpClientError>;

asio::awaitable<std::expected<std::shared_ptr<McpSession>, McpClientError>> open_session(
    const McpServerSpec& server_spec, const EgressPolicy& policy, std::shared_ptr<const McpTokenStore> token_store,
    std::shared_ptr<Clock> clock) {
  if (const auto* stdio = std::get_if<McpServerSpec::Stdio>(&server_spec.transport)) {
    auto connecting = mcp_transport::connect_stdio(server_spec.name, stdio->command, stdio->args, stdio->env);
    auto session = co_await std::move(connecting);
    co_return session;
  }
  const auto& http = std::get<McpServerSpec::Http>(server_spec.transport);
  const bool oauth = std::holds_alternative<McpServerSpec::Http::OAuth>(http.auth);
  if (oauth && !token_store)
    co_return std::unexpected(
        McpClientError::initialize_failed("MCP server `" + server_spec.name + "` uses OAuth but no token store is configured"));
  const EgressPolicy widened = egress::policy_allowing_url(policy, http.url);
  auto url = mcp_transport::parse_server_url(http.url, widened);
  if (!url) co_return std::unexpected(std::move(url).error());
  std::optional<std::map<std::string, std::string>> headers;
  if (const auto* configured = std::get_if<McpServerSpec::Http::Headers>(&http.auth)) headers = configured->headers;
  auto client = mcp_transport::build_http_client(widened, headers);
  if (!client) co_return std::unexpected(std::move(client).error());
  if (oauth) {
    auto connecting = mcp_oauth::connect_authorized(server_spec.name, std::move(*url), std::move(token_store),
                                                    std::move(*client), widened, std::move(clock));
    co_return co_await std::move(connecting);
  }
  auto connecting = mcp_transport::connect_streamable_http(server_spec.name, std::move(*url), std::move(*client));
  co_return co_await std::move(connecting);
}

asio::awaitable<OpenResult> open_server(McpServerSpec server_spec, EgressPolicy policy,
                                        std::shared_ptr<const McpTokenStore> token_store, std::shared_ptr<Clock> clock) {
  auto opening = open_session(server_spec, policy, std::move(token_store), std::move(clock));
  auto session = co_await std::move(opening);
  if (!session) co_return std::unexpected(std::move(session).error());
  Opened opened{std::move(*session), {}};
  std::optional<std::string> cursor;
  for (;;) {
    auto listing = opened.session->list_tools(cursor);
    auto page = co_await std::move(listing);
    // Returning drops the session: its server is ended.
    if (!page) co_return std::unexpected(McpClientError::request_failed(std::move(page).error()));
    for (auto& t : page->tools) opened.tools.push_back(std::move(t));
    if (!page->next_cursor) break;
    cursor = std::move(page->next_cursor);
  }
  co_return opened;
}

void add_to(McpHubSnapshot& snapshot, const std::string& server, Opened opened) {
  for (auto& tool : opened.tools) {
    std::string name;
    if (tool.is_object())
      if (auto n = tool.find("name"); n != tool.end() && n->is_string()) name = n->get<std::string>();
    auto exposed = tool_full_name(server, name);
    if (!exposed) continue;
    // Only what the model is shown is kept: the description and the input schema.
    auto definition = std::make_shared<nlohmann::json>(nlohmann::json::object());
    if (auto d = tool.find("description"); d != tool.end() && d->is_string()) (*definition)["description"] = std::move(*d);
    if (auto s = tool.find("inputSchema"); s != tool.end() && s->is_object()) (*definition)["inputSchema"] = std::move(*s);
    snapshot.tools.insert_or_assign(std::move(*exposed), McpToolEntry{server, std::move(name), std::move(definition)});
  }
  snapshot.connections.insert_or_assign(server, std::move(opened.session));
}

// The attempt's own outcome rides as the value, unless the deadline cancelled it.
asio::awaitable<std::expected<OpenResult, async::AsyncError>> lifted(asio::awaitable<OpenResult> op) {
  OpenResult result = co_await std::move(op);
  auto state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none)
    co_return std::unexpected(async::AsyncError{async::AsyncError::Kind::cancelled});
  co_return result;
}

}  // namespace

asio::awaitable<std::expected<void, McpClientError>> connect_server(McpServerSpec server_spec, EgressPolicy policy,
                                                                    std::shared_ptr<const McpTokenStore> token_store,
                                                                    std::shared_ptr<Clock> clock,
                                                                    McpHubSnapshot* snapshot) {
  std::string name = server_spec.name;
  auto opening = open_server(std::move(server_spec), std::move(policy), std::move(token_store), std::move(clock));
  OpenResult opened = co_await std::move(opening);
  if (!opened) co_return std::unexpected(std::move(opened).error());
  add_to(*snapshot, name, std::move(*opened));
  co_return std::expected<void, McpClientError>();
}

asio::awaitable<McpHubSnapshot> connect_servers(std::vector<McpServerSpec> specs,
                                                std::vector<McpServerFailure> prerecorded, EgressPolicy policy,
                                                std::shared_ptr<Clock> clock,
                                                std::shared_ptr<const McpTokenStore> token_store) {
  McpHubSnapshot snapshot;
  std::vector<std::string> names;
  for (const auto& server_spec : specs) names.push_back(server_spec.name);
  for (auto& server_spec : specs) {
    const std::string name = server_spec.name;
    if (!settings::mcp_settings::is_valid_server_name(name)) {
      log::warn(kTarget, "skipping MCP server with an unsafe name", {{"server", name}});
      snapshot.record_failure(name, "unsafe server name", false);
      continue;
    }
    if (snapshot.connections.contains(name)) {
      log::warn(kTarget, "skipping MCP server with a duplicate name", {{"server", name}});
      snapshot.record_failure(name, "duplicate server name", false);
      continue;
    }
    snapshot.undeferred_roles.insert_or_assign(name, server_spec.undeferred_roles);

    const auto at = clock->now_steady() + std::chrono::duration_cast<Clock::steady_time::duration>(kConnectTimeout);
    auto attempt = lifted(open_server(std::move(server_spec), policy, token_store, clock));
    auto raced = async::with_deadline<OpenResult>(clock, at, std::move(attempt));
    std::expected<OpenResult, async::AsyncError> outcome = co_await std::move(raced);
    std::optional<McpClientError> error;
    if (!outcome) {
      error = McpClientError::timed_out("connect to MCP server `" + name + "`",
                                        static_cast<std::uint64_t>(kConnectTimeout.count()));
    } else if (!*outcome) {
      error = std::move(*outcome).error();
    } else {
      add_to(snapshot, name, std::move(**outcome));
      continue;
    }
    const std::string text = error->message();
    log::warn(kTarget, "failed to connect MCP server", {{"server", name}, {"error", text}});
    snapshot.record_failure(name, text, error->kind == McpClientError::Kind::needs_authorization);
  }
  for (auto& f : prerecorded) snapshot.failures.push_back(std::move(f));
  for (auto& name : names)
    if (!snapshot.configures(name)) snapshot.servers.push_back(std::move(name));
  for (const auto& f : snapshot.failures)
    if (!snapshot.configures(f.server)) snapshot.servers.push_back(f.server);
  co_return snapshot;
}

asio::awaitable<void> McpHub::reload(std::vector<McpServerSpec> specs, std::vector<McpServerFailure> prerecorded,
                                     EgressPolicy policy, std::shared_ptr<const McpTokenStore> token_store) {
  auto connecting =
      connect_servers(std::move(specs), std::move(prerecorded), std::move(policy), clock_, std::move(token_store));
  McpHubSnapshot snapshot = co_await std::move(connecting);
  publish(std::move(snapshot));
}

}  // namespace corvane::tools::mcp
