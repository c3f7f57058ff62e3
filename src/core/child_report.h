#pragma once
// What a finished child session (a one-shot subagent) hands its parent: how it ended, what it returned
// and what it wants remembered. A completed child's final answer is re-homed: stored in the parent's
// offload store, so that it outlives the child, and referenced from the report.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/uuid.h"
#include "core/session_exit.h"
#include "events/agent_role.h"
#include "events/bus_message.h"

namespace corvane::core {

// A session's kind: a built-in agent type or a custom agent with its own name.
struct AgentKind {
  struct Custom {
    std::string name;
    friend bool operator==(const Custom&, const Custom&) = default;
  };
  std::variant<events::AgentType, Custom> v;

  // The built-in type's text form ("ui-designer"), or the custom agent's name. Borrowed from this value.
  std::string_view as_str() const;
  friend bool operator==(const AgentKind&, const AgentKind&) = default;
};

// Who the child is, as its sink knows it.
struct ChildIdentity {
  std::string handle;
  Uuid task_id;
  events::AgentType agent_type;
  std::optional<std::string> agent_detail;  // the custom agent's name or similar, copied from the sink
  friend bool operator==(const ChildIdentity&, const ChildIdentity&) = default;
};

struct ChildReport {
  std::vector<events::ArtifactRef> artifacts;
  std::optional<std::string> memory_summary;
  std::optional<std::vector<std::string>> notes;
  SessionExit outcome;
  ChildIdentity child;
  friend bool operator==(const ChildReport&, const ChildReport&) = default;
};

// The child could not run to completion; `error` is a one-line cause chain.
struct ChildFailure {
  std::string error;
  ChildIdentity child;
  friend bool operator==(const ChildFailure&, const ChildFailure&) = default;
};

using ChildDelivery = std::variant<ChildReport, ChildFailure>;

// The parent's side of a child: takes the report (or the failure) and hands it on. Never fails.
class ChildReportReceiver {
 public:
  virtual ~ChildReportReceiver() = default;
  virtual void deliver(ChildDelivery delivery) = 0;
};

// Held by a child's session loop when the session was spawned as a child.
struct ChildOutputSink {
  std::filesystem::path parent_scope_dir;  // the parent's offload store lives under it
  ChildIdentity child;
  std::shared_ptr<ChildReportReceiver> receiver;
};

namespace run {

// Delivers the report of a child whose run completed: the final answer, trimmed of white space at both
// ends, becomes the one artifact (a blob in the parent's store; identical answers share one blob) unless
// it is absent or blank. When the blob cannot be stored the failure is delivered instead, with the cause
// under "re-homing child output". Blocking (file I/O): run it on the blocking pool.
void rehome_child_output(const ChildOutputSink& sink, std::optional<std::string> final_answer,
                         std::optional<std::vector<std::string>> notes, std::optional<std::string> memory_summary);

}  // namespace run
}  // namespace corvane::core
