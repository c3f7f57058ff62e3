#pragma once
// Final-pass drains: a reserved batch of at most DRAIN_BATCH_LIMIT of one project scope's oldest pending
// drafts, guarded by a "finalizing" row of drain_locks. The database's unique index on finalizing locks
// (not any lock in this process) keeps a scope to one drain in flight, across processes and restarts.
//
//   auto lock = TRY(final_pass::open_drain(*store, "project:p1", session_name, *clock));  // blocking
//   if (!lock) return;                                   // under 10 waiting, or already draining
//   auto drafts = TRY(store->drain_drafts(lock->drain_id));
//   ... final pass ...  or  store->abort_drain(now, lock->drain_id);
//
// The store operations themselves are MemoryStore's (memory_store.h, memory_store_drains.cpp).
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "events/sqlite.h"
#include "memory/consolidation_error.h"
#include "memory/consolidator_input.h"
#include "memory/short_id_sets.h"
#include "memory/sql_error.h"

namespace corvane::memory {

class MemoryStore;

// Most drafts one drain reserves.
inline constexpr std::int64_t DRAIN_BATCH_LIMIT = 50;
// Fewest waiting (pending, unreserved) drafts a scope needs before a drain opens.
inline constexpr std::int64_t MIN_DRAIN_DRAFTS = 10;

// One reserved draft as the final pass reads it.
using DrainDraft = PendingDraft;

// What opening a drain answers.
struct DrainLock {
  std::string drain_id;  // UUIDv7, hyphenated lower case
  std::string project_scope;
  std::string consolidator_session;
  friend bool operator==(const DrainLock&, const DrainLock&) = default;
};

namespace final_pass {

// Counts the scope's waiting drafts; under MIN_DRAIN_DRAFTS answers none and writes nothing. Otherwise
// takes a lock under a fresh drain id, stamped `claimed_at` from `clock`, reserving the oldest waiting
// drafts. The count and the lock are separate steps, so a drain may reserve fewer than 10 drafts (even
// none). A constraint failure of the lock (another drain of the scope is finalizing) is none, not an
// error. Blocks: callers run it on the blocking pool.
std::expected<std::optional<DrainLock>, ConsolidationError> open_drain(MemoryStore& store,
                                                                       std::string_view project_scope,
                                                                       std::string_view consolidator_session,
                                                                       const Clock& clock);

namespace load {

// One row of a drain's drafts query: draft_id, category, scope, content, confidence, superseded_short_ids
// (columns 0 to 5). The stored id list is decoded first; a text that is not a JSON array of integers is a
// conversion failure carrying the decoder's message. Every column is required.
SqlResult<PendingDraft> pending_draft_from_row(const events::sqlite::Statement& s);

// Steps an id query (one integer column) to its end into a set; repeats collapse. The first failing row
// ends it with that failure.
SqlResult<IdSet> collect_id_set(events::sqlite::Statement& s);

}  // namespace load
}  // namespace final_pass
}  // namespace corvane::memory
