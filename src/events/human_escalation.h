#pragma once
// Why a session waits for a human (HumanEscalation), and the decision that releases it (Ruling): who ruled
// (RulerProvenance) and what was decided (RulingResolution).
//
// All four escalation variants carry fields, so none has a bare-string form. Optional texts are always
// written, as null when absent; `basis_fingerprint`, `action` and `pending_tool_use_seq` may also be cut
// off the end of the array form.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "base/compact_string.h"
#include "base/json/codec.h"
#include "events/agent_role.h"
#include "events/bus_message.h"
#include "events/enums.h"

namespace corvane::events {

struct HumanEscalation {
  // The agent cannot verify its work; `missing_input` names what it lacks when it can.
  struct CannotVerify {
    std::string reason;
    std::optional<ArtifactRef> missing_input;
    friend bool operator==(const CannotVerify&, const CannotVerify&) = default;
  };
  struct AgentEscalation {
    std::string summary;
    friend bool operator==(const AgentEscalation&, const AgentEscalation&) = default;
  };
  // A tool call held until approved.
  struct GatedAction {
    std::string tool;
    std::string summary;
    std::optional<std::string> basis_fingerprint;  // opaque; written by the permission gate
    std::optional<std::string> action;
    friend bool operator==(const GatedAction&, const GatedAction&) = default;
  };
  // An action reserved for `floor` or a higher rank.
  struct ReservedAction {
    std::string tool;
    std::string reason;
    ApprovalFloor floor{};
    std::optional<std::string> action;
    friend bool operator==(const ReservedAction&, const ReservedAction&) = default;
  };
  std::variant<CannotVerify, AgentEscalation, GatedAction, ReservedAction> v;

  static const json::DataEnumDesc& json_data_enum();
  friend bool operator==(const HumanEscalation&, const HumanEscalation&) = default;
};

struct RulerProvenance {
  struct Operator {
    friend bool operator==(const Operator&, const Operator&) = default;
  };
  struct Agent {
    CompactString handle;
    AgentRole role{};
    friend bool operator==(const Agent&, const Agent&) = default;
  };
  struct Corvane {
    friend bool operator==(const Corvane&, const Corvane&) = default;
  };
  std::variant<Operator, Agent, Corvane> v;

  static const json::DataEnumDesc& json_data_enum();
  friend bool operator==(const RulerProvenance&, const RulerProvenance&) = default;
};

// Always the one-key object {"Adjudication":"Proceed"} or {"Adjudication":"Abort"}.
struct RulingResolution {
  struct Adjudication {
    // No member initialiser: as the first alternative it would leave the variant without a default
    // constructor, since g++ 12 judges it while this class is incomplete. Value-initialised: Proceed.
    AdjudicationDecision decision;
    friend bool operator==(const Adjudication&, const Adjudication&) = default;
  };
  std::variant<Adjudication> v;

  static const json::DataEnumDesc& json_data_enum();
  friend bool operator==(const RulingResolution&, const RulingResolution&) = default;
};

struct Ruling {
  std::int64_t escalation_seq = 0;                   // in the log of the session that parked
  std::optional<std::int64_t> pending_tool_use_seq;  // the tool use waiting on the ruling, if any
  RulerProvenance ruler;
  RulingResolution resolution;
  std::string rationale;
  std::int64_t decided_at_epoch_micros = 0;

  static const json::RecordDesc& json_record();
  friend bool operator==(const Ruling&, const Ruling&) = default;
};

}  // namespace corvane::events
