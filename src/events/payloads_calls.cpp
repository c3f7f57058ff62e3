#include "events/payloads_calls.h"

#include "base/json/record.h"

namespace corvane::events::payload {

namespace {

using json::field;
using json::Presence;
using json::record;
using json::WriteRule;

constexpr json::FieldDesc kLlmCallStartedFields[] = {
    field<&LlmCallStarted::call_id>("call_id"),
    field<&LlmCallStarted::role>("role"),
    field<&LlmCallStarted::model>("model"),
    field<&LlmCallStarted::upstream>("upstream"),
    field<&LlmCallStarted::request_canonical_hash>("request_canonical_hash"),
    field<&LlmCallStarted::project_id>("project_id"),
    field<&LlmCallStarted::kind>("kind", Presence::Defaulted, WriteRule::OmitWhenDefault),
};
constexpr json::RecordDesc kLlmCallStarted = record("struct variant EventPayload::LlmCallStarted", kLlmCallStartedFields);

constexpr json::FieldDesc kLlmCallCompletedFields[] = {
    field<&LlmCallCompleted::call_id>("call_id"),
    field<&LlmCallCompleted::finish_reason>("finish_reason"),
    field<&LlmCallCompleted::prompt_tokens>("prompt_tokens"),
    field<&LlmCallCompleted::completion_tokens>("completion_tokens"),
    field<&LlmCallCompleted::reasoning_tokens>("reasoning_tokens"),
    field<&LlmCallCompleted::cached_tokens>("cached_tokens"),
    field<&LlmCallCompleted::cache_write_tokens>("cache_write_tokens"),
    field<&LlmCallCompleted::cost_usd_micros>("cost_usd_micros"),
    field<&LlmCallCompleted::plan_credits_micros>("plan_credits_micros", Presence::Defaulted,
                                                  WriteRule::OmitWhenDefault),
};
constexpr json::RecordDesc kLlmCallCompleted =
    record("struct variant EventPayload::LlmCallCompleted", kLlmCallCompletedFields);

constexpr json::FieldDesc kLlmCallCancelledFields[] = {
    field<&LlmCallCancelled::call_id>("call_id"),
    field<&LlmCallCancelled::by_actor>("by_actor"),
};
constexpr json::RecordDesc kLlmCallCancelled =
    record("struct variant EventPayload::LlmCallCancelled", kLlmCallCancelledFields);

constexpr json::FieldDesc kLlmCallFailedFields[] = {
    field<&LlmCallFailed::call_id>("call_id"),
    field<&LlmCallFailed::reason>("reason"),
    field<&LlmCallFailed::retryable>("retryable"),
};
constexpr json::RecordDesc kLlmCallFailed = record("struct variant EventPayload::LlmCallFailed", kLlmCallFailedFields);

constexpr json::FieldDesc kEmbeddingCallStartedFields[] = {
    field<&EmbeddingCallStarted::call_id>("call_id"),
    field<&EmbeddingCallStarted::model>("model"),
    field<&EmbeddingCallStarted::input_count>("input_count"),
    field<&EmbeddingCallStarted::request_canonical_hash>("request_canonical_hash"),
    field<&EmbeddingCallStarted::project_id>("project_id"),
};
constexpr json::RecordDesc kEmbeddingCallStarted =
    record("struct variant EventPayload::EmbeddingCallStarted", kEmbeddingCallStartedFields);

constexpr json::FieldDesc kEmbeddingCallCompletedFields[] = {
    field<&EmbeddingCallCompleted::call_id>("call_id"),
    field<&EmbeddingCallCompleted::prompt_tokens>("prompt_tokens"),
    field<&EmbeddingCallCompleted::total_tokens>("total_tokens"),
    field<&EmbeddingCallCompleted::cost_usd_micros>("cost_usd_micros"),
};
constexpr json::RecordDesc kEmbeddingCallCompleted =
    record("struct variant EventPayload::EmbeddingCallCompleted", kEmbeddingCallCompletedFields);

constexpr json::FieldDesc kEmbeddingCallFailedFields[] = {
    field<&EmbeddingCallFailed::call_id>("call_id"),
    field<&EmbeddingCallFailed::reason>("reason"),
    field<&EmbeddingCallFailed::retryable>("retryable"),
};
constexpr json::RecordDesc kEmbeddingCallFailed =
    record("struct variant EventPayload::EmbeddingCallFailed", kEmbeddingCallFailedFields);

constexpr json::FieldDesc kRerankCallStartedFields[] = {
    field<&RerankCallStarted::call_id>("call_id"),
    field<&RerankCallStarted::model>("model"),
    field<&RerankCallStarted::query_chars>("query_chars"),
    field<&RerankCallStarted::document_count>("document_count"),
    field<&RerankCallStarted::request_canonical_hash>("request_canonical_hash"),
    field<&RerankCallStarted::project_id>("project_id"),
};
constexpr json::RecordDesc kRerankCallStarted =
    record("struct variant EventPayload::RerankCallStarted", kRerankCallStartedFields);

constexpr json::FieldDesc kRerankCallCompletedFields[] = {
    field<&RerankCallCompleted::call_id>("call_id"),
    field<&RerankCallCompleted::total_tokens>("total_tokens"),
    field<&RerankCallCompleted::cost_usd_micros>("cost_usd_micros"),
};
constexpr json::RecordDesc kRerankCallCompleted =
    record("struct variant EventPayload::RerankCallCompleted", kRerankCallCompletedFields);

constexpr json::FieldDesc kRerankCallFailedFields[] = {
    field<&RerankCallFailed::call_id>("call_id"),
    field<&RerankCallFailed::reason>("reason"),
    field<&RerankCallFailed::retryable>("retryable"),
};
constexpr json::RecordDesc kRerankCallFailed =
    record("struct variant EventPayload::RerankCallFailed", kRerankCallFailedFields);

constexpr json::FieldDesc kCallCostResolvedFields[] = {
    field<&CallCostResolved::call_id>("call_id"),
    field<&CallCostResolved::cost_usd_micros>("cost_usd_micros"),
};
constexpr json::RecordDesc kCallCostResolved =
    record("struct variant EventPayload::CallCostResolved", kCallCostResolvedFields);

constexpr json::FieldDesc kCostResolutionPendingFields[] = {
    field<&CostResolutionPending::call_id>("call_id"),
    field<&CostResolutionPending::generation_id>("generation_id"),
};
constexpr json::RecordDesc kCostResolutionPending =
    record("struct variant EventPayload::CostResolutionPending", kCostResolutionPendingFields);

constexpr json::FieldDesc kCostResolutionAbandonedFields[] = {
    field<&CostResolutionAbandoned::call_id>("call_id"),
    field<&CostResolutionAbandoned::reason>("reason"),
};
constexpr json::RecordDesc kCostResolutionAbandoned =
    record("struct variant EventPayload::CostResolutionAbandoned", kCostResolutionAbandonedFields);

constexpr json::FieldDesc kWebSearchPerformedFields[] = {
    field<&WebSearchPerformed::call_id>("call_id"),
    field<&WebSearchPerformed::citations>("citations"),
};
constexpr json::RecordDesc kWebSearchPerformed =
    record("struct variant EventPayload::WebSearchPerformed", kWebSearchPerformedFields);

}  // namespace

const json::RecordDesc& LlmCallStarted::json_record() { return kLlmCallStarted; }
const json::RecordDesc& LlmCallCompleted::json_record() { return kLlmCallCompleted; }
const json::RecordDesc& LlmCallCancelled::json_record() { return kLlmCallCancelled; }
const json::RecordDesc& LlmCallFailed::json_record() { return kLlmCallFailed; }
const json::RecordDesc& EmbeddingCallStarted::json_record() { return kEmbeddingCallStarted; }
const json::RecordDesc& EmbeddingCallCompleted::json_record() { return kEmbeddingCallCompleted; }
const json::RecordDesc& EmbeddingCallFailed::json_record() { return kEmbeddingCallFailed; }
const json::RecordDesc& RerankCallStarted::json_record() { return kRerankCallStarted; }
const json::RecordDesc& RerankCallCompleted::json_record() { return kRerankCallCompleted; }
const json::RecordDesc& RerankCallFailed::json_record() { return kRerankCallFailed; }
const json::RecordDesc& CallCostResolved::json_record() { return kCallCostResolved; }
const json::RecordDesc& CostResolutionPending::json_record() { return kCostResolutionPending; }
const json::RecordDesc& CostResolutionAbandoned::json_record() { return kCostResolutionAbandoned; }
const json::RecordDesc& WebSearchPerformed::json_record() { return kWebSearchPerformed; }

}  // namespace corvane::events::payload
