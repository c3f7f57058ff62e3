#include "events/payload_tags.h"

#include <iterator>

#include "base/json/enums.h"

namespace corvane::events {

namespace {

constexpr std::string_view kTags[] = {
    "RunStarted",
    "RunFinished",
    "SessionModelBindingChanged",
    "SessionRoleBindingPrepared",
    "SessionContextUsageUpdated",
    "SessionPermissionModeSet",
    "SessionTitleSet",
    "SessionArchived",
    "WorkflowPhaseEntered",
    "Compaction",
    "ArtifactCommitted",
    "DesignDocumentOpened",
    "ToolUseAppended",
    "ToolResultAppended",
    "ToolResultOffloaded",
    "FileChanged",
    "EscalationParked",
    "AwaitingHumanEntered",
    "RulingApplied",
    "Spawn",
    "LlmCallStarted",
    "LlmCallCompleted",
    "LlmCallCancelled",
    "LlmCallFailed",
    "EmbeddingCallStarted",
    "EmbeddingCallCompleted",
    "EmbeddingCallFailed",
    "RerankCallStarted",
    "RerankCallCompleted",
    "RerankCallFailed",
    "CallCostResolved",
    "CostResolutionPending",
    "CostResolutionAbandoned",
    "PromptReceived",
    "AssistantThinkingAppended",
    "AssistantTextAppended",
    "AgentMessage",
    "OutboundSend",
    "MemoryAppended",
    "MemoryRecallPerformed",
    "ConsolidationRequested",
    "PreConsolidatorClaimed",
    "ConsolidationDraftEmitted",
    "ConsolidationFinalized",
    "ConsolidationAborted",
    "OperatorMemoryAuthored",
    "WorkflowComposed",
    "WorkflowWorkspaceBound",
    "WorkflowReviewed",
    "WorkflowPhaseCompleted",
    "MemoryRecalled",
    "Ack",
    "FileFreed",
    "ContextInjected",
    "TodoWritten",
    "ObserverVerdict",
    "ObserverNudgeDelivered",
    "WebSearchPerformed",
    "SessionScope",
    "CustomSubagentIdentity",
    "WorkflowPhaseApproved",
    "WorkflowPhaseReturned",
    "WorkflowEnded",
    "AssistantInterrupted",
    "TurnFailed",
    "DesignNodeUpserted",
    "DesignNodeRemoved",
    "DesignNodeRatified",
    "DesignRiskAcknowledged",
    "DesignNodeEdited",
    "DesignNoteAttached",
    "DesignNoteEdited",
    "DesignNoteRemoved",
    "UserQuestionPosed",
    "UserAnswerReceived",
    "DesignNodeRevealed",
    "AssistantReasoningDetails",
    "ProjectLifecycleChanged",
    "ProjectFileRestored",
    "PauseDecision",
    "PauseParkedSessions",
    "PermissionPostureChanged",
};
static_assert(std::size(kTags) == kPayloadTagCount);
constexpr json::EnumDesc kTagEnum{"EventPayload", kTags};

}  // namespace

std::span<const std::string_view> payload_tags() { return kTags; }

const json::EnumDesc& payload_tag_enum() { return kTagEnum; }

}  // namespace corvane::events
