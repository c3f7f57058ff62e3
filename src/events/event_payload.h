#pragma once
// EventPayload: everything an event log records, one value of a closed set of 82 typed variants plus
// Unrecognized (stored text this build does not decode).
//
// Each typed variant is a plain struct in namespace `payload` with its own field table, defined in a group
// header (payloads_run.h, payloads_tool.h, ...); EventPayload::RunStarted names payload::RunStarted. The
// list below fixes every variant's position, its name (also its JSON tag) and its dotted kind string;
// the variant's position is its index in `EventPayload::v`.
//
// JSON form: an object with one member, the variant's name, holding the variant's fields as an object
// in table order ({"FileFreed":{"path":"docs/notes.txt"}}); the three bus variants hold their BusMessage
// object directly. Reading takes the fields in any order, skips unknown keys, refuses repeats, and also
// takes the fields as an array in table order.
//
// A variant's body is found through its type: a struct with `static const json::RecordDesc&
// json_record()` (expecting text "struct variant EventPayload::<Name>"), or one with a BusMessage
// `message` for the three bus variants. The envelope itself holds no per-variant code.
#include <array>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/json/decode_error.h"
#include "events/event_log_error.h"
#include "events/payloads_bus.h"
#include "events/payloads_calls.h"
#include "events/payloads_design.h"
#include "events/payloads_memory.h"
#include "events/payloads_project.h"
#include "events/payloads_question.h"
#include "events/payloads_run.h"
#include "events/payloads_session.h"
#include "events/payloads_tool.h"
#include "events/payloads_turn.h"
#include "events/payloads_workflow.h"

// X(Name, kind string), in index order 0..81.
#define CORVANE_EVENT_PAYLOADS(X)                                         \
  X(RunStarted, "run.started")                                            \
  X(RunFinished, "run.finished")                                          \
  X(SessionModelBindingChanged, "session.model_binding.changed")          \
  X(SessionRoleBindingPrepared, "session.role_binding.prepared")          \
  X(SessionContextUsageUpdated, "session.context_usage.updated")          \
  X(SessionPermissionModeSet, "session.permission_mode.set")              \
  X(SessionTitleSet, "session.title.set")                                 \
  X(SessionArchived, "session.archived")                                  \
  X(WorkflowPhaseEntered, "workflow.phase.entered")                       \
  X(Compaction, "compaction")                                             \
  X(ArtifactCommitted, "workflow.artifact.committed")                     \
  X(DesignDocumentOpened, "design.document.opened")                       \
  X(ToolUseAppended, "tool.use.appended")                                 \
  X(ToolResultAppended, "tool.result.appended")                           \
  X(ToolResultOffloaded, "tool.result.offloaded")                         \
  X(FileChanged, "file.changed")                                          \
  X(EscalationParked, "escalation.parked")                                \
  X(AwaitingHumanEntered, "awaiting_human.entered")                       \
  X(RulingApplied, "ruling.applied")                                      \
  X(Spawn, "spawn")                                                       \
  X(LlmCallStarted, "llm.call.started")                                   \
  X(LlmCallCompleted, "llm.call.completed")                               \
  X(LlmCallCancelled, "llm.call.cancelled")                               \
  X(LlmCallFailed, "llm.call.failed")                                     \
  X(EmbeddingCallStarted, "embedding.call.started")                       \
  X(EmbeddingCallCompleted, "embedding.call.completed")                   \
  X(EmbeddingCallFailed, "embedding.call.failed")                         \
  X(RerankCallStarted, "rerank.call.started")                             \
  X(RerankCallCompleted, "rerank.call.completed")                         \
  X(RerankCallFailed, "rerank.call.failed")                               \
  X(CallCostResolved, "call.cost.resolved")                               \
  X(CostResolutionPending, "call.cost.resolution.pending")                \
  X(CostResolutionAbandoned, "call.cost.resolution.abandoned")            \
  X(PromptReceived, "prompt.received")                                    \
  X(AssistantThinkingAppended, "assistant.thinking.appended")             \
  X(AssistantTextAppended, "assistant.text.appended")                     \
  X(AgentMessage, "bus.agent_message")                                    \
  X(OutboundSend, "bus.outbound_send")                                    \
  X(MemoryAppended, "memory.appended")                                    \
  X(MemoryRecallPerformed, "memory.recall.performed")                     \
  X(ConsolidationRequested, "memory.consolidation.requested")             \
  X(PreConsolidatorClaimed, "memory.pre_consolidator.claimed")            \
  X(ConsolidationDraftEmitted, "memory.consolidation.draft.emitted")      \
  X(ConsolidationFinalized, "memory.consolidation.finalized")             \
  X(ConsolidationAborted, "memory.consolidation.aborted")                 \
  X(OperatorMemoryAuthored, "memory.operator.authored")                   \
  X(WorkflowComposed, "workflow.composed")                                \
  X(WorkflowWorkspaceBound, "workflow.workspace.bound")                   \
  X(WorkflowReviewed, "workflow.reviewed")                                \
  X(WorkflowPhaseCompleted, "workflow.phase.completed")                   \
  X(MemoryRecalled, "memory.recalled")                                    \
  X(Ack, "bus.ack")                                                       \
  X(FileFreed, "file.freed")                                              \
  X(ContextInjected, "context.injected")                                  \
  X(TodoWritten, "todo.written")                                          \
  X(ObserverVerdict, "observer.verdict")                                  \
  X(ObserverNudgeDelivered, "observer.nudge.delivered")                   \
  X(WebSearchPerformed, "web.search.performed")                           \
  X(SessionScope, "session.scope")                                        \
  X(CustomSubagentIdentity, "custom_subagent.identity")                   \
  X(WorkflowPhaseApproved, "workflow.phase.approved")                     \
  X(WorkflowPhaseReturned, "workflow.phase.returned")                     \
  X(WorkflowEnded, "workflow.ended")                                      \
  X(AssistantInterrupted, "assistant.interrupted")                        \
  X(TurnFailed, "turn.failed")                                            \
  X(DesignNodeUpserted, "design.node.upserted")                           \
  X(DesignNodeRemoved, "design.node.removed")                             \
  X(DesignNodeRatified, "design.node.ratified")                           \
  X(DesignRiskAcknowledged, "design.risk.acknowledged")                   \
  X(DesignNodeEdited, "design.node.edited")                               \
  X(DesignNoteAttached, "design.node.note_attached")                      \
  X(DesignNoteEdited, "design.node.note_edited")                          \
  X(DesignNoteRemoved, "design.node.note_removed")                        \
  X(UserQuestionPosed, "user_question.posed")                             \
  X(UserAnswerReceived, "user_question.answered")                         \
  X(DesignNodeRevealed, "design.node.revealed")                           \
  X(AssistantReasoningDetails, "assistant.reasoning_details")             \
  X(ProjectLifecycleChanged, "project.lifecycle.changed")                 \
  X(ProjectFileRestored, "project.file.restored")                         \
  X(PauseDecision, "pause.decision")                                      \
  X(PauseParkedSessions, "pause.parked_sessions")                         \
  X(PermissionPostureChanged, "permission.posture.changed")

