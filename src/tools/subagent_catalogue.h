#pragma once
// The built-in types a session may start as background subagents, each with the one line that presents
// it in the Agent tool's description, and that description as built for one calling role.
#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "events/agent_role.h"
#include "tools/catalogue.h"

namespace corvane::tools::subagent {

struct BuiltinSubagent {
  events::AgentType type;
  std::string_view summary;
};

// The 17 spawnable types in type order. The other 13 (the standing roles, the inspector's adjudicator,
// the workflow reviewer, the observer) are never offered as subagents.
std::span<const BuiltinSubagent> builtin_catalogue();

// The Agent tool's description for a session of `role` ("leader", "oru", a custom agent's name): the
// fixed head, every built-in type that role_rules::may_target lets the role start, then the custom agents
// given, names and descriptions inserted as they come.
std::string agent_description(std::string_view role, std::span<const catalogue::Listed> custom);

}  // namespace corvane::tools::subagent
