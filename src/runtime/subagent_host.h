#pragma once
// SubagentHost: the registry's side of a background subagent spawn. The spawn asks it twice: before it
// creates anything (may this session spawn now?) and after it has prepared the subagent's session
// (register it live beneath its parent with its mission queued, and start its engine). Both answer with
// the spawn's own failure form, which the spawn passes on unchanged.
//
//   TRY(host->check_spawn_parent(parent_name));
//   ... the spawn creates the subagent's folder, log and engine ...
//   TRY(host->register_subagent(SubagentRegistration::from_request(std::move(request), registry)));
//
// A registry installs a weak reference to itself, typed as this interface, in every project scope it
// creates; a spawn whose reference cannot be upgraded has no host.
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/async/cancellation.h"
#include "base/compact_string.h"
#include "base/uuid.h"
#include "events/agent_role.h"
#include "events/prompt_source.h"
#include "runtime/launch_errors.h"
#include "runtime/standup_types.h"

namespace corvane::runtime {

class StandardCoordinatorRegistry;

// What a spawn hands over once the subagent's session is prepared.
struct StandUpRequest {
  std::shared_ptr<void> engine;  // the subagent's built engine, ready to run
  std::string mission;
  std::string role_name;  // the built-in role's kebab name or the custom agent's name
  std::optional<CompactString> label;
  std::shared_ptr<void> completion_notifier;  // delivers the final report to the parent
  std::filesystem::path parent_task_dir;
  Uuid session_id;                              // the subagent's task id
  std::optional<events::AgentType> agent_type;  // none for a custom agent
  events::AgentRole parent_class = events::AgentRole::Worker;
  AgentHandle parent_name;
  async::CancellationToken cancel;  // the subagent's lifetime
};

// Consumed by register_subagent.
struct SubagentRegistration {
  std::shared_ptr<void> prepared_session;
  CompletionSink completion;  // its agent type is the subagent's
  std::string mission;
  events::PromptSource source;  // the mission's
  AgentHandle handle;
  AgentHandle parent;
  async::CancellationToken lifetime;  // becomes the live entry's teardown token

  // The registration of a spawn's request: the handle is the role name, a hyphen and the task id; the
  // mission comes from the parent as an agent of its class; the completion route reports to `registry`.
  static SubagentRegistration from_request(StandUpRequest request, std::weak_ptr<StandardCoordinatorRegistry> registry);
};

class SubagentHost {
 public:
  virtual ~SubagentHost() = default;
  // Whether the session named `parent` may spawn now: it is live, its project is not faulted and its
  // scope is open. Mechanism failures with fixed texts; nothing changes either way.
  virtual std::expected<void, SpawnError> check_spawn_parent(std::string_view parent) = 0;
  // Registers the prepared subagent as a live session beneath its parent, with its mission as the only
  // queued input, and starts its engine. A failure cancels the lifetime token and drops the prepared
  // session unrun.
  virtual std::expected<void, SpawnError> register_subagent(SubagentRegistration registration) = 0;
};

}  // namespace corvane::runtime