namespace corvane::json {
class Reader;
}

namespace corvane::events {

namespace payload {

// A stored payload this build could not decode, kept as the exact text read. It can be shown and kept
// but never written again.
struct Unrecognized {
  std::string text;
  friend bool operator==(const Unrecognized&, const Unrecognized&) = default;
};

}  // namespace payload

struct EventPayload {
#define CORVANE_EVENT_PAYLOAD_ALIAS(Name, kind_text) using Name = payload::Name;
  CORVANE_EVENT_PAYLOADS(CORVANE_EVENT_PAYLOAD_ALIAS)
#undef CORVANE_EVENT_PAYLOAD_ALIAS
  using Unrecognized = payload::Unrecognized;

#define CORVANE_EVENT_PAYLOAD_TYPE(Name, kind_text) payload::Name,
  using Variant = std::variant<CORVANE_EVENT_PAYLOADS(CORVANE_EVENT_PAYLOAD_TYPE) payload::Unrecognized>;
#undef CORVANE_EVENT_PAYLOAD_TYPE

  static constexpr std::size_t kTypedCount = 82;
  static constexpr std::size_t kUnrecognizedIndex = 82;

  // The names of the typed variants in index order: the JSON tags the decoder accepts.
#define CORVANE_EVENT_PAYLOAD_NAME(Name, kind_text) std::string_view(#Name),
  static constexpr std::array<std::string_view, kTypedCount> VARIANT_NAMES{
      CORVANE_EVENT_PAYLOADS(CORVANE_EVENT_PAYLOAD_NAME)};
#undef CORVANE_EVENT_PAYLOAD_NAME
  // The kind string of every variant in index order, "unrecognized" last.
#define CORVANE_EVENT_PAYLOAD_KIND(Name, kind_text) std::string_view(kind_text),
  static constexpr std::array<std::string_view, kTypedCount + 1> KINDS{
      CORVANE_EVENT_PAYLOADS(CORVANE_EVENT_PAYLOAD_KIND) std::string_view("unrecognized")};
#undef CORVANE_EVENT_PAYLOAD_KIND

  Variant v;

  // The dotted kind string of the held variant; "unrecognized" for Unrecognized whatever kind its row
  // stored. Static text.
  std::string_view kind() const { return KINDS[v.index()]; }
  // The variant's name ("RunStarted", ..., "Unrecognized").
  std::string_view variant_name() const;

  // Appends the compact JSON text to `out`. Fails, leaving `out` as it was, for Unrecognized ("the enum
  // variant EventPayload::Unrecognized cannot be serialized") and for a payload that could not be read
  // back: a field holding a generic JSON value that opens more containers than the reader's 127 levels
  // leave after the payload object and the body (125). Only such fields of the variant itself are
  // judged, so generic values belong in the variant, not in a record nested in it.
  std::expected<void, JsonEncodeError> write_json(std::string& out) const;
  std::expected<std::string, JsonEncodeError> to_json() const;

  // The typed decoder: one payload from a whole text, or the reader's failure with its position. Never
  // gives Unrecognized.
  static json::Result<EventPayload> from_json(std::string_view text);
  // The same decoder at a reader's position, for payloads inside a larger text (a stored list of
  // payloads): reads one payload into `out` and leaves the reader after it. A failure may be unplaced.
  static json::Status read_json(json::Reader& r, EventPayload& out);

  friend bool operator==(const EventPayload&, const EventPayload&) = default;
};

// How the event reader takes a stored payload text back.
struct StoredPayload {
  EventPayload payload;
  // Set when `payload` is Unrecognized: why the typed decoder refused the text (for the reader's warning).
  std::optional<json::DecodeError> unrecognized_because;
};

// The row decoder's step: the typed payload; or, when the typed decoder refuses a text that still reads
// as a JSON object (within the same nesting allowance), Unrecognized holding the text unchanged. Any other
// text fails with the typed decoder's error, whose message() the reader shows after "events.payload JSON
// decode failed: ".
json::Result<StoredPayload> decode_stored_payload(std::string_view text);

}  // namespace corvane::events
