#include "tools/mcp/mcp_hub.h"

#include <asio/any_io_executor.hpp>
#include <asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>

#include "base/async/cancellation.h"
#include "base/async/oneshot.h"
#include "base/async/runtime.h"
#include "base/async/sleep.h"
#include "base/log/log.h"
#include "settings/document/mcp_server.h"
#include "tools/mcp/query_terms.h"
#include "tools/mcp/render.h"

namespace corvane::tools::mcp {

namespace {

constexpr std::string_view kTarget = "corvane_tools::mcp";

using Answer = std::expected<nlohmann::json, std::string>;
using Listing = std::expected<std::vector<nlohmann::json>, std::string>;

// The kit's deadline runs waits whose errors are its own: the protocol's answer rides as the value,
// unless the request ended because the deadline cancelled it (whatever it answered then).
template <class X>
asio::awaitable<std::expected<X, async::AsyncError>> lift(asio::awaitable<X> op) {
  X answer = co_await std::move(op);
  auto state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none)
    co_return std::unexpected(async::AsyncError{async::AsyncError::Kind::cancelled});
  co_return answer;
}

std::uint64_t whole_seconds(std::chrono::nanoseconds d) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

Clock::steady_time deadline_after(const std::shared_ptr<Clock>& clock, std::chrono::nanoseconds timeout) {
  return clock->now_steady() + std::chrono::duration_cast<Clock::steady_time::duration>(timeout);
}

// Runs one request under a deadline. nullopt: the deadline passed first (the request was dropped).
asio::awaitable<std::optional<Answer>> answer_by(std::shared_ptr<Clock> clock, Clock::steady_time at,
                                                 asio::awaitable<Answer> request) {
  auto lifted = lift<Answer>(std::move(request));
  auto raced = async::with_deadline<Answer>(std::move(clock), at, std::move(lifted));
  std::expected<Answer, async::AsyncError> outcome = co_await std::move(raced);
  if (outcome) co_return std::move(*outcome);
  if (outcome.error().kind == async::AsyncError::Kind::timed_out) co_return std::nullopt;
  co_return Answer(std::unexpected(outcome.error().message()));
}

// A server's complete resource list, page after page.
asio::awaitable<Listing> list_all(std::shared_ptr<McpConnection> connection) {
  std::vector<nlohmann::json> all;
  std::optional<std::string> cursor;
  for (;;) {
    auto request = connection->list_resources(cursor);
    auto page = co_await std::move(request);
    if (!page) co_return std::unexpected(std::move(page).error());
    for (auto& r : page->resources) all.push_back(std::move(r));
    if (!page->next_cursor) break;
    cursor = std::move(page->next_cursor);
  }
  co_return all;
}

struct ListingOutcome {
  bool timed_out = false;
  Listing listing;
};

asio::awaitable<void> run_listing(std::shared_ptr<McpConnection> connection, std::shared_ptr<Clock> clock,
                                  async::OneshotSender<ListingOutcome> done) {
  const auto at = deadline_after(clock, McpHub::kListTimeout);
  auto lifted = lift<Listing>(list_all(std::move(connection)));
  auto raced = async::with_deadline<Listing>(std::move(clock), at, std::move(lifted));
  std::expected<Listing, async::AsyncError> outcome = co_await std::move(raced);
  ListingOutcome result;
  if (outcome) {
    result.listing = std::move(*outcome);
  } else if (outcome.error().kind == async::AsyncError::Kind::timed_out) {
    result.timed_out = true;
  } else {
    result.listing = std::unexpected(outcome.error().message());
  }
  (void)done.send(std::move(result));
}

std::optional<std::string> optional_string(const nlohmann::json& record, const char* key) {
  auto it = record.find(key);
  if (it == record.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

McpResourceEntry entry_of(const std::string& server, const nlohmann::json& record) {
  McpResourceEntry e;
  e.server = server;
  if (!record.is_object()) return e;
  e.uri = optional_string(record, "uri").value_or("");
  e.name = optional_string(record, "name").value_or("");
  e.description = optional_string(record, "description");
  e.mime_type = optional_string(record, "mimeType");
  return e;
}

// The server part of an exposed name: after "mcp__", up to the next "__" (all of it without one).
std::optional<std::string_view> server_part(std::string_view name) {
  constexpr std::string_view kPrefix = "mcp__";
  if (!name.starts_with(kPrefix)) return std::nullopt;
  std::string_view rest = name.substr(kPrefix.size());
  return rest.substr(0, rest.find("__"));
}

bool names_role(const McpHubSnapshot& snap, const std::string& server, std::string_view role) {
  auto it = snap.undeferred_roles.find(server);
  return it != snap.undeferred_roles.end() && std::find(it->second.begin(), it->second.end(), role) != it->second.end();
}

// Stops the listings still running when the operation ends or is dropped.
struct CancelOnExit {
  async::CancellationToken token;
  ~CancelOnExit() { token.cancel(); }
};

}  // namespace

std::optional<std::string> tool_full_name(std::string_view server, std::string_view tool) {
  if (!settings::mcp_settings::is_valid_server_name(server) || !settings::mcp_settings::is_valid_server_name(tool)) {
    log::warn(kTarget, "skipping MCP tool with an unsafe name", {{"server", server}, {"tool", tool}});
    return std::nullopt;
  }
  return "mcp__" + std::string(server) + "__" + std::string(tool);
}

bool McpHub::offers_up_front(std::string_view role, std::string_view name) const {
  auto snap = snapshot();
  if (auto it = snap->tools.find(std::string(name)); it != snap->tools.end())
    return names_role(*snap, it->second.server, role);
  if (auto server = server_part(name); server && snap->configures(*server)) return false;
  return parent_ && parent_->offers_up_front(role, name);
}

bool McpHub::recognises(std::string_view name) const {
  auto snap = snapshot();
  if (snap->tools.contains(std::string(name))) return true;
  if (auto server = server_part(name); server && snap->configures(*server)) return false;
  return parent_ && parent_->recognises(name);
}

std::vector<McpCatalogueEntry> McpHub::up_front_definitions(std::string_view role) const {
  auto snap = snapshot();
  std::vector<McpCatalogueEntry> out;
  for (const auto& [name, entry] : snap->tools)
    if (names_role(*snap, entry.server, role)) out.push_back({name, entry.definition});
  if (parent_)
    for (auto& e : parent_->up_front_definitions(role)) out.push_back(std::move(e));
  return out;
}

std::vector<McpCatalogueEntry> McpHub::catalogue_entries() const {
  auto snap = snapshot();
  std::vector<McpCatalogueEntry> out;
  for (const auto& [name, entry] : snap->tools) out.push_back({name, entry.definition});
  if (parent_)
    for (auto& e : parent_->catalogue_entries()) out.push_back(std::move(e));
  return out;
}

bool McpHubSnapshot::configures(std::string_view server) const {
  return std::find(servers.begin(), servers.end(), server) != servers.end();
}

void McpHubSnapshot::record_failure(std::string server, std::string reason, bool needs_authorization) {
  failures.push_back(McpServerFailure{std::move(server), std::move(reason), needs_authorization});
}

std::shared_ptr<McpHub> McpHub::new_shared(std::shared_ptr<Clock> clock) {
  return std::make_shared<McpHub>(std::move(clock));
}

std::vector<McpCatalogueEntry> McpHub::search_tools(std::string_view query) const {
  const std::vector<std::string> terms = query_terms::split(query);
  auto snap = snapshot();
  std::vector<McpCatalogueEntry> out;
  for (const auto& [name, entry] : snap->tools) {
    std::string text = name + " ";
    if (entry.definition && entry.definition->is_object()) {
      auto d = entry.definition->find("description");
      if (d != entry.definition->end() && d->is_string()) text += d->get<std::string>();
    }
    if (query_terms::all_occur(terms, query_terms::lower(text))) out.push_back({name, entry.definition});
  }
  if (parent_)
    for (auto& e : parent_->search_tools(query)) {
      auto server = server_part(e.name);
      if (!server || !snap->configures(*server)) out.push_back(std::move(e));
    }
  return out;
}

std::vector<McpServerFailure> McpHub::collect_with_parents() const {
  auto snap = snapshot();
  std::vector<McpServerFailure> out = snap->failures;
  if (parent_)
    for (auto& f : parent_->collect_with_parents())
      if (!snap->configures(f.server)) out.push_back(std::move(f));
  return out;
}

McpHub::McpHub(std::shared_ptr<Clock> clock, std::shared_ptr<const McpHub> parent)
    : clock_(std::move(clock)), parent_(std::move(parent)), snapshot_(std::make_shared<const McpHubSnapshot>()) {}

void McpHub::publish(McpHubSnapshot snapshot) {
  snapshot_.store(std::make_shared<const McpHubSnapshot>(std::move(snapshot)));
}

McpClientError McpHub::unavailable_reason(const McpHubSnapshot& snapshot, std::string_view server,
                                          std::string_view name) {
  for (const auto& f : snapshot.failures) {
    if (f.server != server) continue;
    if (f.needs_authorization) return McpClientError::needs_authorization(std::string(server));
    return McpClientError::not_connected(std::string(server), f.reason);
  }
  if (snapshot.connections.contains(std::string(server))) return McpClientError::unknown_tool(std::string(name));
  return McpClientError::not_connected(std::string(server), "still connecting");
}

asio::awaitable<std::expected<McpToolResult, McpClientError>> McpHub::call_tool(std::string name,
                                                                                nlohmann::json arguments,
                                                                                std::chrono::nanoseconds timeout) const {
  std::shared_ptr<const McpHubSnapshot> snap = snapshot();
  if (auto found = snap->tools.find(name); found != snap->tools.end()) {
    auto connection = snap->connections.find(found->second.server);
    if (connection == snap->connections.end()) co_return std::unexpected(McpClientError::unknown_tool(name));
    if (!arguments.is_null() && !arguments.is_object())
      co_return std::unexpected(McpClientError::arguments_not_object(name));
    const auto at = deadline_after(clock_, timeout);
    auto request = connection->second->call_tool(found->second.tool, std::move(arguments));
    auto raced = answer_by(clock_, at, std::move(request));
    std::optional<Answer> answer = co_await std::move(raced);
    if (!answer) co_return std::unexpected(McpClientError::timed_out(name, whole_seconds(timeout)));
    if (!*answer) co_return std::unexpected(McpClientError::request_failed(std::move(*answer).error()));
    const nlohmann::json& result = **answer;
    const bool is_error = result.is_object() && result.value("isError", false) == true;
    co_return McpToolResult{render_tool_result(result), is_error};
  }
  if (auto server = server_part(name); server && snap->configures(*server))
    co_return std::unexpected(unavailable_reason(*snap, *server, name));
  if (parent_) {
    auto delegated = parent_->call_tool(std::move(name), std::move(arguments), timeout);
    auto result = co_await std::move(delegated);
    co_return result;
  }
  co_return std::unexpected(McpClientError::unknown_tool(name));
}

asio::awaitable<std::vector<McpResourceEntry>> McpHub::list_resources() const {
  std::shared_ptr<const McpHubSnapshot> snap = snapshot();
  asio::any_io_executor ex = co_await asio::this_coro::executor;
  CancelOnExit stop;
  std::vector<std::pair<std::string, async::OneshotReceiver<ListingOutcome>>> pending;
  for (const auto& [server, connection] : snap->connections) {
    auto [tx, rx] = async::oneshot<ListingOutcome>();
    auto task = [connection, clock = clock_, tx = std::move(tx)]() mutable {
      return run_listing(connection, clock, std::move(tx));
    };
    async::spawn(ex, "mcp_list_resources", std::move(task), stop.token);
    pending.emplace_back(server, std::move(rx));
  }

  std::vector<McpResourceEntry> entries;
  for (auto& [server, rx] : pending) {
    auto received = co_await rx.receive();
    if (!received) {
      // Only a cancellation of this operation gets here; nothing more is collected.
      if (received.error().kind == async::AsyncError::Kind::cancelled) co_return entries;
      log::debug(kTarget, "MCP server exposed no resources (or the listing failed); skipping",
                 {{"server", server}, {"error", received.error().message()}});
      continue;
    }
    if (received->timed_out) {
      log::warn(kTarget,
                "MCP server did not answer resources/list within the timeout; skipping so it cannot deny the "
                "other servers' resources",
                {{"server", server}, {"secs", static_cast<std::uint64_t>(kListTimeout.count())}});
      continue;
    }
    if (!received->listing) {
      log::debug(kTarget, "MCP server exposed no resources (or the listing failed); skipping",
                 {{"server", server}, {"error", received->listing.error()}});
      continue;
    }
    for (const auto& record : *received->listing) entries.push_back(entry_of(server, record));
  }

  if (parent_) {
    auto inherited = parent_->list_resources();
    std::vector<McpResourceEntry> from_parent = co_await std::move(inherited);
    for (auto& e : from_parent)
      if (!snap->configures(e.server)) entries.push_back(std::move(e));
  }
  co_return entries;
}

asio::awaitable<std::expected<std::string, McpClientError>> McpHub::read_resource(std::string server, std::string uri,
                                                                                  std::chrono::nanoseconds timeout) const {
  std::shared_ptr<const McpHubSnapshot> snap = snapshot();
  if (auto connection = snap->connections.find(server); connection != snap->connections.end()) {
    const auto at = deadline_after(clock_, timeout);
    auto request = connection->second->read_resource(uri);
    auto raced = answer_by(clock_, at, std::move(request));
    std::optional<Answer> answer = co_await std::move(raced);
    if (!answer) co_return std::unexpected(McpClientError::timed_out("resource " + uri, whole_seconds(timeout)));
    if (!*answer) co_return std::unexpected(McpClientError::request_failed(std::move(*answer).error()));
    co_return render_resource_contents(**answer);
  }
  if (snap->configures(server)) co_return std::unexpected(unavailable_reason(*snap, server, uri));
  if (parent_) {
    auto delegated = parent_->read_resource(std::move(server), std::move(uri), timeout);
    auto result = co_await std::move(delegated);
    co_return result;
  }
  co_return std::unexpected(McpClientError::unknown_server(server));
}

}  // namespace corvane::tools::mcp
