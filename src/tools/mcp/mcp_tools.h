#pragma once
// The three tools through which agents reach MCP servers beside calling their tools: McpSearchTools
// (find tools by keywords, with the servers that did not connect), McpListResources and McpReadResource.
// Each holds its schema and the session's hub; the hub's parent is searched and listed below it.
#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tools/mcp/mcp_hub.h"
#include "tools/tool.h"

namespace corvane::tools::mcp {

class McpSearchTools final : public Tool {
 public:
  explicit McpSearchTools(std::shared_ptr<const McpHub> hub);
  std::string_view name() const override { return "McpSearchTools"; }
  std::string_view description() const override;
  const nlohmann::json& input_schema() const override { return schema_; }
  core::GateSubject gate_subject(const nlohmann::json& args) const override;
  // Reads only the hubs' current snapshots; never fails, never waits.
  asio::awaitable<core::ToolResult> call(nlohmann::json args, const core::ToolContext& ctx,
                                         async::CancellationToken cancel) const override;

 private:
  std::shared_ptr<const McpHub> hub_;
  nlohmann::json schema_;
};

class McpListResources final : public Tool {
 public:
  explicit McpListResources(std::shared_ptr<const McpHub> hub);
  std::string_view name() const override { return "McpListResources"; }
  std::string_view description() const override;
  const nlohmann::json& input_schema() const override { return schema_; }
  core::GateSubject gate_subject(const nlohmann::json& args) const override;
  // The listing raced against `cancel` (ToolError::Cancelled when it fires first).
  asio::awaitable<core::ToolResult> call(nlohmann::json args, const core::ToolContext& ctx,
                                         async::CancellationToken cancel) const override;

 private:
  std::shared_ptr<const McpHub> hub_;
  nlohmann::json schema_;
};

class McpReadResource final : public Tool {
 public:
  // The limit of one read.
  static constexpr std::chrono::seconds kReadTimeout{120};

  explicit McpReadResource(std::shared_ptr<const McpHub> hub);
  std::string_view name() const override { return "McpReadResource"; }
  std::string_view description() const override;
  const nlohmann::json& input_schema() const override { return schema_; }
  // "read MCP resource `<uri>` from server `<server>`", "<unspecified>" for a missing or non-string one.
  core::GateSubject gate_subject(const nlohmann::json& args) const override;
  // ToolError::InvalidArguments for a missing or non-string `server` (checked first) or `uri`; the read
  // raced against `cancel`; a failed output with the MCP client's error text.
  asio::awaitable<core::ToolResult> call(nlohmann::json args, const core::ToolContext& ctx,
                                         async::CancellationToken cancel) const override;

 private:
  std::shared_ptr<const McpHub> hub_;
  nlohmann::json schema_;
};

namespace mcp_tools {

// McpSearchTools' text: the matches with their compact sorted schemas (or the no-match sentence), then
// the block of servers that did not connect.
std::string render_search(const std::vector<McpCatalogueEntry>& matches, const std::vector<McpServerFailure>& failures,
                          std::string_view query);

// The entries whose "<server> <uri> <name> <description>" holds every term of the trimmed query, in order.
std::vector<McpResourceEntry> filter_resources(std::vector<McpResourceEntry> entries, std::string_view query);
// McpListResources' text for the entries `filter_resources` kept.
std::string render_resources(const std::vector<McpResourceEntry>& matches, std::string_view query);

}  // namespace mcp_tools

}  // namespace corvane::tools::mcp
