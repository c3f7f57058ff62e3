#pragma once
// The scope object of one project, shared by every session of the project: its scope key, its claim
// tables, its bus hub (whose table is also the directory of the project's live sessions: their writers
// and inboxes), and the write-once slots the registry wires into it when it creates it.
#include <memory>
#include <string>

#include "base/uuid.h"
#include "events/writer_handle.h"
#include "runtime/write_once.h"

namespace corvane {
class Clock;
}
namespace corvane::snapshot {
class AsyncSnapshotEngine;
}
namespace corvane::runtime::claims {
class ProjectClaims;
}

namespace corvane::runtime {

class BusHub;
class SubagentHost;

class ProjectScope {
 public:
  // The claim tables run on `clock` (the system clock when none is given).
  explicit ProjectScope(const Uuid& project, std::shared_ptr<Clock> clock = nullptr);
  ProjectScope(const ProjectScope&) = delete;
  ProjectScope& operator=(const ProjectScope&) = delete;

  // "project:" followed by the project id, hyphenated lower-case.
  const std::string& scope_key() const { return key_; }
  const Uuid& project() const { return project_; }
  // The write-claim tables of the project's checkouts, created with the scope.
  const std::shared_ptr<claims::ProjectClaims>& claims() const { return claims_; }
  // The project's bus, created with the scope.
  const std::shared_ptr<BusHub>& bus_hub() const { return bus_hub_; }

  // The writer of the project's lifecycle log, opened on first use and kept for the process's life.
  WriteOnce<events::WriterHandle>& lifecycle_log() { return lifecycle_log_; }
  // The snapshot engine the project's hook is built on (the rewinder and the churn probe of the
  // oversight cadence); filled at creation when the registry has one.
  WriteOnce<std::shared_ptr<snapshot::AsyncSnapshotEngine>>& project_hook() { return project_hook_; }
  // The registry that registers the background subagents its sessions spawn, held weakly so that a
  // spawn cannot keep a shut-down registry alive.
  WriteOnce<std::weak_ptr<SubagentHost>>& subagent_host() { return subagent_host_; }

 private:
  Uuid project_;
  std::string key_;
  std::shared_ptr<claims::ProjectClaims> claims_;
  std::shared_ptr<BusHub> bus_hub_;
  WriteOnce<events::WriterHandle> lifecycle_log_;
  WriteOnce<std::shared_ptr<snapshot::AsyncSnapshotEngine>> project_hook_;
  WriteOnce<std::weak_ptr<SubagentHost>> subagent_host_;
};

}  // namespace corvane::runtime
