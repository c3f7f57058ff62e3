#pragma once
// Who may reach or read whom: the inspection scope (whose log a session may read), the report kinds a
// supervisor drives (its peer roster, its prompts, steers and despawns of peers), and the match of an
// Inspector parked beside the standing one. Plain predicates over the registry's entries; the roster
// functions run under the state lock, taken by the caller.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/uuid.h"
#include "events/agent_role.h"
#include "runtime/registry_state.h"

namespace corvane::runtime {

// What a session's log records about it, as far as inspection asks.
struct LogIdentity {
  std::optional<std::string> workflow;          // its workflow anchor
  std::optional<events::AgentType> agent_type;  // none: a custom agent or an operator conversation
  std::optional<Uuid> project;
};

// A requesting session's reach.
struct InspectionScope {
  std::optional<std::string> workflow;          // its workflow anchor
  std::optional<events::AgentType> agent_type;
  std::optional<Uuid> project;
  bool operator_persona = false;  // the operator's own session sees every session

  // Whether this session may read the log of `target`, named `name`: the operator persona always; two
  // sessions of one workflow anchor always; an Orchestrator every Orchestrator, every session of its own
  // project, and the operator's session (no anchor, no project, no built-in type, named exactly "oru-"
  // and a UUID); a Leader the Orchestrator and Leaders of its own project; nobody else.
  bool permits(const LogIdentity& target, std::string_view name) const;
};

namespace roster {

// Whether a supervisor may drive (prompt, steer, list as a peer) a report of this type. With
// `all_rounders_only` only all-rounders; otherwise designer, planner, implementer, auditor, documenter
// and ui-designer, and researcher, design-reviewer, party-pooper, detective and bug-hunter while not
// `detached`. Never a session without a built-in type, nor any other type.
bool drives(std::optional<events::AgentType> type, bool detached, bool all_rounders_only);

struct PeerRow {
  AgentHandle handle;
  events::AgentType agent_type;
  friend bool operator==(const PeerRow&, const PeerRow&) = default;
};

// The supervisor's peer roster: the children it drives, live entries first, then dormant ones, each in
// its map's order.
std::vector<PeerRow> peer_filter(const HandleMap<LiveEntry>& live, const HandleMap<DormantEntry>& dormant,
                                 std::string_view supervisor, bool all_rounders_only);

// The first parked Inspector of `supervisor` other than `standing`, in the dormant map's order.
std::optional<AgentHandle> parked_inspector_match(const HandleMap<DormantEntry>& dormant, std::string_view supervisor,
                                                  std::string_view standing);

}  // namespace roster

}  // namespace corvane::runtime
