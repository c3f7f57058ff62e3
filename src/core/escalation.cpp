#include "core/escalation.h"

namespace corvane::core::escalation {

namespace {

std::string shown_action(const std::string& action) {
  if (action.find('\n') == std::string::npos) return "`" + action + "`";
  return "\n\n```\n" + action + "\n```\n";
}

std::string approval_head(const std::string& tool, const std::optional<std::string>& action) {
  std::string out = "approval needed to run `" + tool + "`";
  if (action) out += " (" + shown_action(*action) + ")";
  return out;
}

}  // namespace

std::string_view floor_name(events::ApprovalFloor floor) {
  switch (floor) {
    case events::ApprovalFloor::Leader: return "leader";
    case events::ApprovalFloor::Orchestrator: return "orchestrator";
    case events::ApprovalFloor::Operator: return "operator";
  }
  return "operator";
}

std::string summary_text(const events::HumanEscalation& escalation) {
  struct Text {
    std::string operator()(const events::HumanEscalation::CannotVerify& e) const { return e.reason; }
    std::string operator()(const events::HumanEscalation::AgentEscalation& e) const { return e.summary; }
    std::string operator()(const events::HumanEscalation::GatedAction& e) const {
      return approval_head(e.tool, e.action) + ": " + e.summary;
    }
    std::string operator()(const events::HumanEscalation::ReservedAction& e) const {
      std::string out = approval_head(e.tool, e.action);
      out += " \u2014 requires ";
      out += floor_name(e.floor);
      out += "-or-above (";
      out += e.reason;
      out += ')';
      return out;
    }
  };
  return std::visit(Text{}, escalation.v);
}

}  // namespace corvane::core::escalation
