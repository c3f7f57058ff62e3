#pragma once
// The handle of a built-in-role session: its role name, a hyphen and its task id, so an Orchestrator's
// handle is a function of its task id alone.
#include "base/uuid.h"
#include "events/agent_role.h"
#include "runtime/pause_scope.h"

namespace corvane::runtime::factory {

// "<role text>-<task id, hyphenated lower-case>", e.g. "orchestrator-0190f5c2-...".
AgentHandle role_handle(events::AgentType type, const Uuid& task_id);

}  // namespace corvane::runtime::factory
