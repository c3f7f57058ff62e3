#pragma once
// What the standups hand to their callers and take from them: the readiness channel an assembly task
// reports on, the workflow driver a Leader's assembly starts, the Leader's request, the route a background
// subagent's result takes, and which peer roles run one-shot.
#include <asio/awaitable.hpp>

#include <expected>
#include <filesystem>
#include <memory>
#include <functional>
#include <optional>
#include <string>

#include "base/async/oneshot.h"
#include "base/compact_string.h"
#include "base/uuid.h"
#include "events/agent_role.h"
#include "runtime/pause_scope.h"

namespace corvane::runtime {

class StandardCoordinatorRegistry;

// The assembly task reports readiness once: success, or the failure's text. A task that ends without
// reporting leaves the receiver with `sender_dropped`.
using Readiness = std::expected<void, std::string>;
using ReadinessSender = async::OneshotSender<Readiness>;
using ReadinessReceiver = async::OneshotReceiver<Readiness>;

// The task that drives a composed workflow once its Leader is assembled; supplied by the workflow's run
// and started by the Leader's assembly. Empty for a Leader resumed by the registry itself.
using WorkflowDriver = std::move_only_function<asio::awaitable<void>()>;

// A workflow's isolated git worktree. The standup reads only `worktree_dir`: the folder's name under the
// project's ".brisklode/worktrees".
struct IsolatedWorkflowWorkspace {
  std::string worktree_dir;
  std::string branch;
  std::string target_branch;
  std::string base_commit;
};

struct LeaderStandupRequest {
  CompactString workflow;  // the composed workflow the Leader drives
  std::optional<IsolatedWorkflowWorkspace> workspace;  // none: the Leader works in the project folder
  Uuid task_id;  // fresh: chosen by the caller; resume: the dormant Leader's
  bool resume = false;
};

// A standup's success when the caller waits for the assembly: the new session and its readiness.
struct StoodUp {
  AgentHandle handle;
  ReadinessReceiver readiness;
};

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
  // A fresh spawn's: hands the subagent's final report to its parent. Empty on resume.
  std::shared_ptr<void> notifier;
};

namespace standup {

// Whether a peer of `type` runs one-shot (verifiers, reviewers, explorers, hunters and the like) rather
// than persistent.
bool peer_is_one_shot(events::AgentType type);

}  // namespace standup

}  // namespace corvane::runtime
