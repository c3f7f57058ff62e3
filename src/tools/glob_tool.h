#pragma once
// Glob: paths under one directory whose relative path matches a glob, at most the 100 most recently
// modified, newest first. The walk honours ignore files and never visits hidden entries.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "base/async/cancellation.h"
#include "core/path_rules.h"
#include "tools/tool.h"

namespace corvane::tools {

namespace glob {

inline constexpr std::size_t kMaxMatches = 100;

// The work handed to the blocking pool.
struct GlobJob {
  std::string pattern;
  std::filesystem::path root;   // resolved, a directory
  std::string path_text;        // as given after trimming, or "."; for messages
  std::filesystem::path working_directory;
  async::CancellationToken cancel;
  std::optional<core::PathRuleCheck> check;
  bool include_all = false;
  // Ignore rules from outside the tree; absent, the walk asks git once.
  std::optional<std::optional<std::filesystem::path>> global_excludes;
};

nlohmann::json input_schema();
// "\n\nThis walk was filtered, so it does not establish that nothing is there: ..."
std::string filtered_walk_note(bool include_all);
// The walk and the answer; blocking.
core::ToolResult walk(const GlobJob& job);

}  // namespace glob

class GlobTool final : public Tool {
 public:
  GlobTool();
  std::string_view name() const override { return "Glob"; }
  std::string_view description() const override;
  const nlohmann::json& input_schema() const override { return schema_; }
  core::GateSubject gate_subject(const nlohmann::json& args) const override;
  asio::awaitable<core::ToolResult> call(nlohmann::json args, const core::ToolContext& ctx,
                                         async::CancellationToken cancel) const override;

 private:
  nlohmann::json schema_;
};

}  // namespace corvane::tools
