#pragma once
// Reaching another session's durable records from a tool call, within the caller's inspection scope (its
// workflow; a Leader also its sibling Leaders and its Orchestrator; an Orchestrator the whole project, Oru
// and the other Orchestrators; Oru every log). The session wires an implementation that knows the
// caller's place; tools only ask.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::core {

// What opening another session yields to a tool.
struct CrossLogTarget {
  std::optional<std::string> label;  // how the target is named to the model, e.g. "dev-2 (Developer)"
  // The scope folder holding the target's offload store (events/offload.h); absent when its result
  // bodies cannot be reached from here.
  std::optional<std::filesystem::path> offload_scope;
};

class CrossLogAccess {
 public:
  virtual ~CrossLogAccess() = default;
  // The session `handle` names, or the refusal text the model reads (a malformed handle, an unknown
  // session, one outside the caller's scope). May touch the disk: call it on the blocking pool.
  virtual std::expected<CrossLogTarget, std::string> open(std::string_view handle) const = 0;
};

}  // namespace corvane::core
