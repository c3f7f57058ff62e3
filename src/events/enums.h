#pragma once
// The fieldless enumerations carried by event payloads. Each is written as the JSON string of its one
// name and read from that string or from {"<name>":null}; the names are listed in declaration order by
// json_enum(). Names are matched exactly: the lower-case or hyphenated spellings that other subsystems use
// for some of the same ideas ("in_progress", "self-misalignment") are refused here.
//
// Roles, agent types and wake reasons live in agent_role.h.
#include <cstdint>

namespace corvane::json {
struct EnumDesc;
}

namespace corvane::events {

enum class ObserverVerdictKind : std::uint8_t {
  SelfMisalignment,
  MissingContext,
  CrossAgentDivergence,
  SupervisorDrift,
  LowQualityWork,
  RuleViolation,
  FalseProvenance,
  RoleViolation,
  UnauthorizedDestructiveAction,
  ApproachChurn,
  Overengineering,
  ProcessTheater,
};
// The upstream a session binding or a model call goes to; OpenRouter is the default.
enum class EndpointKind : std::uint8_t { OpenRouter, OpenAiPlan, XaiPlan, KimiPlan, MinimaxPlan };
// The provider plan a turn failure concerns; not interchangeable with EndpointKind.
enum class PlanProviderKind : std::uint8_t { OpenAi, Xai, Kimi, Minimax };
enum class SenderRelation : std::uint8_t {
  DirectSupervisor,
  OrganizationalAncestor,
  Dispatcher,
  DirectReport,
  Descendant,
  Delegate,
  Peer,
};
enum class FinishReason : std::uint8_t { Stop, Length, ToolCalls, ContentFilter, Error };
enum class TurnFailureKind : std::uint8_t { RateLimited, OutOfCredits, Auth, PlanRateLimited, PlanAuth, Other };
enum class ChildRole : std::uint8_t { SubAgent, Leader, Peer, Observer };
enum class ConsolidationKind : std::uint8_t { Pre, Final };
// None is an ordinary variant, written "None"; it is not JSON null.
enum class ExpectedKind : std::uint8_t { None, Ack, Answer };
enum class TodoStatus : std::uint8_t { Pending, InProgress, Completed };
enum class FileChangeKind : std::uint8_t { Created, Modified, Removed };
enum class PermissionMode : std::uint8_t { Auto, RulesOnly, AcceptAll };
// From the lowest authority to the highest.
enum class ApprovalFloor : std::uint8_t { Leader, Orchestrator, Operator };
enum class DesignNodeKind : std::uint8_t { Design, Feature, Task, Aspect, Item, Surface };
enum class DesignNodeStatus : std::uint8_t { Draft, Confirmed, Changed };
enum class DesignFacet : std::uint8_t { HappyPath, EdgeCases, Rules };
enum class DesignProvenance : std::uint8_t { Stated, SensibleDefault, Assumed, NeedsYourCall };
enum class AdjudicationDecision : std::uint8_t { Proceed, Abort };

// The JSON names of each enumeration, in declaration order (found by argument-dependent lookup).
const json::EnumDesc& json_enum(ObserverVerdictKind);
const json::EnumDesc& json_enum(EndpointKind);
const json::EnumDesc& json_enum(PlanProviderKind);
const json::EnumDesc& json_enum(SenderRelation);
const json::EnumDesc& json_enum(FinishReason);
const json::EnumDesc& json_enum(TurnFailureKind);
const json::EnumDesc& json_enum(ChildRole);
const json::EnumDesc& json_enum(ConsolidationKind);
const json::EnumDesc& json_enum(ExpectedKind);
const json::EnumDesc& json_enum(TodoStatus);
const json::EnumDesc& json_enum(FileChangeKind);
const json::EnumDesc& json_enum(PermissionMode);
const json::EnumDesc& json_enum(ApprovalFloor);
const json::EnumDesc& json_enum(DesignNodeKind);
const json::EnumDesc& json_enum(DesignNodeStatus);
const json::EnumDesc& json_enum(DesignFacet);
const json::EnumDesc& json_enum(DesignProvenance);
const json::EnumDesc& json_enum(AdjudicationDecision);

}  // namespace corvane::events
