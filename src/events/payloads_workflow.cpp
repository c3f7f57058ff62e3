#include "events/payloads_workflow.h"

#include "base/json/record.h"

namespace corvane::events::payload {

namespace {

using json::field;
using json::Presence;
using json::record;

constexpr json::FieldDesc kWorkflowComposedFields[] = {
    field<&WorkflowComposed::workflow_id>("workflow_id"),
    field<&WorkflowComposed::revision>("revision"),
    field<&WorkflowComposed::phases>("phases"),
};
constexpr json::RecordDesc kWorkflowComposed =
    record("struct variant EventPayload::WorkflowComposed", kWorkflowComposedFields);

constexpr json::FieldDesc kWorkflowWorkspaceBoundFields[] = {
    field<&WorkflowWorkspaceBound::workflow_id>("workflow_id"),
    field<&WorkflowWorkspaceBound::isolated>("isolated"),
};
constexpr json::RecordDesc kWorkflowWorkspaceBound =
    record("struct variant EventPayload::WorkflowWorkspaceBound", kWorkflowWorkspaceBoundFields);

constexpr json::FieldDesc kWorkflowReviewedFields[] = {
    field<&WorkflowReviewed::workflow_id>("workflow_id"),
    field<&WorkflowReviewed::revision>("revision"),
    field<&WorkflowReviewed::verdict>("verdict"),
};
constexpr json::RecordDesc kWorkflowReviewed =
    record("struct variant EventPayload::WorkflowReviewed", kWorkflowReviewedFields);

constexpr json::FieldDesc kWorkflowPhaseEnteredFields[] = {
    field<&WorkflowPhaseEntered::workflow_id>("workflow_id"),
    field<&WorkflowPhaseEntered::phase>("phase"),
    field<&WorkflowPhaseEntered::kind>("kind", Presence::Defaulted),
};
constexpr json::RecordDesc kWorkflowPhaseEntered =
    record("struct variant EventPayload::WorkflowPhaseEntered", kWorkflowPhaseEnteredFields);

constexpr json::FieldDesc kWorkflowPhaseCompletedFields[] = {
    field<&WorkflowPhaseCompleted::workflow_id>("workflow_id"),
    field<&WorkflowPhaseCompleted::phase>("phase"),
    field<&WorkflowPhaseCompleted::outcome>("outcome"),
};
constexpr json::RecordDesc kWorkflowPhaseCompleted =
    record("struct variant EventPayload::WorkflowPhaseCompleted", kWorkflowPhaseCompletedFields);

constexpr json::FieldDesc kWorkflowPhaseApprovedFields[] = {
    field<&WorkflowPhaseApproved::workflow_id>("workflow_id"),
    field<&WorkflowPhaseApproved::phase>("phase"),
};
constexpr json::RecordDesc kWorkflowPhaseApproved =
    record("struct variant EventPayload::WorkflowPhaseApproved", kWorkflowPhaseApprovedFields);

constexpr json::FieldDesc kWorkflowPhaseReturnedFields[] = {
    field<&WorkflowPhaseReturned::workflow_id>("workflow_id"),
    field<&WorkflowPhaseReturned::phase>("phase"),
    field<&WorkflowPhaseReturned::reason>("reason"),
};
constexpr json::RecordDesc kWorkflowPhaseReturned =
    record("struct variant EventPayload::WorkflowPhaseReturned", kWorkflowPhaseReturnedFields);

constexpr json::FieldDesc kArtifactCommittedFields[] = {
    field<&ArtifactCommitted::workflow_id>("workflow_id"),
    field<&ArtifactCommitted::kind>("kind"),
    field<&ArtifactCommitted::paths>("paths"),
    field<&ArtifactCommitted::content_hash>("content_hash"),
    field<&ArtifactCommitted::design_source>("design_source"),
};
constexpr json::RecordDesc kArtifactCommitted =
    record("struct variant EventPayload::ArtifactCommitted", kArtifactCommittedFields);

constexpr json::FieldDesc kWorkflowEndedFields[] = {
    field<&WorkflowEnded::workflow_id>("workflow_id"),
    field<&WorkflowEnded::state>("state"),
};
constexpr json::RecordDesc kWorkflowEnded = record("struct variant EventPayload::WorkflowEnded", kWorkflowEndedFields);

}  // namespace

const json::RecordDesc& WorkflowComposed::json_record() { return kWorkflowComposed; }
const json::RecordDesc& WorkflowWorkspaceBound::json_record() { return kWorkflowWorkspaceBound; }
const json::RecordDesc& WorkflowReviewed::json_record() { return kWorkflowReviewed; }
const json::RecordDesc& WorkflowPhaseEntered::json_record() { return kWorkflowPhaseEntered; }
const json::RecordDesc& WorkflowPhaseCompleted::json_record() { return kWorkflowPhaseCompleted; }
const json::RecordDesc& WorkflowPhaseApproved::json_record() { return kWorkflowPhaseApproved; }
const json::RecordDesc& WorkflowPhaseReturned::json_record() { return kWorkflowPhaseReturned; }
const json::RecordDesc& ArtifactCommitted::json_record() { return kArtifactCommitted; }
const json::RecordDesc& WorkflowEnded::json_record() { return kWorkflowEnded; }

}  // namespace corvane::events::payload
