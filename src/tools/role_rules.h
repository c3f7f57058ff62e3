#pragma once
// Which callers may start which kinds of subagent. Caller names compare exactly, case-sensitive.
#include <string_view>

#include "events/agent_role.h"

namespace corvane::tools::role_rules {

// Whether a session whose type name is `caller` ("leader", "oru", a custom agent's name...) may start a
// subagent of type `target`.
bool may_target(events::AgentType target, std::string_view caller);

}  // namespace corvane::tools::role_rules
