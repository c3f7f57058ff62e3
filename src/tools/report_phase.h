#pragma once
// ReportPhase: how a Leader reports the end of the workflow phase it was handed. The tool only reads the
// arguments and hands them to the Leader run's PhaseReporter, whose answer the model reads unchanged.
//
//   auto tool = std::make_shared<ReportPhase>(reporter);   // the Leader's tool set holds it
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "tools/tool.h"

namespace corvane::tools {

// The Leader run's side of a phase report: checks it (sign-off of a produced design, the disposition,
// a detail for failed and skipped) and queues it for the workflow's driver. Synchronous; safe to call
// from any task.
class PhaseReporter {
 public:
  virtual ~PhaseReporter() = default;
  // The text the model reads: a success text, or the refusal text.
  virtual std::expected<std::string, std::string> report_phase(std::string phase, std::string disposition,
                                                               std::optional<std::string> detail) = 0;
};

class ReportPhase final : public Tool {
 public:
  explicit ReportPhase(std::shared_ptr<PhaseReporter> reporter);

  std::string_view name() const override { return "ReportPhase"; }
  std::string_view description() const override;
  const nlohmann::json& input_schema() const override { return schema_; }
  // An opaque side effect, whatever the arguments.
  core::GateSubject gate_subject(const nlohmann::json& args) const override;
  // `phase` and `disposition` must be strings (untrimmed; "" accepted), else InvalidArguments; `detail` is
  // passed on only when it is a string. A refusal becomes a failed output carrying its text.
  asio::awaitable<core::ToolResult> call(nlohmann::json args, const core::ToolContext& ctx,
                                         async::CancellationToken cancel) const override;

 private:
  std::shared_ptr<PhaseReporter> reporter_;
  nlohmann::json schema_;
};

namespace report_phase {
// {"additionalProperties":false,"properties":{detail,disposition,phase},"required":["phase","disposition"],
// "type":"object"}, `disposition` enumerating completed, failed, skipped.
nlohmann::json input_schema();
}  // namespace report_phase

}  // namespace corvane::tools
