#include "tools/report_phase.h"

#include "tools/catalogue.h"
#include "tools/tool_args.h"

namespace corvane::tools {

namespace report_phase {

nlohmann::json input_schema() {
  using nlohmann::json;
  return json{
      {"type", "object"},
      {"additionalProperties", false},
      {"required", {"phase", "disposition"}},
      {"properties",
       {{"phase",
         {{"type", "string"},
          {"description", "The phase you are reporting on \u2014 the name from the turn that handed it to you."}}},
        {"disposition",
         {{"type", "string"},
          {"enum", {"completed", "failed", "skipped"}},
          {"description", "How the phase's work ended."}}},
        {"detail",
         {{"type", "string"},
          {"description",
           "Why \u2014 required for failed / skipped. Optional for completed; use it to pass material verification "
           "evidence, especially an all-applicable-gates-green command/result summary, to the Orchestrator's "
           "approval gate."}}}}}};
}

}  // namespace report_phase

ReportPhase::ReportPhase(std::shared_ptr<PhaseReporter> reporter)
    : reporter_(std::move(reporter)), schema_(report_phase::input_schema()) {}

std::string_view ReportPhase::description() const { return catalogue::description("ReportPhase"); }

core::GateSubject ReportPhase::gate_subject(const nlohmann::json&) const {
  return {core::GateSubject::OpaqueSideEffect{}};
}

asio::awaitable<core::ToolResult> ReportPhase::call(nlohmann::json args, const core::ToolContext&,
                                                    async::CancellationToken) const {
  auto phase = tool_args::require_str(args, "phase", "ReportPhase");
  if (!phase) co_return std::unexpected(std::move(phase.error()));
  auto disposition = tool_args::require_str(args, "disposition", "ReportPhase");
  if (!disposition) co_return std::unexpected(std::move(disposition.error()));
  std::optional<std::string> detail;
  if (auto it = args.find("detail"); it != args.end() && it->is_string()) detail = it->get<std::string>();
  auto answer = reporter_->report_phase(std::string(*phase), std::string(*disposition), std::move(detail));
  if (!answer) co_return core::ToolOutput::failed(std::move(answer.error()));
  co_return core::ToolOutput::inline_text(std::move(*answer));
}

}  // namespace corvane::tools
