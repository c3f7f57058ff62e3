#pragma once
// Payloads of the calls the model router makes on a scope's behalf: chat, embedding and rerank calls from
// start to end, the settling of a call's cost after the fact, and the citations of a web search.
//
// The events of one call share its `call_id` (the text of a fresh UUID v7, never parsed back) and refer to
// nothing else: a reader joins a call's start, end and cost by that text alone.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/compact_string.h"
#include "base/hash.h"
#include "base/json/codec.h"
#include "base/uuid.h"
#include "events/carried_records.h"
#include "events/enums.h"

namespace corvane::events::payload {

struct LlmCallStarted {
  CompactString call_id;
  CompactString role;  // the role name the call was made for, any text ("web_search" for the search executor)
  CompactString model;
  CompactString upstream;
  hash::Digest32 request_canonical_hash{};
  std::optional<Uuid> project_id;
  // Left out of the text while it is OpenRouter, and read as OpenRouter when missing (also when the
  // positional form stops before it), so the records written before plans existed still read.
  EndpointKind kind = EndpointKind::OpenRouter;

  static const json::RecordDesc& json_record();
  friend bool operator==(const LlmCallStarted&, const LlmCallStarted&) = default;
};

struct LlmCallCompleted {
  CompactString call_id;
  FinishReason finish_reason{};
  std::uint32_t prompt_tokens = 0;
  std::uint32_t completion_tokens = 0;
  std::uint32_t reasoning_tokens = 0;
  std::uint32_t cached_tokens = 0;
  std::uint32_t cache_write_tokens = 0;
  std::optional<std::uint64_t> cost_usd_micros;  // written as null when unknown
  // Left out of the text when none; the positional form may stop before it.
  std::optional<std::uint64_t> plan_credits_micros;

  static const json::RecordDesc& json_record();
  friend bool operator==(const LlmCallCompleted&, const LlmCallCompleted&) = default;
};

struct LlmCallCancelled {
  CompactString call_id;
  CompactString by_actor;

  static const json::RecordDesc& json_record();
  friend bool operator==(const LlmCallCancelled&, const LlmCallCancelled&) = default;
};

// The three failed-call variants have the same fields; only the tag and kind tell them apart.
struct LlmCallFailed {
  CompactString call_id;
  CompactString reason;  // the router's one-line rendering of the failure
  bool retryable = false;  // as the router classes the failure

  static const json::RecordDesc& json_record();
  friend bool operator==(const LlmCallFailed&, const LlmCallFailed&) = default;
};

struct EmbeddingCallStarted {
  CompactString call_id;
  CompactString model;
  std::uint32_t input_count = 0;
  hash::Digest32 request_canonical_hash{};
  std::optional<Uuid> project_id;

  static const json::RecordDesc& json_record();
  friend bool operator==(const EmbeddingCallStarted&, const EmbeddingCallStarted&) = default;
};

struct EmbeddingCallCompleted {
  CompactString call_id;
  std::uint32_t prompt_tokens = 0;
  std::uint32_t total_tokens = 0;
  std::optional<std::uint64_t> cost_usd_micros;

  static const json::RecordDesc& json_record();
  friend bool operator==(const EmbeddingCallCompleted&, const EmbeddingCallCompleted&) = default;
};

struct EmbeddingCallFailed {
  CompactString call_id;
  CompactString reason;
  bool retryable = false;

  static const json::RecordDesc& json_record();
  friend bool operator==(const EmbeddingCallFailed&, const EmbeddingCallFailed&) = default;
};

struct RerankCallStarted {
  CompactString call_id;
  CompactString model;
  std::uint32_t query_chars = 0;  // Unicode scalar values, not bytes
  std::uint32_t document_count = 0;
  hash::Digest32 request_canonical_hash{};
  std::optional<Uuid> project_id;

  static const json::RecordDesc& json_record();
  friend bool operator==(const RerankCallStarted&, const RerankCallStarted&) = default;
};

struct RerankCallCompleted {
  CompactString call_id;
  std::uint32_t total_tokens = 0;
  std::optional<std::uint64_t> cost_usd_micros;

  static const json::RecordDesc& json_record();
  friend bool operator==(const RerankCallCompleted&, const RerankCallCompleted&) = default;
};

struct RerankCallFailed {
  CompactString call_id;
  CompactString reason;
  bool retryable = false;

  static const json::RecordDesc& json_record();
  friend bool operator==(const RerankCallFailed&, const RerankCallFailed&) = default;
};

// The cost of an earlier call, known only after its completion event. Never null: null is refused.
struct CallCostResolved {
  CompactString call_id;
  std::uint64_t cost_usd_micros = 0;

  static const json::RecordDesc& json_record();
  friend bool operator==(const CallCostResolved&, const CallCostResolved&) = default;
};

// The cost is still to be looked up under the upstream's generation id; an open resolution is taken up
// again at start until a resolved or abandoned event of the same call closes it.
struct CostResolutionPending {
  CompactString call_id;
  CompactString generation_id;

  static const json::RecordDesc& json_record();
  friend bool operator==(const CostResolutionPending&, const CostResolutionPending&) = default;
};

struct CostResolutionAbandoned {
  CompactString call_id;
  CompactString reason;

  static const json::RecordDesc& json_record();
  friend bool operator==(const CostResolutionAbandoned&, const CostResolutionAbandoned&) = default;
};

struct WebSearchPerformed {
  CompactString call_id;  // the model call that ran the search
  std::vector<UrlCitation> citations;

  static const json::RecordDesc& json_record();
  friend bool operator==(const WebSearchPerformed&, const WebSearchPerformed&) = default;
};

}  // namespace corvane::events::payload
