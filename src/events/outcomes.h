#pragma once
// How things end: a run, a tool call, a workflow phase, a whole workflow, and the review of a workflow.
//
// The first four are externally tagged: a variant without fields is its name as a JSON string, one with
// fields a one-key object holding the fields ({"Failed":{"reason":"..."}}). ReviewVerdict alone is
// internally tagged: {"verdict":"rejected","findings":[...]}. Every field is required.
#include <string>
#include <variant>
#include <vector>

#include "base/compact_string.h"
#include "base/json/codec.h"
#include "base/json/internally_tagged.h"

namespace corvane::events {

struct RunOutcome {
  struct Completed {
    friend bool operator==(const Completed&, const Completed&) = default;
  };
  struct Failed {
    CompactString reason;
    friend bool operator==(const Failed&, const Failed&) = default;
  };
  struct Cancelled {
    CompactString by_actor;  // the actor that cancelled the run
    friend bool operator==(const Cancelled&, const Cancelled&) = default;
  };
  struct Escalated {
    CompactString summary;
    friend bool operator==(const Escalated&, const Escalated&) = default;
  };
  std::variant<Completed, Failed, Cancelled, Escalated> v;

  static const json::DataEnumDesc& json_data_enum();
  friend bool operator==(const RunOutcome&, const RunOutcome&) = default;
};

struct ToolStatus {
  struct Ok {
    friend bool operator==(const Ok&, const Ok&) = default;
  };
  struct Failed {
    CompactString reason;
    friend bool operator==(const Failed&, const Failed&) = default;
  };
  std::variant<Ok, Failed> v;

  static const json::DataEnumDesc& json_data_enum();
  friend bool operator==(const ToolStatus&, const ToolStatus&) = default;
};

struct PhaseOutcome {
  struct Completed {
    friend bool operator==(const Completed&, const Completed&) = default;
  };
  struct Failed {
    CompactString reason;
    friend bool operator==(const Failed&, const Failed&) = default;
  };
  struct Skipped {
    CompactString reason;
    friend bool operator==(const Skipped&, const Skipped&) = default;
  };
  std::variant<Completed, Failed, Skipped> v;

  static const json::DataEnumDesc& json_data_enum();
  friend bool operator==(const PhaseOutcome&, const PhaseOutcome&) = default;
};

struct WorkflowEndState {
  struct Completed {
    friend bool operator==(const Completed&, const Completed&) = default;
  };
  struct Cancelled {
    CompactString phase;  // the phase in flight when the workflow was cancelled
    friend bool operator==(const Cancelled&, const Cancelled&) = default;
  };
  std::variant<Completed, Cancelled> v;

  static const json::DataEnumDesc& json_data_enum();
  friend bool operator==(const WorkflowEndState&, const WorkflowEndState&) = default;
};

struct ReviewVerdict {
  struct Approved {
    friend bool operator==(const Approved&, const Approved&) = default;
  };
  struct Rejected {
    std::vector<std::string> findings;  // in the reviewer's order
    friend bool operator==(const Rejected&, const Rejected&) = default;
  };
  std::variant<Approved, Rejected> v;

  static const json::InternallyTaggedDesc& json_internally_tagged();
  friend bool operator==(const ReviewVerdict&, const ReviewVerdict&) = default;
};

}  // namespace corvane::events
