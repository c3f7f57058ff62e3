#include "events/payloads_design.h"

#include <span>

#include "base/json/record.h"

namespace corvane::events::payload {

namespace {

using json::field;
using json::record;

constexpr json::RecordDesc kDesignDocumentOpened =
    record("struct variant EventPayload::DesignDocumentOpened", std::span<const json::FieldDesc>{});

constexpr json::FieldDesc kDesignNodeUpsertedFields[] = {
    field<&DesignNodeUpserted::node>("node"),
};
constexpr json::RecordDesc kDesignNodeUpserted =
    record("struct variant EventPayload::DesignNodeUpserted", kDesignNodeUpsertedFields);

constexpr json::FieldDesc kDesignNodeRemovedFields[] = {
    field<&DesignNodeRemoved::id>("id"),
    field<&DesignNodeRemoved::reason>("reason"),
};
constexpr json::RecordDesc kDesignNodeRemoved =
    record("struct variant EventPayload::DesignNodeRemoved", kDesignNodeRemovedFields);

constexpr json::FieldDesc kDesignNodeRatifiedFields[] = {
    field<&DesignNodeRatified::id>("id"),
};
constexpr json::RecordDesc kDesignNodeRatified =
    record("struct variant EventPayload::DesignNodeRatified", kDesignNodeRatifiedFields);

constexpr json::FieldDesc kDesignRiskAcknowledgedFields[] = {
    field<&DesignRiskAcknowledged::id>("id"),
};
constexpr json::RecordDesc kDesignRiskAcknowledged =
    record("struct variant EventPayload::DesignRiskAcknowledged", kDesignRiskAcknowledgedFields);

constexpr json::FieldDesc kDesignNodeRevealedFields[] = {
    field<&DesignNodeRevealed::id>("id"),
};
constexpr json::RecordDesc kDesignNodeRevealed =
    record("struct variant EventPayload::DesignNodeRevealed", kDesignNodeRevealedFields);

constexpr json::FieldDesc kDesignNodeEditedFields[] = {
    field<&DesignNodeEdited::id>("id"),
    field<&DesignNodeEdited::title>("title"),
    field<&DesignNodeEdited::body>("body"),
};
constexpr json::RecordDesc kDesignNodeEdited = record("struct variant EventPayload::DesignNodeEdited", kDesignNodeEditedFields);

constexpr json::FieldDesc kDesignNoteAttachedFields[] = {
    field<&DesignNoteAttached::id>("id"),
    field<&DesignNoteAttached::note>("note"),
};
constexpr json::RecordDesc kDesignNoteAttached =
    record("struct variant EventPayload::DesignNoteAttached", kDesignNoteAttachedFields);

constexpr json::FieldDesc kDesignNoteEditedFields[] = {
    field<&DesignNoteEdited::id>("id"),
    field<&DesignNoteEdited::seq>("seq"),
    field<&DesignNoteEdited::text>("text"),
};
constexpr json::RecordDesc kDesignNoteEdited = record("struct variant EventPayload::DesignNoteEdited", kDesignNoteEditedFields);

constexpr json::FieldDesc kDesignNoteRemovedFields[] = {
    field<&DesignNoteRemoved::id>("id"),
    field<&DesignNoteRemoved::seq>("seq"),
};
constexpr json::RecordDesc kDesignNoteRemoved =
    record("struct variant EventPayload::DesignNoteRemoved", kDesignNoteRemovedFields);

}  // namespace

const json::RecordDesc& DesignDocumentOpened::json_record() { return kDesignDocumentOpened; }
const json::RecordDesc& DesignNodeUpserted::json_record() { return kDesignNodeUpserted; }
const json::RecordDesc& DesignNodeRemoved::json_record() { return kDesignNodeRemoved; }
const json::RecordDesc& DesignNodeRatified::json_record() { return kDesignNodeRatified; }
const json::RecordDesc& DesignRiskAcknowledged::json_record() { return kDesignRiskAcknowledged; }
const json::RecordDesc& DesignNodeRevealed::json_record() { return kDesignNodeRevealed; }
const json::RecordDesc& DesignNodeEdited::json_record() { return kDesignNodeEdited; }
const json::RecordDesc& DesignNoteAttached::json_record() { return kDesignNoteAttached; }
const json::RecordDesc& DesignNoteEdited::json_record() { return kDesignNoteEdited; }
const json::RecordDesc& DesignNoteRemoved::json_record() { return kDesignNoteRemoved; }

}  // namespace corvane::events::payload
