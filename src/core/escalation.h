#pragma once
// The one-line summary of an escalation, as supervisors, rulers and the agent itself read it.
#include <string>

#include "events/human_escalation.h"

namespace corvane::core::escalation {

// CannotVerify: its reason; AgentEscalation: its summary; GatedAction: "approval needed to run `T`[
// <action>]: S"; ReservedAction: "approval needed to run `T`[ <action>] — requires <floor>-or-above (R)".
// A one-line action shows in backticks in parentheses; one with a line feed as a fenced block after a
// blank line, in the parentheses.
std::string summary_text(const events::HumanEscalation& escalation);

// "leader", "orchestrator", "operator".
std::string_view floor_name(events::ApprovalFloor floor);

}  // namespace corvane::core::escalation
