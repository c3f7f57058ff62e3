#pragma once
// Who rules on an escalation, as the agent is told, and whether an input came through the channel its
// claimed ruler speaks on.
#include <string>

#include "events/human_escalation.h"

namespace corvane::core::ruling {

// "the operator"; "your supervisor <handle> (<role>)"; "the corvane".
std::string ruler_label(const events::RulerProvenance& ruler);

// Both the operator, both the corvane, or both the same agent (equal handle and role).
bool same_channel(const events::RulerProvenance& a, const events::RulerProvenance& b);

}  // namespace corvane::core::ruling
