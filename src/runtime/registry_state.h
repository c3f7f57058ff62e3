#pragma once
// What the coordinator registry keeps behind its one state lock: the live and dormant sessions with
// their descriptors, the project scopes, the standing Orchestrators, the pause fence (operator
// decisions, holds, archive markers), the owed wakes and the faulted projects. Also the change values
// the registry publishes.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include "base/async/cancellation.h"
#include "base/uuid.h"
#include "core/ingress.h"
#include "core/pause_reason.h"
#include "events/agent_role.h"
#include "runtime/pause_scope.h"

namespace corvane::runtime {

class ProjectScope;
struct ProjectToolRegistry;

// Looks handles up by text without building a CompactString.
struct HandleHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};
template <class V>
using HandleMap = std::unordered_map<AgentHandle, V, HandleHash, std::equal_to<>>;
using HandleSet = std::unordered_set<AgentHandle, HandleHash, std::equal_to<>>;

// The record that names a session in the live and the dormant map.
struct SessionDescriptor {
  std::string title;
  AgentHandle handle;
  std::optional<CompactString> workflow;  // the workflow the session works for
  std::optional<AgentHandle> parent;      // none for root sessions
  std::optional<Uuid> project;
  bool frozen = false;    // waiting for the operator's ruling on an escalation
  bool retired = false;   // recorded dormant
  bool detached = false;  // a background subagent
  std::optional<events::AgentType> agent_type;  // none: operator conversations and other sessions outside the role table

  friend bool operator==(const SessionDescriptor&, const SessionDescriptor&) = default;
};

// The join side of a session's engine task: `done` is cancelled once the task has ended, so it can be
// awaited (`done.cancelled()`) and checked (`finished()`). Whoever runs the engine holds a copy and
// cancels it on the way out.
struct TaskJoin {
  async::CancellationToken done;
  bool finished() const { return done.is_cancelled(); }
};

// The abort side of a session's engine task: cancelling it ends the task at its next wait.
struct TaskAbort {
  async::CancellationToken abort;
};

struct LiveEntry {
  std::filesystem::path workspace_root;
  SessionDescriptor descriptor;
  core::IngressSender ingress_sender;
  async::CancellationToken teardown;  // the registry tears the session down (despawn, forget, eviction)
  TaskJoin engine_join;
  std::shared_ptr<core::IngressWake> ingress;  // holds the idle-since stamp
  async::CancellationToken park;  // idle hibernation and the exit drain: park to the log
  async::CancellationToken stop;  // a pause or a project fault: end the run, retire to dormant
  std::shared_ptr<core::TurnInterrupt> turn_interrupt;
  std::optional<TaskAbort> engine_task;
};

// Whether the engine still reads the session's input. The ingress receiver lives in the engine's task
// and goes with it, so a finished task means a closed input channel.
inline bool ingress_open(const LiveEntry& e) { return !e.engine_join.finished(); }

struct DormantEntry {
  SessionDescriptor descriptor;
  std::filesystem::path workspace_root;
  Uuid task_id;  // the session's task folder, where its event log is
};

struct RegistryState {
  std::vector<TaskJoin> retiring;             // engines of sessions that left the live map
  std::optional<AgentHandle> root_session;    // the operator's root conversation session
  std::unordered_map<Uuid, std::shared_ptr<ProjectScope>> project_scopes;
  HandleMap<LiveEntry> live;
  std::unordered_map<Uuid, AgentHandle> standing_orchestrators;
  // Operator decisions: false paused, true resumed.
  std::unordered_map<PauseScope, bool, PauseScopeHash> operator_fence;
  // Budget and out-of-credits holds; never persisted.
  std::unordered_map<PauseScope, core::PauseReason, PauseScopeHash> holds;
  HandleSet archive_markers;  // roots of archived teams
  HandleMap<DormantEntry> dormant;
  HandleSet held_leaders;  // dormant Leaders of unfinished workflows, woken only by their Orchestrator
  HandleSet owed_wakes;    // sessions a pause parked, owed a wake once their scope is open again
  std::unordered_map<Uuid, std::string> faulted_projects;  // with the reason
  std::unordered_map<Uuid, std::shared_ptr<ProjectToolRegistry>> project_tool_registries;
};

struct ProjectChange {
  enum class Tag : std::uint8_t {
    Changed = 0,       // anything the project view shows changed
    FaultCleared = 1,  // the project's fault was acknowledged
    Removed = 2,       // the project was deleted
  };
  Tag tag = Tag::Changed;
  Uuid project;
  friend bool operator==(const ProjectChange&, const ProjectChange&) = default;
};

struct SessionChange {
  struct Upserted {
    SessionDescriptor descriptor;
    friend bool operator==(const Upserted&, const Upserted&) = default;
  };
  struct Removed {
    AgentHandle handle;
    friend bool operator==(const Removed&, const Removed&) = default;
  };
  struct Frozen {
    AgentHandle handle;
    Uuid task_id;
    friend bool operator==(const Frozen&, const Frozen&) = default;
  };
  struct Dormant {
    AgentHandle handle;
    friend bool operator==(const Dormant&, const Dormant&) = default;
  };
  struct ArchiveChanged {
    std::vector<AgentHandle> handles;
    bool archived = false;
    friend bool operator==(const ArchiveChanged&, const ArchiveChanged&) = default;
  };
  std::variant<Upserted, Removed, Frozen, Dormant, ArchiveChanged> v;
  friend bool operator==(const SessionChange&, const SessionChange&) = default;
};

}  // namespace corvane::runtime
