#pragma once
// The session drain: when a session ends, what it logged that memory has not absorbed reaches the short
// tier, and its short rows go to consolidation, in one store transaction.
//
//   auto out = session_drain::project_into_short_tier(store, "project:p1", session_id, log_name,
//                                                     std::move(records));   // blocking: run on the pool
//   // out->new_claim_ids: consolidators to dispatch; out->queued_claim_ids: everything still waiting
#include <expected>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/compact_string.h"
#include "memory/memory_error.h"
#include "memory/memory_store.h"

namespace corvane::events {
struct EventRecord;
}

namespace corvane::memory {

struct DrainOutcome {
  std::vector<CompactString> new_claim_ids;     // queued by this drain
  std::vector<CompactString> queued_claim_ids;  // all of the session's queued claims, oldest first
};

namespace session_drain {

// The label stored as embed_call_id on the rows a drain writes: their vectors, when they have one, were
// computed earlier and moved here from the cache.
inline constexpr std::string_view MOVED_EMBED_LABEL = "moved";

// Projects `records` (in log order), takes each row's vector from the cache when its content is exactly
// what was staged, and commits (store rows, drop their cache rows, max-age the session's rows, queue
// claims) at the clock's time. Rows already stored are not written twice. A failed cache lookup is
// returned as it is; a failed commit as Consolidator (its Sqlite kind for a SQLite failure, else Store),
// with nothing written.
std::expected<DrainOutcome, MemoryError> project_into_short_tier(const MemoryStore::Ptr& store, std::string_view scope,
                                                                 const CompactString& session_id,
                                                                 std::string_view source_event_log,
                                                                 std::vector<events::EventRecord> records,
                                                                 const Clock& clock);
std::expected<DrainOutcome, MemoryError> project_into_short_tier(const MemoryStore::Ptr& store, std::string_view scope,
                                                                 const CompactString& session_id,
                                                                 std::string_view source_event_log,
                                                                 std::vector<events::EventRecord> records);

}  // namespace session_drain
}  // namespace corvane::memory
