#pragma once
// AssemblyLauncher: the port through which a standup or a resume hands a registered session to its
// assembly task. The registry calls launch() under its state lock; the launcher starts the task on the
// async runtime and returns at once with the task's join and abort sides. The task then rebuilds (or
// builds) the engine off the lock, runs it on the handed ingress and, when the engine ends, reports
// back to the registry, which retires the session.
//
// launch() must not wait, must not take the registry's state lock on the calling thread, and must not
// throw: the registry has already committed to the session when it calls it.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/async/cancellation.h"
#include "base/async/oneshot.h"
#include "base/uuid.h"
#include "core/ingress.h"
#include "events/agent_role.h"
#include "runtime/registry_state.h"
#include "runtime/session_assembly_inputs.h"
#include "runtime/standup_types.h"

namespace corvane::runtime {

class StandardCoordinatorRegistry;

enum class AssemblyKind : std::uint8_t { Orchestrator, Leader, Observer, Peer, Subagent };

// What a resumed subagent completes into: its project's scope and tool registry, or, for a subagent
// spawned by Oru, the machine coordinator and the built-in tools.
struct CompletionContext {
  std::shared_ptr<ProjectScope> scope;
  std::shared_ptr<void> machine_coordinator;
  std::shared_ptr<ProjectToolRegistry> tools;
};

struct AssemblyLaunch {
  AssemblyKind kind = AssemblyKind::Peer;
  bool resume = true;
  AssemblyContext context;  // its scope is empty for a subagent spawned by Oru
  SessionAssemblyInputs inputs;
  AgentHandle handle;
  Uuid task_id;
  std::optional<Uuid> project;
  async::CancellationToken teardown;   // a copy of the live entry's
  std::weak_ptr<StandardCoordinatorRegistry> registry;
  // Per kind.
  std::optional<core::IngressInput> ruling;     // Orchestrator: the operator's ruling it resumes with
  std::optional<ReadinessSender> readiness;     // Leader, observer; a peer when its caller waits
  std::optional<WorkflowDriver> driver;         // Leader: a fresh one's workflow driver
  bool one_shot = false;                        // peer: composed with the one-shot lifecycle
  std::shared_ptr<void> prepared_session;       // fresh subagent: the engine its spawn built, ready to run
  std::optional<AgentHandle> group_anchor;      // observer
  std::optional<CompletionSink> completion;     // subagent
  std::optional<CompletionContext> completion_context;  // subagent
};

// The two sides of the started task, kept in the live entry.
struct LaunchedAssembly {
  TaskJoin join;
  TaskAbort abort;
};

class AssemblyLauncher {
 public:
  virtual ~AssemblyLauncher() = default;
  // `ingress` is the receiving side of the session's input channel: the engine's alone.
  virtual LaunchedAssembly launch(AssemblyLaunch launch, core::SessionIngress ingress) = 0;
};

}  // namespace corvane::runtime
