#include "tools/web_search.h"

#include <optional>
#include <vector>

#include "base/async/select.h"
#include "base/utf8.h"
#include "tools/catalogue.h"
#include "tools/schemas.h"
#include "tools/tool_args.h"

namespace corvane::tools {

namespace {

constexpr std::string_view kTool = "WebSearch";

using Found = std::expected<std::vector<core::WebSearchHit>, core::WebSearchError>;

asio::awaitable<std::expected<Found, async::AsyncError>> as_kit_wait(asio::awaitable<Found> op) {
  Found found = co_await std::move(op);
  co_return found;
}

asio::awaitable<core::ToolResult> run(std::shared_ptr<const core::WebSearchCapability> capability, std::string query,
                                      async::CancellationToken cancel) {
  if (cancel.is_cancelled()) co_return std::unexpected(core::ToolError{core::ToolError::Cancelled{std::string(kTool), {}}});
  std::optional<std::expected<void, async::AsyncError>> stopped;
  std::optional<std::expected<Found, async::AsyncError>> answered;
  auto search = capability->search(query);
  std::vector<asio::awaitable<void>> ops;
  ops.push_back(async::store_result(cancel.cancelled(), &stopped));
  ops.push_back(async::store_result<Found>(as_kit_wait(std::move(search)), &answered));
  auto race = async::first_of(std::move(ops));
  co_await std::move(race);

  // The cancellation wins whenever it is there, even beside an answer.
  if (cancel.is_cancelled() || !answered || !*answered)
    co_return std::unexpected(core::ToolError{core::ToolError::Cancelled{std::string(kTool), {}}});
  Found& found = **answered;
  if (!found) co_return core::ToolOutput::failed("web search failed: " + found.error().detail);
  co_return core::ToolOutput::inline_text(web_search::render(query, *found));
}

}  // namespace

WebSearch::WebSearch() : schema_(schema::web_search()) {}

std::string_view WebSearch::description() const { return catalogue::description(kTool); }

core::GateSubject WebSearch::gate_subject(const nlohmann::json& args) const {
  core::GateSubject::Described described;
  auto query = tool_args::optional_trimmed(args, "query");
  described.summary = query ? "search the web for: " + *query : std::string("search the web");
  return core::GateSubject{std::move(described)};
}

asio::awaitable<core::ToolResult> WebSearch::call(nlohmann::json args, const core::ToolContext& ctx,
                                                  async::CancellationToken cancel) const {
  // Not a coroutine: what the body needs is taken from the arguments and the context before it starts.
  auto query = tool_args::optional_trimmed(args, "query");
  if (!query) {
    auto refused = []() -> asio::awaitable<core::ToolResult> {
      co_return std::unexpected(
          core::ToolError{core::ToolError::InvalidArguments{std::string(kTool), "`query` is required"}});
    };
    return refused();
  }
  if (!ctx.web_search) {
    auto unavailable = []() -> asio::awaitable<core::ToolResult> {
      co_return core::ToolOutput::failed("web search is not available in this session");
    };
    return unavailable();
  }
  return run(ctx.web_search, std::move(*query), std::move(cancel));
}

namespace web_search {

std::string render(std::string_view query, std::span<const core::WebSearchHit> hits) {
  if (hits.empty()) return "No web results for \"" + std::string(query) + "\".";
  std::string out = "Web search results for \"" + std::string(query) + "\":\n";
  std::size_t n = 0;
  for (const auto& hit : hits) {
    out += "\n" + std::to_string(++n) + ". " + hit.title + "\n   " + hit.url + "\n";
    const std::string_view snippet = utf8::trim_white_space(hit.snippet);
    if (!snippet.empty()) {
      out += "   ";
      out += snippet;
      out += "\n";
    }
  }
  return out;
}

}  // namespace web_search

}  // namespace corvane::tools
