#include "events/payloads_memory.h"

#include "base/json/record.h"

namespace corvane::events::payload {

namespace {

using json::field;
using json::record;

constexpr json::FieldDesc kMemoryAppendedFields[] = {
    field<&MemoryAppended::entry_id>("entry_id"),
    field<&MemoryAppended::content_hash>("content_hash"),
    field<&MemoryAppended::scope>("scope"),
    field<&MemoryAppended::kind>("kind"),
    field<&MemoryAppended::session_id>("session_id"),
    field<&MemoryAppended::source_event_log>("source_event_log"),
    field<&MemoryAppended::source_event_seq>("source_event_seq"),
};
constexpr json::RecordDesc kMemoryAppended = record("struct variant EventPayload::MemoryAppended", kMemoryAppendedFields);

constexpr json::FieldDesc kMemoryRecallPerformedFields[] = {
    field<&MemoryRecallPerformed::query_hash>("query_hash"),
    field<&MemoryRecallPerformed::hits>("hits"),
    field<&MemoryRecallPerformed::scope_filter>("scope_filter"),
    field<&MemoryRecallPerformed::embed_call_id>("embed_call_id"),
    field<&MemoryRecallPerformed::rerank_call_id>("rerank_call_id"),
    field<&MemoryRecallPerformed::degraded>("degraded"),
};
constexpr json::RecordDesc kMemoryRecallPerformed =
    record("struct variant EventPayload::MemoryRecallPerformed", kMemoryRecallPerformedFields);

constexpr json::FieldDesc kMemoryRecalledFields[] = {
    field<&MemoryRecalled::lines>("lines"),
    field<&MemoryRecalled::hits>("hits"),
};
constexpr json::RecordDesc kMemoryRecalled = record("struct variant EventPayload::MemoryRecalled", kMemoryRecalledFields);

constexpr json::FieldDesc kOperatorMemoryAuthoredFields[] = {
    field<&OperatorMemoryAuthored::entry_id>("entry_id"),
    field<&OperatorMemoryAuthored::scope>("scope"),
    field<&OperatorMemoryAuthored::category>("category"),
    field<&OperatorMemoryAuthored::content_hash>("content_hash"),
};
constexpr json::RecordDesc kOperatorMemoryAuthored =
    record("struct variant EventPayload::OperatorMemoryAuthored", kOperatorMemoryAuthoredFields);

constexpr json::FieldDesc kPreConsolidatorClaimedFields[] = {
    field<&PreConsolidatorClaimed::claim_id>("claim_id"),
    field<&PreConsolidatorClaimed::worker_id>("worker_id"),
    field<&PreConsolidatorClaimed::short_id_lo>("short_id_lo"),
    field<&PreConsolidatorClaimed::short_id_hi>("short_id_hi"),
};
constexpr json::RecordDesc kPreConsolidatorClaimed =
    record("struct variant EventPayload::PreConsolidatorClaimed", kPreConsolidatorClaimedFields);

constexpr json::FieldDesc kConsolidationRequestedFields[] = {
    field<&ConsolidationRequested::kind>("kind"),
    field<&ConsolidationRequested::project_scope>("project_scope"),
    field<&ConsolidationRequested::claim_id>("claim_id"),
};
constexpr json::RecordDesc kConsolidationRequested =
    record("struct variant EventPayload::ConsolidationRequested", kConsolidationRequestedFields);

constexpr json::FieldDesc kConsolidationDraftEmittedFields[] = {
    field<&ConsolidationDraftEmitted::draft_id>("draft_id"),
    field<&ConsolidationDraftEmitted::claim_id>("claim_id"),
    field<&ConsolidationDraftEmitted::category>("category"),
    field<&ConsolidationDraftEmitted::scope>("scope"),
    field<&ConsolidationDraftEmitted::content_hash>("content_hash"),
};
constexpr json::RecordDesc kConsolidationDraftEmitted =
    record("struct variant EventPayload::ConsolidationDraftEmitted", kConsolidationDraftEmittedFields);

constexpr json::FieldDesc kConsolidationFinalizedFields[] = {
    field<&ConsolidationFinalized::drain_id>("drain_id"),
    field<&ConsolidationFinalized::produced_long_count>("produced_long_count"),
    field<&ConsolidationFinalized::superseded_long_count>("superseded_long_count"),
    field<&ConsolidationFinalized::llm_call_id>("llm_call_id"),
};
constexpr json::RecordDesc kConsolidationFinalized =
    record("struct variant EventPayload::ConsolidationFinalized", kConsolidationFinalizedFields);

constexpr json::FieldDesc kConsolidationAbortedFields[] = {
    field<&ConsolidationAborted::claim_id>("claim_id"),
    field<&ConsolidationAborted::drain_id>("drain_id"),
    field<&ConsolidationAborted::reason>("reason"),
};
constexpr json::RecordDesc kConsolidationAborted =
    record("struct variant EventPayload::ConsolidationAborted", kConsolidationAbortedFields);

}  // namespace

const json::RecordDesc& MemoryAppended::json_record() { return kMemoryAppended; }
const json::RecordDesc& MemoryRecallPerformed::json_record() { return kMemoryRecallPerformed; }
const json::RecordDesc& MemoryRecalled::json_record() { return kMemoryRecalled; }
const json::RecordDesc& OperatorMemoryAuthored::json_record() { return kOperatorMemoryAuthored; }
const json::RecordDesc& PreConsolidatorClaimed::json_record() { return kPreConsolidatorClaimed; }
const json::RecordDesc& ConsolidationRequested::json_record() { return kConsolidationRequested; }
const json::RecordDesc& ConsolidationDraftEmitted::json_record() { return kConsolidationDraftEmitted; }
const json::RecordDesc& ConsolidationFinalized::json_record() { return kConsolidationFinalized; }
const json::RecordDesc& ConsolidationAborted::json_record() { return kConsolidationAborted; }

}  // namespace corvane::events::payload
