#pragma once
// Grep: a regular-expression search of file contents, in one file or over an ignore-aware walk.
#include <nlohmann/json.hpp>

#include "tools/tool.h"

namespace corvane::tools {

class GrepTool final : public Tool {
 public:
  GrepTool();
  std::string_view name() const override { return "Grep"; }
  std::string_view description() const override;
  const nlohmann::json& input_schema() const override { return schema_; }
  core::GateSubject gate_subject(const nlohmann::json& args) const override;
  asio::awaitable<core::ToolResult> call(nlohmann::json args, const core::ToolContext& ctx,
                                         async::CancellationToken cancel) const override;

 private:
  nlohmann::json schema_;
};

}  // namespace corvane::tools
