#pragma once
// ToolSet: the read-only face of one session's tools, as the turn loop uses it. It answers which
// definitions the model is sent, whether a called name is exposed, what a call touches, and runs calls
// (`mcp__<server>__<tool>` names included). Shared by the session and immutable once shared, so any
// number of tasks may use it at once; no operation fails except a call, with its ToolError.
//
//   std::vector<std::string> names = {"Read", "Write"};
//   model_request.tools = tool_set->definitions(names);
//   if (!tool_set->exposes(call.name)) ...                      // refused as not available
//   auto subject = tool_set->gate_subject(call.name, call.args);
//   core::ToolResult r = co_await tool_set->call(call.name, std::move(call.args), ctx, cancel);
#include <asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/async/cancellation.h"
#include "core/gate_subject.h"
#include "core/tool_context.h"
#include "core/tool_definition.h"
#include "core/tool_error.h"
#include "core/tool_output.h"

namespace corvane::core {

using ToolResult = std::expected<ToolOutput, ToolError>;

class ToolSet {
 public:
  virtual ~ToolSet() = default;

  // The definitions of `names`, in the given order: a name that is not exposed or has no tool is skipped,
  // a name given twice yields two. MCP tools offered up front to the session's role follow.
  virtual std::vector<ToolDefinition> definitions(std::span<const std::string> names) const = 0;
  // Whether the session may see and call `name`.
  virtual bool exposes(std::string_view name) const = 0;
  // The MCP tool behind an exposed `mcp__` name; nullopt for any other name.
  virtual std::optional<McpToolDescription> mcp_tool(std::string_view name) const = 0;
  // What a call of `name` with `args` touches. An unknown name yields a described action, so the gate
  // always has a subject to judge.
  virtual GateSubject gate_subject(std::string_view name, const nlohmann::json& args) const = 0;
  // Runs one call: nothing runs until the result is awaited. `ctx` and this tool set must outlive the
  // await. A tool is expected to watch `cancel` and end with ToolError::Cancelled soon after it fires.
  virtual asio::awaitable<ToolResult> call(std::string_view name, nlohmann::json args, const ToolContext& ctx,
                                           async::CancellationToken cancel) const = 0;
  // The time-out a call sets itself (a shell command's `timeout`, an MCP request's limit), when it has
  // one: a caller that has cancelled a call may wait for it that long before giving up on it.
  virtual std::optional<std::chrono::milliseconds> own_timeout(std::string_view name,
                                                              const nlohmann::json& args) const = 0;
};

}  // namespace corvane::core
