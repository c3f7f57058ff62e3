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

namespace corvane::runtime {

class StandardCoordinatorRegistry;

enum class AssemblyKind : std::uint8_t { Orchestrator, Leader, Observer, Peer, Subagent };

// The assembly task reports readiness once: success, or the failure's text. A task that ends without
// reporting leaves the receiver with `sender_dropped`.
using Readiness = std::expected<void, std::string>;
using ReadinessSender = async::OneshotSender<Readiness>;
using ReadinessReceiver = async::OneshotReceiver<Readiness>;

// Where a background subagent's result goes: the route a fresh spawn carries, rebuilt on resume from
// the parent's handle.
struct CompletionSink {
  std::filesystem::path parent_task_dir;  // the folder of the parent's event log
  std::string name;                       // the subagent's name
  std::optional<std::string> text;        // left empty
  // The completion handler's state: the subagent's handle and the registry it reports to.
  AgentHandle handle;
  std::weak_ptr<StandardCoordinatorRegistry> registry;
  Uuid task_id;                                  // the subagent's own task
  std::optional<events::AgentType> agent_type;  // as stored
};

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
  std::optional<ReadinessSender> readiness;     // Leader, observer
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
