#pragma once
// Consolidation claims: durable reservations of one session's unprocessed short rows inside an inclusive
// id range, the unit of work of the pre-consolidator. Queued at a compaction or at session end, taken by
// one worker at a time (at most MAX_CLAIMED_PER_SCOPE claimed per project scope), kept alive by a
// heartbeat, and ended done (drafts written, rows marked) or handed back after a failed attempt until
// MAX_PRE_CLAIM_ATTEMPTS failures make them failed. The store operations are MemoryStore's
// (memory_store.h); this header holds the values and the steps they are built from.
//
// Every write that acts for a holder repeats the condition "worker_id is the worker and state is
// 'claimed'", so a worker whose claim lapsed and went to someone else can neither finish nor fail it.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "events/payloads_memory.h"
#include "events/sqlite.h"
#include "memory/memory_error.h"
#include "memory/pre_consolidator_output.h"
#include "memory/rows.h"
#include "memory/schema.h"

namespace corvane::memory {

class MemoryStore;

// A take beyond this many claimed claims of one project scope gives nothing.
inline constexpr std::int64_t MAX_CLAIMED_PER_SCOPE = 10;
// MAX_PRE_CLAIM_ATTEMPTS (schema.h): the failed attempt that brings `failures` to it fails the claim.
// Most eligible short ids one queued claim spans.
inline constexpr std::size_t CLAIM_RUN_LIMIT = 20;

// What a take hands the worker.
using ClaimRecord = rows::ClaimRow;
using ConsolidationClaim = ClaimRecord;

// One row of a claim's batch, ascending by id. Also the row the pre-consolidator's input document shows.
struct ShortBatchRow {
  std::int64_t id = 0;
  std::string content;
  std::string kind;
  std::string scope;
  std::optional<std::string> prompt_source;
  friend bool operator==(const ShortBatchRow&, const ShortBatchRow&) = default;
};
using ClaimedShortRow = ShortBatchRow;

// Inclusive bounds of a claim's id range.
struct ClaimRange {
  std::int64_t short_id_lo = 0;
  std::int64_t short_id_hi = 0;
  friend bool operator==(const ClaimRange&, const ClaimRange&) = default;
};

namespace store {

// The ranges of the session's queued and claimed claims, lowest lo first.
SqlResult<std::vector<ClaimRange>> live_claim_ranges(events::sqlite::Connection& conn, std::string_view session_id);
// The session's active, unprocessed short rows that no live claim of the session covers, ascending; with
// `born_before`, only rows whose birth_compaction is below it (an unstamped row never passes).
SqlResult<std::vector<std::int64_t>> unclaimed_short_ids(events::sqlite::Connection& conn,
                                                         std::string_view session_id,
                                                         std::optional<std::int64_t> born_before);
// Sets pre_status to `status` ("kept" or "discarded") on the listed rows that are the session's short rows
// still 'unprocessed'; others are left as they are. An empty list runs no statement.
SqlResult<void> set_short_pre_status(events::sqlite::Connection& conn, std::string_view session_id,
                                     std::span<const std::int64_t> ids, std::string_view status);

}  // namespace store

namespace claims {

// Cuts ascending eligible ids into ranges of at most CLAIM_RUN_LIMIT ids, never enclosing a live range:
// an id opens a new range when the open one is full or some live range lies wholly between the open
// range's last id and it. Ranges come out ascending; no ids give none.
std::vector<ClaimRange> split_into_ranges(std::span<const std::int64_t> eligible, std::span<const ClaimRange> live);

// "consolidator:<project scope>:<fresh UUIDv7>", one per pre-consolidation tick.
std::string worker_id(std::string_view project_scope);

// Inserts one queued claim under a new UUIDv7 id (failures 0, no worker) and returns that id. `conn` is
// inside the caller's transaction.
SqlResult<std::string> insert_queued_claim(events::sqlite::Connection& conn, std::string_view project_scope,
                                           std::string_view session_id, ClaimRange range,
                                           std::optional<std::int64_t> origin_compaction_seq, std::int64_t now);

// The claim-queuing step of a compaction and of a session's end, on `conn` inside the caller's
// transaction: the session's unclaimed, unprocessed short rows (born before `born_before` when given) cut
// into ranges that never enclose a live claim, one queued claim each, all created at `now`. The new ids in
// queue order.
SqlResult<std::vector<std::string>> queue_unclaimed(events::sqlite::Connection& conn, std::string_view session_id,
                                                    std::optional<std::int64_t> born_before,
                                                    std::string_view project_scope,
                                                    std::optional<std::int64_t> origin_compaction_seq,
                                                    std::int64_t now);

// The claim's record; NoRows when there is no such claim.
SqlResult<ClaimRecord> read_claim(events::sqlite::Connection& conn, std::string_view claim_id);

// Inserts one pending draft per memory, in order (new UUIDv7 draft id, the claim's id and project scope,
// covers_short_ids stored as a compact JSON array), and returns one draft-emitted payload each, carrying
// the BLAKE3 hash of the content.
SqlResult<std::vector<events::payload::ConsolidationDraftEmitted>> insert_pending_drafts(
    events::sqlite::Connection& conn, const ClaimRecord& claim, std::span<const PreMemoryDraft> drafts,
    std::int64_t produced_at);

// Ends a held claim as failed at once, `failures` unchanged (a claim whose batch turned out empty has
// nothing to retry). A claim the worker no longer holds is left alone; that is no failure.
std::expected<void, MemoryError> mark_failed(MemoryStore& store, std::string_view claim_id,
                                             std::string_view worker_id, std::int64_t now);

// "[12,13,15]": the stored form of a draft's covered short ids ("[]" for none).
std::string stored_short_ids(std::span<const std::int64_t> ids);
// Reads that form back: a JSON array of signed 64-bit integers, else the decoder's failure.
json::Result<std::vector<std::int64_t>> read_stored_short_ids(std::string_view text);

}  // namespace claims
}  // namespace corvane::memory
