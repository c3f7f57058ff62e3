#pragma once
// Payloads of a workflow's course: its composition and review, the workspace it is bound to, its phases
// entered, completed, approved or returned, the artifacts its phases commit, and its end. Every one names
// its workflow by `workflow_id`, by which a reader gathers one workflow's history.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/compact_string.h"
#include "base/hash.h"
#include "base/json/codec.h"
#include "events/carried_records.h"
#include "events/outcomes.h"

namespace corvane::events::payload {

struct WorkflowComposed {
  CompactString workflow_id;
  std::uint32_t revision = 0;  // 0 at the start; each re-plan of the remaining phases adds one
  // The definition as the workflow engine wrote it, kept unexamined: a shape that engine cannot read is
  // its concern, not a reason to refuse the event.
  nlohmann::json phases;

  static const json::RecordDesc& json_record();
  friend bool operator==(const WorkflowComposed&, const WorkflowComposed&) = default;
};

struct WorkflowWorkspaceBound {
  CompactString workflow_id;
  std::optional<IsolatedWorkflowWorkspace> isolated;  // none: the workflow works in the project itself

  static const json::RecordDesc& json_record();
  friend bool operator==(const WorkflowWorkspaceBound&, const WorkflowWorkspaceBound&) = default;
};

struct WorkflowReviewed {
  CompactString workflow_id;
  std::uint32_t revision = 0;  // of the composition reviewed
  ReviewVerdict verdict;

  static const json::RecordDesc& json_record();
  friend bool operator==(const WorkflowReviewed&, const WorkflowReviewed&) = default;
};

struct WorkflowPhaseEntered {
  CompactString workflow_id;
  CompactString phase;
  CompactString kind;  // the phase's kind; records older than kinds read it as empty

  static const json::RecordDesc& json_record();
  friend bool operator==(const WorkflowPhaseEntered&, const WorkflowPhaseEntered&) = default;
};

struct WorkflowPhaseCompleted {
  CompactString workflow_id;
  CompactString phase;
  PhaseOutcome outcome;

  static const json::RecordDesc& json_record();
  friend bool operator==(const WorkflowPhaseCompleted&, const WorkflowPhaseCompleted&) = default;
};

struct WorkflowPhaseApproved {
  CompactString workflow_id;
  CompactString phase;

  static const json::RecordDesc& json_record();
  friend bool operator==(const WorkflowPhaseApproved&, const WorkflowPhaseApproved&) = default;
};

struct WorkflowPhaseReturned {
  CompactString workflow_id;
  CompactString phase;
  std::string reason;  // the rework instruction the Leader receives when the phase re-enters

  static const json::RecordDesc& json_record();
  friend bool operator==(const WorkflowPhaseReturned&, const WorkflowPhaseReturned&) = default;
};

// Artifacts of kind "design" or "ui-design" are design pins: the engine finds the signed design through
// them, and a pin's design source lets a reader re-fold the designer's log and check it still matches.
struct ArtifactCommitted {
  CompactString workflow_id;
  CompactString kind;
  std::vector<CompactString> paths;
  hash::Digest32 content_hash{};
  std::optional<DesignSource> design_source;

  static const json::RecordDesc& json_record();
  friend bool operator==(const ArtifactCommitted&, const ArtifactCommitted&) = default;
};

struct WorkflowEnded {
  CompactString workflow_id;
  WorkflowEndState state;

  static const json::RecordDesc& json_record();
  friend bool operator==(const WorkflowEnded&, const WorkflowEnded&) = default;
};

}  // namespace corvane::events::payload
