#pragma once
// WebSearch: asks the session's web search capability (carried by the tool context) for a query and
// renders the ranked hits for the model. The tool itself holds only its schema; a session assembled
// without the capability gets a plain refusal.
#include <nlohmann/json.hpp>

#include <span>
#include <string>
#include <string_view>

#include "core/web_search.h"
#include "tools/tool.h"

namespace corvane::tools {

class WebSearch final : public Tool {
 public:
  WebSearch();

  std::string_view name() const override { return "WebSearch"; }
  std::string_view description() const override;
  // `query` required.
  const nlohmann::json& input_schema() const override { return schema_; }
  // Described, no shell: "search the web for: <trimmed query>", or "search the web" without a usable query.
  core::GateSubject gate_subject(const nlohmann::json& args) const override;
  // InvalidArguments "`query` is required" for a missing, non-text or blank query (checked before the
  // capability); a failed output without a capability or when the search fails; Cancelled when
  // `cancel` fires first (the search is dropped).
  asio::awaitable<core::ToolResult> call(nlohmann::json args, const core::ToolContext& ctx,
                                         async::CancellationToken cancel) const override;

 private:
  nlohmann::json schema_;
};

namespace web_search {

// "No web results for "<query>"." without hits; otherwise the header line and one numbered block per
// hit (title, the URL indented by three spaces, then the trimmed snippet likewise when it is not blank).
std::string render(std::string_view query, std::span<const core::WebSearchHit> hits);

}  // namespace web_search

}  // namespace corvane::tools
