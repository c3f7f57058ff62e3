#pragma once
// Payloads of the long-term memory: entries stored, recalls run and shown to an agent, the steps of
// consolidation (requested, claimed, drafted, finalized, aborted) and entries the operator wrote.
//
// Entry ids are the memory store's signed 64-bit row ids. Scopes, kinds and categories are carried as
// plain text; the memory code gives them their meaning.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/compact_string.h"
#include "base/hash.h"
#include "base/json/codec.h"
#include "events/carried_records.h"
#include "events/enums.h"

namespace corvane::events::payload {

struct MemoryAppended {
  std::int64_t entry_id = 0;
  hash::Digest32 content_hash{};
  CompactString scope;
  CompactString kind;
  CompactString session_id;
  std::optional<CompactString> source_event_log;
  std::optional<std::int64_t> source_event_seq;  // in `source_event_log`

  static const json::RecordDesc& json_record();
  friend bool operator==(const MemoryAppended&, const MemoryAppended&) = default;
};

struct MemoryRecallPerformed {
  hash::Digest32 query_hash{};
  std::vector<std::int64_t> hits;  // entry ids, in result order
  CompactString scope_filter;
  CompactString embed_call_id;   // ties the recall to its embedding call's events
  CompactString rerank_call_id;  // and to its rerank call's
  bool degraded = false;

  static const json::RecordDesc& json_record();
  friend bool operator==(const MemoryRecallPerformed&, const MemoryRecallPerformed&) = default;
};

// Recalled memory placed in an agent's context; written only when the recall found something.
struct MemoryRecalled {
  std::vector<std::string> lines;  // as the agent was shown them
  std::vector<RecalledHit> hits;

  static const json::RecordDesc& json_record();
  friend bool operator==(const MemoryRecalled&, const MemoryRecalled&) = default;
};

struct OperatorMemoryAuthored {
  std::int64_t entry_id = 0;
  CompactString scope;
  CompactString category;
  hash::Digest32 content_hash{};

  static const json::RecordDesc& json_record();
  friend bool operator==(const OperatorMemoryAuthored&, const OperatorMemoryAuthored&) = default;
};

struct PreConsolidatorClaimed {
  CompactString claim_id;
  CompactString worker_id;
  std::int64_t short_id_lo = 0;
  std::int64_t short_id_hi = 0;  // inclusive

  static const json::RecordDesc& json_record();
  friend bool operator==(const PreConsolidatorClaimed&, const PreConsolidatorClaimed&) = default;
};

// Also kept, as text, in the memory store's outbox until appended, and read back from there on resume.
struct ConsolidationRequested {
  ConsolidationKind kind{};
  CompactString project_scope;
  std::optional<CompactString> claim_id;  // given with every Pre request, none with Final

  static const json::RecordDesc& json_record();
  friend bool operator==(const ConsolidationRequested&, const ConsolidationRequested&) = default;
};

struct ConsolidationDraftEmitted {
  CompactString draft_id;
  CompactString claim_id;
  CompactString category;
  CompactString scope;
  hash::Digest32 content_hash{};

  static const json::RecordDesc& json_record();
  friend bool operator==(const ConsolidationDraftEmitted&, const ConsolidationDraftEmitted&) = default;
};

struct ConsolidationFinalized {
  CompactString drain_id;
  std::uint32_t produced_long_count = 0;
  std::uint32_t superseded_long_count = 0;
  CompactString llm_call_id;

  static const json::RecordDesc& json_record();
  friend bool operator==(const ConsolidationFinalized&, const ConsolidationFinalized&) = default;
};

// The engine sets exactly one of claim and drain; reading accepts any combination, neither included.
struct ConsolidationAborted {
  std::optional<CompactString> claim_id;
  std::optional<CompactString> drain_id;
  CompactString reason;

  static const json::RecordDesc& json_record();
  friend bool operator==(const ConsolidationAborted&, const ConsolidationAborted&) = default;
};

}  // namespace corvane::events::payload
