#pragma once
// Who acts and why a session wakes: agent roles, the thirty built-in agent types and wake reasons.
//
// Each has two names that never stand in for each other: the JSON name (the variant name in upper camel
// case, "UiDesigner") used only in payloads, and the plain-text form (lower case, kebab case for several
// words, "ui-designer") used in labels, tags, memory scopes and tool arguments. Lookups of either are
// exact: no case folding, no trimming, no aliases.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace corvane::json {
struct EnumDesc;
}

namespace corvane::events {

class AgentRole {
 public:
  enum Value : std::uint8_t { Orchestrator, Leader, Planner, Worker, Operator, Oru };
  static constexpr std::size_t kCount = 6;

  constexpr AgentRole() = default;
  constexpr AgentRole(Value v) : v_(v) {}  // NOLINT: a role is its value
  constexpr operator Value() const { return v_; }  // NOLINT

  // The text form: "orchestrator", ..., "oru".
  std::string_view as_str() const;
  // The role whose text form equals `text` exactly; JSON names ("Leader") are not text forms.
  static std::optional<AgentRole> from_name(std::string_view text);

  // JSON: the variant name, also read from {"Leader":null}.
  static const json::EnumDesc& json_enum();
  constexpr std::size_t index() const { return v_; }
  static constexpr AgentRole from_index(std::size_t i) { return static_cast<Value>(i); }

 private:
  Value v_ = Orchestrator;
};

class AgentType {
 public:
  enum Value : std::uint8_t {
    Orchestrator,
    Leader,
    Designer,
    Planner,
    Implementer,
    Auditor,
    Inspector,
    Documenter,
    UiDesigner,
    Verifier,
    PlanVerifierGaps,
    PlanVerifierScopeCreep,
    DesignVerifierGaps,
    DesignVerifierScopeCreep,
    Explorer,
    AuditRunner,
    CheapCoder,
    Adjudicator,
    WorkflowReviewer,
    Researcher,
    DesignReviewer,
    PlanReviewerOverengineering,
    PlanReviewerGaps,
    PlanReviewerContracts,
    PlanReviewerIndustryStandards,
    PartyPooper,
    Detective,
    BugHunter,
    Observer,
    AllRounder,
  };
  static constexpr std::size_t kCount = 30;

  constexpr AgentType() = default;
  constexpr AgentType(Value v) : v_(v) {}  // NOLINT
  constexpr operator Value() const { return v_; }  // NOLINT

  // The text form ("ui-designer").
  std::string_view as_str() const;
  // The index 0..29 of the type whose text form equals `text`, or kCount (30) when none does.
  static std::size_t from_name(std::string_view text);
  // True for the persona's name "oru" and for the text form of any of the thirty types.
  static bool is_reserved_name(std::string_view text);
  // is_reserved_name, or one of the tier words "operator" and "worker": names a custom agent may not take.
  static bool is_reserved_custom_name(std::string_view text);

  static const json::EnumDesc& json_enum();
  constexpr std::size_t index() const { return v_; }
  static constexpr AgentType from_index(std::size_t i) { return static_cast<Value>(i); }

 private:
  Value v_ = Orchestrator;
};

class WakeReason {
 public:
  enum Value : std::uint8_t {
    Interrupt,
    Mail,
    ClaimGranted,
    BackgroundComplete,
    FinalReport,
    Resume,
    Observation,
    CompactionDue,
    ScheduledWakeup,
    CronDue,
    MonitorEvent,
    WorkflowDrive,
    EscalationNotice,
  };
  static constexpr std::size_t kCount = 13;

  constexpr WakeReason() = default;
  constexpr WakeReason(Value v) : v_(v) {}  // NOLINT
  constexpr operator Value() const { return v_; }  // NOLINT

  // The text form ("claim-granted").
  std::string_view as_str() const;

  static const json::EnumDesc& json_enum();
  constexpr std::size_t index() const { return v_; }
  static constexpr WakeReason from_index(std::size_t i) { return static_cast<Value>(i); }

 private:
  Value v_ = Interrupt;
};

}  // namespace corvane::events
