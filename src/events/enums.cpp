#include "events/enums.h"

#include <iterator>

#include "base/json/enums.h"

namespace corvane::events {

// One table per enumeration; `Last` checks that every enumerator has its name.
#define CORVANE_EVENTS_ENUM(Type, Last, ...)                                                   \
  namespace {                                                                                  \
  constexpr std::string_view k##Type##Names[] = {__VA_ARGS__};                                 \
  static_assert(std::size(k##Type##Names) == static_cast<std::size_t>(Type::Last) + 1);        \
  constexpr json::EnumDesc k##Type##Desc{#Type, k##Type##Names};                               \
  }                                                                                            \
  const json::EnumDesc& json_enum(Type) { return k##Type##Desc; }

CORVANE_EVENTS_ENUM(ObserverVerdictKind, ProcessTheater, "SelfMisalignment", "MissingContext", "CrossAgentDivergence",
                    "SupervisorDrift", "LowQualityWork", "RuleViolation", "FalseProvenance", "RoleViolation",
                    "UnauthorizedDestructiveAction", "ApproachChurn", "Overengineering", "ProcessTheater")
CORVANE_EVENTS_ENUM(EndpointKind, MinimaxPlan, "openrouter", "openai_plan", "xai_plan", "kimi_plan", "minimax_plan")
CORVANE_EVENTS_ENUM(PlanProviderKind, Minimax, "openai", "xai", "kimi", "minimax")
CORVANE_EVENTS_ENUM(SenderRelation, Peer, "DirectSupervisor", "OrganizationalAncestor", "Dispatcher", "DirectReport",
                    "Descendant", "Delegate", "Peer")
CORVANE_EVENTS_ENUM(FinishReason, Error, "Stop", "Length", "ToolCalls", "ContentFilter", "Error")
CORVANE_EVENTS_ENUM(TurnFailureKind, Other, "RateLimited", "OutOfCredits", "Auth", "PlanRateLimited", "PlanAuth",
                    "Other")
CORVANE_EVENTS_ENUM(ChildRole, Observer, "SubAgent", "Leader", "Peer", "Observer")
CORVANE_EVENTS_ENUM(ConsolidationKind, Final, "Pre", "Final")
CORVANE_EVENTS_ENUM(ExpectedKind, Answer, "None", "Ack", "Answer")
CORVANE_EVENTS_ENUM(TodoStatus, Completed, "Pending", "InProgress", "Completed")
CORVANE_EVENTS_ENUM(FileChangeKind, Removed, "Created", "Modified", "Removed")
CORVANE_EVENTS_ENUM(PermissionMode, AcceptAll, "auto", "rules_only", "accept_all")
CORVANE_EVENTS_ENUM(ApprovalFloor, Operator, "Leader", "Orchestrator", "Operator")
CORVANE_EVENTS_ENUM(DesignNodeKind, Surface, "design", "feature", "task", "aspect", "item", "surface")
CORVANE_EVENTS_ENUM(DesignNodeStatus, Changed, "draft", "confirmed", "changed")
CORVANE_EVENTS_ENUM(DesignFacet, Rules, "happy-path", "edge-cases", "rules")
CORVANE_EVENTS_ENUM(DesignProvenance, NeedsYourCall, "stated", "sensible-default", "assumed", "needs-your-call")
CORVANE_EVENTS_ENUM(AdjudicationDecision, Abort, "Proceed", "Abort")

#undef CORVANE_EVENTS_ENUM

}  // namespace corvane::events
