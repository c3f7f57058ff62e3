#include "tools/mcp/mcp_tools.h"

#include "base/async/select.h"
#include "base/json/writer.h"
#include "base/utf8.h"
#include "tools/catalogue.h"
#include "tools/mcp/query_terms.h"
#include "tools/schemas.h"

namespace corvane::tools::mcp {

namespace {

constexpr std::string_view kDash = " \u2014 ";

std::string query_of(const nlohmann::json& args) {
  if (args.is_object())
    if (auto q = args.find("query"); q != args.end() && q->is_string()) return q->get<std::string>();
  return {};
}

std::optional<std::string> string_arg(const nlohmann::json& args, const char* key) {
  if (!args.is_object()) return std::nullopt;
  auto it = args.find(key);
  if (it == args.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

core::ToolError cancelled(std::string_view tool) {
  return core::ToolError{core::ToolError::Cancelled{std::string(tool), std::nullopt}};
}

std::string compact_schema(const std::shared_ptr<const nlohmann::json>& definition) {
  if (!definition || !definition->is_object()) return "{}";
  auto it = definition->find("inputSchema");
  if (it == definition->end()) return "{}";
  std::string out;
  json::Writer(out).value(*it);
  return out;
}

std::optional<std::string> description_of(const std::shared_ptr<const nlohmann::json>& definition) {
  if (!definition || !definition->is_object()) return std::nullopt;
  auto it = definition->find("description");
  if (it == definition->end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Races a hub operation against the call's cancellation, which wins whenever it is there.
template <class X>
asio::awaitable<std::expected<X, async::AsyncError>> as_kit_wait(asio::awaitable<X> op) {
  X value = co_await std::move(op);
  co_return value;
}

template <class X>
asio::awaitable<std::optional<X>> unless_cancelled(asio::awaitable<X> op, async::CancellationToken cancel) {
  if (cancel.is_cancelled()) co_return std::nullopt;
  std::optional<std::expected<void, async::AsyncError>> stopped;
  std::optional<std::expected<X, async::AsyncError>> answered;
  std::vector<asio::awaitable<void>> ops;
  ops.push_back(async::store_result(cancel.cancelled(), &stopped));
  ops.push_back(async::store_result<X>(as_kit_wait<X>(std::move(op)), &answered));
  auto race = async::first_of(std::move(ops));
  co_await std::move(race);
  if (cancel.is_cancelled() || !answered || !*answered) co_return std::nullopt;
  co_return std::move(**answered);
}

}  // namespace

McpSearchTools::McpSearchTools(std::shared_ptr<const McpHub> hub)
    : hub_(std::move(hub)), schema_(schema::mcp_search_tools()) {}

std::string_view McpSearchTools::description() const { return catalogue::description("McpSearchTools"); }

core::GateSubject McpSearchTools::gate_subject(const nlohmann::json&) const { return {core::GateSubject::Nothing{}}; }

asio::awaitable<core::ToolResult> McpSearchTools::call(nlohmann::json args, const core::ToolContext&,
                                                       async::CancellationToken) const {
  const std::string query = query_of(args);
  co_return core::ToolOutput::inline_text(
      mcp_tools::render_search(hub_->search_tools(query), hub_->collect_with_parents(), query));
}

McpListResources::McpListResources(std::shared_ptr<const McpHub> hub)
    : hub_(std::move(hub)), schema_(schema::mcp_list_resources()) {}

std::string_view McpListResources::description() const { return catalogue::description("McpListResources"); }

core::GateSubject McpListResources::gate_subject(const nlohmann::json&) const {
  return {core::GateSubject::Described{"list resources from connected MCP servers", std::nullopt}};
}

asio::awaitable<core::ToolResult> McpListResources::call(nlohmann::json args, const core::ToolContext&,
                                                         async::CancellationToken cancel) const {
  const std::string query = query_of(args);
  using Listing = std::vector<McpResourceEntry>;
  auto op = hub_->list_resources();
  auto listing = unless_cancelled<Listing>(std::move(op), cancel);
  std::optional<Listing> entries = co_await std::move(listing);
  if (!entries) co_return std::unexpected(cancelled(name()));
  co_return core::ToolOutput::inline_text(
      mcp_tools::render_resources(mcp_tools::filter_resources(std::move(*entries), query), query));
}

McpReadResource::McpReadResource(std::shared_ptr<const McpHub> hub)
    : hub_(std::move(hub)), schema_(schema::mcp_read_resource()) {}

std::string_view McpReadResource::description() const { return catalogue::description("McpReadResource"); }

core::GateSubject McpReadResource::gate_subject(const nlohmann::json& args) const {
  const std::string uri = string_arg(args, "uri").value_or("<unspecified>");
  const std::string server = string_arg(args, "server").value_or("<unspecified>");
  return {core::GateSubject::Described{"read MCP resource `" + uri + "` from server `" + server + "`", std::nullopt}};
}

asio::awaitable<core::ToolResult> McpReadResource::call(nlohmann::json args, const core::ToolContext&,
                                                        async::CancellationToken cancel) const {
  auto server = string_arg(args, "server");
  if (!server)
    co_return std::unexpected(core::ToolError{
        core::ToolError::InvalidArguments{std::string(name()), "`server` is required and must be a string"}});
  auto uri = string_arg(args, "uri");
  if (!uri)
    co_return std::unexpected(core::ToolError{
        core::ToolError::InvalidArguments{std::string(name()), "`uri` is required and must be a string"}});
  using Read = std::expected<std::string, McpClientError>;
  auto op = hub_->read_resource(std::move(*server), std::move(*uri), kReadTimeout);
  auto reading = unless_cancelled<Read>(std::move(op), cancel);
  std::optional<Read> read = co_await std::move(reading);
  if (!read) co_return std::unexpected(cancelled(name()));
  if (!*read) co_return core::ToolOutput::failed(read->error().message());
  co_return core::ToolOutput::inline_text(std::move(**read));
}

namespace mcp_tools {

std::string render_search(const std::vector<McpCatalogueEntry>& matches, const std::vector<McpServerFailure>& failures,
                          std::string_view query) {
  std::string out;
  if (!matches.empty()) {
    out += std::to_string(matches.size()) + " MCP tool(s) available \u2014 call one directly by its exact name:\n";
    for (const auto& m : matches) {
      out += "\n" + m.name;
      out += kDash;
      out += description_of(m.definition).value_or("(no description)") + "\n";
      out += "  parameters: " + compact_schema(m.definition) + "\n";
    }
  } else if (!utf8::trim_white_space(query).empty()) {
    out += "No MCP tools matched `" + std::string(query) + "`.";
  } else {
    out += "No MCP tools are currently available.";
  }
  if (!failures.empty()) {
    out += "\n" + std::to_string(failures.size()) +
           " configured MCP server(s) did not connect \u2014 their tools are unavailable:\n";
    for (const auto& f : failures) {
      out += "  " + f.server;
      out += kDash;
      out += f.reason + "\n";
    }
  }
  return out;
}

std::vector<McpResourceEntry> filter_resources(std::vector<McpResourceEntry> entries, std::string_view query) {
  const std::vector<std::string> terms = query_terms::split(query);
  if (terms.empty()) return entries;
  std::vector<McpResourceEntry> kept;
  for (auto& e : entries) {
    const std::string text = e.server + " " + e.uri + " " + e.name + " " + e.description.value_or("");
    if (query_terms::all_occur(terms, query_terms::lower(text))) kept.push_back(std::move(e));
  }
  return kept;
}

std::string render_resources(const std::vector<McpResourceEntry>& matches, std::string_view query) {
  if (matches.empty()) {
    if (!utf8::trim_white_space(query).empty()) return "No MCP resources matched `" + std::string(query) + "`.";
    return "No MCP resources are currently available.";
  }
  std::string out = std::to_string(matches.size()) +
                    " MCP resource(s) available \u2014 read one with McpReadResource using its server and uri:\n";
  for (const auto& e : matches) {
    out += "\n" + e.uri;
    out += kDash;
    out += e.name + " [" + e.server + "]\n";
    out += "  " + e.description.value_or("(no description)") + "\n";
    if (e.mime_type) out += "  type: " + *e.mime_type + "\n";
  }
  return out;
}

}  // namespace mcp_tools

}  // namespace corvane::tools::mcp
