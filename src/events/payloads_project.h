#pragma once
// Payloads of decisions that must survive a restart: a project's lifecycle, files restored from a stored
// tree, pause and resume decisions with the sessions a pause parked, and the operator's standing
// permission posture.
#include <optional>
#include <vector>

#include "base/compact_string.h"
#include "base/json/codec.h"
#include "base/uuid.h"
#include "events/carried_records.h"
#include "events/enums.h"

namespace corvane::events::payload {

struct ProjectLifecycleChanged {
  ProjectLifecycleTransition transition;

  static const json::RecordDesc& json_record();
  friend bool operator==(const ProjectLifecycleChanged&, const ProjectLifecycleChanged&) = default;
};

struct ProjectFileRestored {
  CompactString tree;                // the stored tree the files came from
  std::vector<CompactString> paths;  // empty when the whole tree was restored
  bool whole = false;

  static const json::RecordDesc& json_record();
  friend bool operator==(const ProjectFileRestored&, const ProjectFileRestored&) = default;
};

// Names one scope of the pause fence: `session` when present, else `project` with `workflow`, else
// `project` alone, else the global scope. `session` is left out of the JSON when absent and may be cut
// off the array form, where `project` and `workflow` are written as null.
struct PauseDecision {
  std::optional<Uuid> project;
  std::optional<CompactString> workflow;
  std::optional<CompactString> session;
  bool paused = false;  // false: the scope's pause is lifted

  static const json::RecordDesc& json_record();
  friend bool operator==(const PauseDecision&, const PauseDecision&) = default;
};

// A snapshot of the whole owed-wake set, not a change to it.
struct PauseParkedSessions {
  std::vector<CompactString> handles;

  static const json::RecordDesc& json_record();
  friend bool operator==(const PauseParkedSessions&, const PauseParkedSessions&) = default;
};

struct PermissionPostureChanged {
  PermissionMode mode{};
  CompactString origin;  // "desktop", "safety-degrade", ...

  static const json::RecordDesc& json_record();
  friend bool operator==(const PermissionPostureChanged&, const PermissionPostureChanged&) = default;
};

}  // namespace corvane::events::payload
