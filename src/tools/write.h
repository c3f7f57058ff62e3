#pragma once
// Write: creates a file inside the workspace, or replaces its whole content, byte for byte. The new
// content reaches the file through a temporary sibling renamed over it, in a directory pinned beneath
// the workspace root: a failure midway leaves the old content whole, and nothing is followed out of
// the workspace by a link swapped into the path after resolution.
#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/path.h"
#include "tools/tool.h"

namespace corvane::tools {

namespace write {

inline constexpr std::size_t kMaxContentBytes = 10485760;

nlohmann::json input_schema();
// The write-paths subject with `file_path` as given; "write with no file_path" when it is not a string.
core::GateSubject gate_subject(const nlohmann::json& args);

// The whole call, blocking.
core::ToolResult execute(const nlohmann::json& args, const core::ToolContext& ctx,
                         const async::CancellationToken& cancel);
// The call from the resolved path on (`path_text` is the agent's text, shown in messages).
core::ToolResult write_resolved(const core::path::Resolved& resolved, std::string_view path_text,
                                std::string_view content, const core::ToolContext& ctx,
                                const async::CancellationToken& cancel);

}  // namespace write

class WriteTool final : public Tool {
 public:
  WriteTool();

  std::string_view name() const override { return "Write"; }
  std::string_view description() const override;
  const nlohmann::json& input_schema() const override { return schema_; }
  core::GateSubject gate_subject(const nlohmann::json& args) const override { return write::gate_subject(args); }
  asio::awaitable<core::ToolResult> call(nlohmann::json args, const core::ToolContext& ctx,
                                         async::CancellationToken cancel) const override;

 private:
  nlohmann::json schema_;
};

}  // namespace corvane::tools
