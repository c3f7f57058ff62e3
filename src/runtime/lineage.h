#pragma once
// LineageEntry: what the bus knows of one agent's place among the others (its parent, its type and role,
// whether it is a background subagent), looked up in the registry's state or in a bus hub's table; and
// the re-rooting that points a session's dormant descendants at a new working root. All run on state the
// caller has locked.
#include <filesystem>
#include <optional>
#include <string_view>

#include "events/agent_role.h"
#include "events/writer_handle.h"
#include "runtime/registry_state.h"

namespace corvane::events {
struct Audience;
}

namespace corvane::runtime {

class Inbox;

struct LineageEntry {
  std::optional<AgentHandle> parent;
  AgentHandle handle;
  std::optional<events::AgentType> agent_type;
  events::AgentRole role;
  bool subagent = false;  // the record's detached flag, as stored

  // Whether one audience selector names this session: Handle its handle, Role its role, Type its agent
  // type (never without one), All, AllOrchestrators for the orchestrator role; never User.
  bool is_addressed_by(const events::Audience& entry) const;

  friend bool operator==(const LineageEntry&, const LineageEntry&) = default;
};

// Orchestrator, Leader and Planner for their types, Worker for every other built-in type; without a
// built-in type, the operator persona (Oru) when the session has neither parent nor project, else Worker.
events::AgentRole role_of(const SessionDescriptor& d);
LineageEntry lineage_entry(const SessionDescriptor& d);

namespace registry_state {

// The live session's entry, else the dormant one's; none when neither map has the handle.
std::optional<LineageEntry> lineage_of(const RegistryState& s, std::string_view handle);

// Sets the working root of every dormant descendant of `handle` to `root`, one generation per pass.
// Live sessions are neither changed nor walked through, the given session's own entry is left alone, and
// the walk stops after MAX_PARENT_HOPS generations (links from recovered logs may loop).
void reroot_dormant_descendants(RegistryState& s, std::string_view handle, const std::filesystem::path& root);

}  // namespace registry_state

namespace bus_hub {

// A bus hub's record of a session registered with it: its place, a clone of its log's writer and its
// inbox (both absent in records made only to carry lineage), and the number the hub handed out.
struct Registration {
  LineageEntry lineage;
  std::optional<events::WriterHandle> writer = std::nullopt;
  std::shared_ptr<Inbox> inbox = nullptr;
  std::uint64_t number = 0;
};
using Table = HandleMap<Registration>;

// A copy of the registered session's entry, or none.
std::optional<LineageEntry> lineage_of(const Table& table, std::string_view handle);

}  // namespace bus_hub

}  // namespace corvane::runtime
