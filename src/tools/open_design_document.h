#pragma once
// OpenDesignDocument: starts a new, empty design document on the session's log. The tool writes nothing
// itself: its output asks the turn loop to append the opening event.
#include <nlohmann/json.hpp>

#include "tools/tool.h"

namespace corvane::tools {

class OpenDesignDocument final : public Tool {
 public:
  OpenDesignDocument();

  std::string_view name() const override { return "OpenDesignDocument"; }
  std::string_view description() const override;
  // {"additionalProperties":false,"properties":{},"type":"object"}
  const nlohmann::json& input_schema() const override { return schema_; }
  core::GateSubject gate_subject(const nlohmann::json& args) const override;
  // Whatever the arguments: the fixed answer with opens_design_document set. Never fails.
  asio::awaitable<core::ToolResult> call(nlohmann::json args, const core::ToolContext& ctx,
                                         async::CancellationToken cancel) const override;

 private:
  nlohmann::json schema_;
};

}  // namespace corvane::tools
