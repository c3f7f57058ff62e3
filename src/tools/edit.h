#pragma once
// Edit: replaces text in an existing workspace file, placed by the matcher (tools/edit_matcher.h), and
// answers with the count, the first changed line and a numbered excerpt there. The file is read and
// rewritten through the same directory pinned beneath the workspace root; the new content replaces the
// old through a temporary sibling, so a failed write leaves the old content whole.
#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/path.h"
#include "tools/tool.h"

namespace corvane::tools {

namespace edit {

inline constexpr std::uint64_t kMaxFileBytes = 10485760;

nlohmann::json input_schema();
// The write-paths subject with `file_path` as given; "edit with no file_path" when it is not a string.
core::GateSubject gate_subject(const nlohmann::json& args);

// The first line (from 1) where the two texts differ; one past the shorter's line count when one runs out.
// Lines drop their LF or CR LF; a final LF opens no further line.
std::uint64_t first_changed_line(std::string_view old_text, std::string_view new_text);
// Lines max(n - 3, 1) to n + 3 of `text`, numbered, each cut after 200 characters with " …", joined by LF.
std::string snippet_around(std::string_view text, std::uint64_t n);

// The whole call, blocking.
core::ToolResult execute(const nlohmann::json& args, const core::ToolContext& ctx,
                         const async::CancellationToken& cancel);

}  // namespace edit

class EditTool final : public Tool {
 public:
  EditTool();

  std::string_view name() const override { return "Edit"; }
  std::string_view description() const override;
  const nlohmann::json& input_schema() const override { return schema_; }
  core::GateSubject gate_subject(const nlohmann::json& args) const override { return edit::gate_subject(args); }
  asio::awaitable<core::ToolResult> call(nlohmann::json args, const core::ToolContext& ctx,
                                         async::CancellationToken cancel) const override;

 private:
  nlohmann::json schema_;
};

}  // namespace corvane::tools
