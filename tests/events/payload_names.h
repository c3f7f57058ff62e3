#pragma once
// The 82 payload names in their wire order, written out by hand: the refusal of an unknown name quotes
// them all, and a test that built its expectation from the code's own table would agree with any
// reordering, dropped or misspelled name in that table.
#include <array>
#include <string>
#include <string_view>

namespace corvane::events::payload_names {

inline constexpr std::array<std::string_view, 82> kInWireOrder = {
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

// "`RunStarted`, `RunFinished`, ..." as the refusal quotes them.
inline std::string quoted_list() {
  std::string out;
  for (std::string_view name : kInWireOrder) {
    if (!out.empty()) out += ", ";
    out += '`';
    out += name;
    out += '`';
  }
  return out;
}

}  // namespace corvane::events::payload_names
