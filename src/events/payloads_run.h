#pragma once
// Payloads of a run's life and of a session's genesis: the run's start and end, where a new session
// belongs, a custom subagent's identity, and the spawning of a child session.
#include <optional>
#include <string>
#include <vector>

#include "base/compact_string.h"
#include "base/json/codec.h"
#include "base/uuid.h"
#include "events/agent_role.h"
#include "events/enums.h"
#include "events/outcomes.h"

namespace corvane::events::payload {

// The genesis event that names a run.
struct RunStarted {
  Uuid run_id;

  static const json::RecordDesc& json_record();
  friend bool operator==(const RunStarted&, const RunStarted&) = default;
};

struct RunFinished {
  Uuid run_id;
  RunOutcome outcome;

  static const json::RecordDesc& json_record();
  friend bool operator==(const RunFinished&, const RunFinished&) = default;
};

// Where a new session belongs; a genesis event. Every field may be unknown.
struct SessionScope {
  std::optional<Uuid> project_id;
  std::optional<AgentType> agent_type;
  std::optional<CompactString> workflow;

  static const json::RecordDesc& json_record();
  friend bool operator==(const SessionScope&, const SessionScope&) = default;
};

// Written at the start of a custom subagent's log; the subagent is rebuilt from it when the log reopens.
struct CustomSubagentIdentity {
  CompactString name;
  std::string system_prompt;
  // None and an empty list differ: the empty list gives the subagent no tools.
  std::optional<std::vector<std::string>> tools;

  static const json::RecordDesc& json_record();
  friend bool operator==(const CustomSubagentIdentity&, const CustomSubagentIdentity&) = default;
};

struct Spawn {
  Uuid child_task_id;
  ChildRole child_role{};
  CompactString spawn_method;  // free text naming how the child was spawned

  static const json::RecordDesc& json_record();
  friend bool operator==(const Spawn&, const Spawn&) = default;
};

}  // namespace corvane::events::payload
