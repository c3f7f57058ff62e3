#pragma once
// RecordMemorySummary: how an agent hands over the one retained digest of its work. The tool checks the
// text and returns it trimmed in its output's memory_summary; the turn loop keeps the last accepted one.
#include <cstddef>

#include <nlohmann/json.hpp>

#include "tools/tool.h"

namespace corvane::tools {

class RecordMemorySummary final : public Tool {
 public:
  // Characters (Unicode scalar values) of the trimmed digest.
  static constexpr std::size_t kMaxChars = 4000;

  RecordMemorySummary();

  std::string_view name() const override { return "RecordMemorySummary"; }
  std::string_view description() const override;
  // `summary`: a required string of at least one character.
  const nlohmann::json& input_schema() const override { return schema_; }
  core::GateSubject gate_subject(const nlohmann::json& args) const override;
  // InvalidArguments naming the tool for a missing, non-string or blank `summary` ("missing or empty
  // required string `summary`") and for one over kMaxChars characters once trimmed (the message names
  // the count); otherwise "Memory summary recorded (<n> chars). ..." with the trimmed digest attached.
  asio::awaitable<core::ToolResult> call(nlohmann::json args, const core::ToolContext& ctx,
                                         async::CancellationToken cancel) const override;

 private:
  nlohmann::json schema_;
};

}  // namespace corvane::tools
