#pragma once
// What a project's rewinder reports to the registry: a claim it released passed to a waiting session
// (the grantee is told), and a restore was applied (the project's lifecycle log gets the audit row).
// Each operation returns the work to run; the work never fails outward.
#include <asio/awaitable.hpp>

#include <optional>
#include <string>

#include "base/uuid.h"
#include "events/payloads_project.h"
#include "runtime/pause_scope.h"

namespace corvane::runtime {

class ProjectEventSink {
 public:
  virtual ~ProjectEventSink() = default;
  virtual asio::awaitable<void> file_freed(std::optional<Uuid> project, AgentHandle grantee, std::string key) = 0;
  virtual asio::awaitable<void> restore_applied(Uuid project, events::payload::ProjectFileRestored event,
                                                std::string actor) = 0;
};

}  // namespace corvane::runtime
