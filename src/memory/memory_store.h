#pragma once
// MemoryStore: the one process-wide handle on memory.db. One writer connection behind the writer lock,
// and a fixed pool of 2 to 8 query-only readers. Shared by reference count, never copied; dropping the
// last holder closes every connection.
//
//   auto store = TRY(MemoryStore::open(data_dir / "memory.db"));
//   {
//     auto w = store->lock_writer();               // held for the whole operation, reads included
//     ... w.connection() ...
//   }
//   auto n = store->with_reader([](auto& c) { return count_rows(c); });
//
// Store operations block; asynchronous callers run them on the blocking pool. No operation holds a
// reader and the writer lock at once.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "events/payloads_memory.h"
#include "events/sqlite.h"
#include "memory/memory_error.h"
#include "memory/reader_pool.h"

namespace corvane::memory {

namespace store {
class VectorExtensionRegistration;
}
namespace visibility {
enum class LongIdCheck : std::uint8_t;
}
enum class ScopeWidening : std::uint8_t;
struct EntryInspection;
struct CandidateFilter;
struct CandidateLists;
struct PreparedOperatorEntry;
struct EntryListFilter;
struct EntryListRow;
struct EntryListPage;
struct NeighbourRow;
struct PendingDraft;
struct PreMemoryDraft;
struct ProjectedRow;
struct ProjectedRelation;
using ShortVector = std::vector<std::int8_t>;
struct ShortBatchRow;
namespace rows {
struct ClaimRow;
struct OperatorLongEntryRow;
}

// The restorable state of an operator-edited long entry: category, scope, content, content_hash,
// confidence, event_ts, session_id, embedding_present, actor_role and the vec_index bytes (none without
// a vector row).
using OperatorEntrySnapshot = rows::OperatorLongEntryRow;

// The embedder whose databases are deleted and rebuilt empty at open, and only that exact pair.
inline constexpr std::string_view LEGACY_EMBEDDING_MODEL = "perplexity/pplx-embed-v1-4b";
inline constexpr std::string_view LEGACY_EMBEDDING_DIM = "2560";

class MemoryStore {
 public:
  using Ptr = std::shared_ptr<MemoryStore>;

  // Registers sqlite-vec for the process, then connects. A database stamped for the legacy embedder is
  // deleted with its companions (one WARN) and connected once more, fresh; every other failure is
  // returned unchanged and leaves the files as they were.
  static std::expected<Ptr, MemoryError> open(const std::filesystem::path& path);
  // The same with a given registration (tests use one with their own extension file or registrar).
  static std::expected<Ptr, MemoryError> open(const std::filesystem::path& path,
                                              store::VectorExtensionRegistration& registration);

  // Writer (settings, schema with the stamp check), then reader_count_for(available_processors())
  // readers, each with the settings that do not read the schema (its cache size follows on its first
  // checkout). sqlite-vec must already be registered. Any failure closes everything opened so far.
  static std::expected<Ptr, MemoryError> connect(const std::filesystem::path& path);

  // Deletes path-wal, path-shm, path-journal, then path. Missing files are skipped; any other failure
  // stops at once with DatabaseFile ("delete obsolete") naming that file, later files left in place.
  static std::expected<void, MemoryError> remove_database_files(const std::filesystem::path& path);

  MemoryStore(const MemoryStore&) = delete;
  MemoryStore& operator=(const MemoryStore&) = delete;
  ~MemoryStore();

  // The writer connection under the writer lock, for one whole operation.
  class WriterLock {
   public:
    events::sqlite::Connection& connection() const { return *conn_; }

   private:
    friend class MemoryStore;
    WriterLock(std::unique_lock<std::mutex> lock, events::sqlite::Connection* conn)
        : lock_(std::move(lock)), conn_(conn) {}
    std::unique_lock<std::mutex> lock_;
    events::sqlite::Connection* conn_;
  };
  WriterLock lock_writer();

  // Takes the writer lock, begins a deferred transaction, runs `body` and commits; on any failure the
  // transaction is rolled back and the failure returned.
  std::expected<void, MemoryError> write_transaction(
      const std::function<std::expected<void, MemoryError>(events::sqlite::Connection&)>& body);

  // A pooled read: one reader checked out for the duration of `read`, which gets its connection.
  template <class F>
  auto with_reader(F&& read) {
    auto lease = readers_.checkout();
    return std::forward<F>(read)(lease.connection());
  }

  // ---- listing and walking (pooled reads; listing.h, neighbors.h) ----

  // One page of the filtered list, newest first.
  std::expected<std::vector<EntryListRow>, MemoryError> list_entries_page(const EntryListFilter& filter,
                                                                          std::uint32_t limit, std::uint32_t offset);
  std::expected<std::int64_t, MemoryError> count_entries(const EntryListFilter& filter);
  // The page, then the total, each a pooled read of its own: a write between them can make the total
  // disagree with the pages.
  std::expected<EntryListPage, MemoryError> list_entries(const EntryListFilter& filter, std::uint32_t limit,
                                                         std::uint32_t offset);
  // Appends the "role:" scopes in use (and, for AddRolesAndProjects, then the "project:" ones) that the
  // list lacks; AsGiven returns the list untouched without a query. On `conn`, or on a pooled reader.
  static std::expected<std::vector<std::string>, MemoryError> widen_scopes(events::sqlite::Connection& conn,
                                                                           std::vector<std::string> scopes,
                                                                           ScopeWidening widening);
  std::expected<std::vector<std::string>, MemoryError> widen_scopes(std::vector<std::string> scopes,
                                                                    ScopeWidening widening);
  // The neighbourhood walk; a non-zero widening byte widens the scopes first, on the same reader. Hops <= 0
  // or no scopes answer empty without taking a reader.
  std::expected<std::vector<NeighbourRow>, MemoryError> neighbors(std::uint8_t widening, std::int64_t start_id,
                                                                  std::int64_t max_hops,
                                                                  std::vector<std::string> scopes,
                                                                  std::optional<std::string> tier);

  // ---- long-entry visibility (under the writer lock; visibility.h) ----

  // The ids that an agent of `scope` may not act on (missing, short, forgotten, not visible, or written by
  // the operator), in input order, repeats kept. Empty input answers at once.
  std::expected<std::vector<std::int64_t>, MemoryError> long_ids_not_visible_to_agent(
      std::span<const std::int64_t> ids, std::string_view scope);
  // The same for the operator conversation: operator-written entries pass.
  std::expected<std::vector<std::int64_t>, MemoryError> long_ids_not_visible(std::span<const std::int64_t> ids,
                                                                             std::string_view scope);
  // The passing ids instead, in input order.
  std::expected<std::vector<std::int64_t>, MemoryError> visible_long_ids(std::span<const std::int64_t> ids,
                                                                         std::string_view scope,
                                                                         visibility::LongIdCheck check);
  // One entry: its row visible from `scope` (never widened to projects) and of tier "long"; a forgotten
  // entry passes. Any failure is Sqlite (no rows for a missing, hidden or short entry).
  std::expected<void, MemoryError> check_long_entry_visible(std::int64_t id, std::string_view scope);

  // ---- injected facts and meta values (injected_facts.cpp) ----

  // Pooled read, in the order SQLite returns them.
  std::expected<std::vector<std::int64_t>, MemoryError> injected_fact_ids(std::string_view session_id);
  // One transaction; an id already recorded takes the new time; an id naming no entry fails the whole call.
  // An empty list returns at once, without the writer lock.
  std::expected<void, MemoryError> record_injected_facts(std::string_view session_id,
                                                         std::span<const std::int64_t> entry_ids,
                                                         std::int64_t injected_at);
  // Deletes the session's rows injected at or before `cutoff`; the number removed.
  std::expected<std::int64_t, MemoryError> prune_injected_facts(std::string_view session_id, std::int64_t cutoff);
  // Pooled read; nothing for a key never written; a value stored as text fails.
  std::expected<std::optional<std::vector<std::uint8_t>>, MemoryError> meta_get(std::string_view key);
  std::expected<void, MemoryError> meta_put(std::string_view key, std::span<const std::uint8_t> value,
                                            std::int64_t updated_at);

  // ---- consolidation claims (memory_store_claims.cpp; claims.h) ----
  // Each holds the writer lock for its whole run; one that opens a transaction rolls it back on failure.

  // Queues the session's unclaimed, unprocessed short rows (born before `born_before` when given) as
  // claims of at most 20 ids that never enclose a live claim, all created at `now`. The new ids in queue
  // order; none when nothing is eligible.
  std::expected<std::vector<std::string>, MemoryError> queue_compaction_claims(
      std::string_view session_id, std::optional<std::int64_t> born_before, std::string_view project_scope,
      std::optional<std::int64_t> origin_compaction_seq, std::int64_t now);
  // The scope's oldest queued claim, now claimed by `worker_id`; nothing when the scope already has 10
  // claimed or none queued.
  std::expected<std::optional<rows::ClaimRow>, MemoryError> take_next_claim(std::string_view project_scope,
                                                                            std::string_view worker_id,
                                                                            std::int64_t now);
  // Refreshes claimed_at; false when the worker no longer holds the claim.
  std::expected<bool, MemoryError> heartbeat_claim(std::string_view claim_id, std::string_view worker_id,
                                                   std::int64_t now);
  // The claim's rows still short, active and unprocessed, ascending; empty is a valid batch.
  std::expected<std::vector<ShortBatchRow>, MemoryError> claim_short_batch(const rows::ClaimRow& claim);
  // Replaces the claim's undrained drafts with `drafts`, marks the covered rows kept and then the
  // discarded rows discarded (an id named as both ends kept), and sets the claim done: one draft-emitted
  // payload per draft in order. Nothing, and no change, when the worker no longer holds the claim.
  std::expected<std::optional<std::vector<events::payload::ConsolidationDraftEmitted>>, MemoryError> finish_claim(
      const rows::ClaimRow& claim, std::string_view worker_id, std::span<const PreMemoryDraft> drafts,
      std::int64_t now, std::span<const std::int64_t> discarded_short_ids);
  // Counts a failed attempt of a held claim: back to queued without a worker, or failed with
  // finished_at once failures reach 3. A claim no longer held is left alone; that is no failure.
  std::expected<void, MemoryError> fail_claim(std::string_view claim_id, std::string_view worker_id,
                                              std::int64_t now);
  // The claims that compaction `origin_compaction_seq` queued for the scope, oldest first.
  std::expected<std::vector<std::string>, MemoryError> claims_for_compaction(std::string_view project_scope,
                                                                             std::int64_t origin_compaction_seq);

  // ---- the short tier's clock, session end and embedding cache (memory_store_short_tier.cpp) ----

  struct CompactionCount {
    std::int64_t count = 0;  // the session's compactions counted, after the call
    bool counted = false;    // whether this call counted `compaction_seq`
  };
  // One transaction: counts the compaction unless `compaction_seq` is not above the session's last counted
  // seq (a session without a counter has counted seq 0), then stamps the new count as birth_compaction on
  // the session's short rows that are unstamped and not max-aged. A counter keeps the project scope of
  // its first count.
  std::expected<CompactionCount, MemoryError> count_compaction(std::string_view session_id,
                                                               std::int64_t compaction_seq,
                                                               std::string_view project_scope, std::int64_t now);

  struct SessionEndClaims {
    std::vector<std::string> new_claim_ids;     // queued by this call, in queue order
    std::vector<std::string> queued_claim_ids;  // every queued claim of the session, oldest first
  };
  // One transaction: writes `rows` as short rows (store::insert_short_rows with `vectors`, `relations`
  // and `embed_call_id`) and drops the cache rows of every written (log, seq); marks every active short
  // row of the session max-aged; queues claims over its unprocessed rows that no live claim covers (no
  // birth bound, no origin compaction). Any failure leaves the store as it was.
  std::expected<SessionEndClaims, MemoryError> commit_session_end(std::span<const ProjectedRow> rows,
                                                                  std::span<const std::optional<ShortVector>> vectors,
                                                                  std::span<const ProjectedRelation> relations,
                                                                  std::optional<std::string_view> embed_call_id,
                                                                  std::string_view source_event_log,
                                                                  std::string_view session_id,
                                                                  std::string_view project_scope, std::int64_t now);

  // Stages vectors computed ahead of a row's write, keyed by the row's source position with the BLAKE3
  // hash of its content, in one transaction (the lists in step, to the end of the shortest; rows without a
  // source position skipped). A position staged again takes the new hash, vector, call id and time and
  // keeps its session. A null vector records a failed embedding.
  std::expected<void, MemoryError> stage_short_temps(std::span<const ProjectedRow> rows,
                                                     std::span<const std::optional<ShortVector>> vectors,
                                                     std::span<const std::string> call_ids);
  // One per row, in order, on one pooled reader: the vector staged under `source_event_log` (not the
  // row's own log), the row's seq and chunk ordinal, and the hash of the row's content as it is now; none
  // for a row without a seq, a changed content or a failed embedding.
  std::expected<std::vector<std::optional<ShortVector>>, MemoryError> short_temp_embedding(
      std::string_view source_event_log, std::span<const ProjectedRow> rows);
  // Deletes every chunk staged for the given seqs of the log, in one transaction. An empty list returns
  // at once, without waiting for the writer lock.
  std::expected<void, MemoryError> delete_short_temps(std::string_view source_event_log,
                                                      std::span<const std::int64_t> source_event_seqs);
  // Deletes the log's staged rows at or below its compaction cursor (0 when it has none).
  std::expected<void, MemoryError> gc_short_temps(std::string_view source_event_log);
  // The staging cursor: never moves backwards.
  std::expected<void, MemoryError> advance_short_temp_cursor(std::string_view source_event_log, std::int64_t cursor);
  // The staging cursor on a pooled reader; 0 for a log without one.
  std::expected<std::int64_t, MemoryError> short_temp_cursor(std::string_view source_event_log);

  // ---- drafts and drain locks (memory_store_drains.cpp; drain.h) ----
  // Each holds the writer lock for its whole run; one that opens a transaction rolls it back on failure.

  // The scope's drafts that are pending and not reserved by a drain.
  std::expected<std::int64_t, MemoryError> pending_draft_count(std::string_view project_scope);
  // Inserts a "finalizing" lock and reserves the scope's DRAIN_BATCH_LIMIT oldest waiting drafts, in one
  // transaction; taken even when none waits. A scope already finalizing, or a drain id used before, fails
  // on the table's constraints (Sqlite, code 19) and reserves nothing.
  std::expected<void, MemoryError> take_drain_lock(std::string_view drain_id, std::string_view project_scope,
                                                   std::string_view consolidator_session, std::int64_t now);
  // The drain's drafts still pending, oldest produced_at first; empty for a drain without any. A stored
  // id list that is not a JSON array of integers fails the whole load (Sqlite, the decoder's message).
  std::expected<std::vector<PendingDraft>, MemoryError> drain_drafts(std::string_view drain_id);
  // A finalizing lock becomes aborted and its still-pending drafts wait again; settled drafts keep their
  // state and drain. A lock that is not finalizing (done, aborted, unknown) is left alone, so a retry
  // after a failed or a successful first call is safe.
  std::expected<void, MemoryError> abort_drain(std::int64_t now, std::string_view drain_id);
  // Start-up recovery: every finalizing lock becomes aborted and every draft of those drains, whatever
  // its state, pending without a drain. The number of locks aborted.
  std::expected<std::int64_t, MemoryError> abort_finalizing_drains(std::int64_t now);
  // The drain ids recorded in consolidations, in the order the query yields them.
  std::expected<std::vector<std::string>, MemoryError> consolidated_drain_ids();

  // ---- operator entries and the audit trail (memory_store_operator.cpp; operator_entries.h) ----
  // An entry is visible from a context scope S when its scope is S, "user" or a "role:" scope. Every
  // missing, invisible or wrong-tier entry is NotFound; SQLite failures change nothing.

  // Inserts an operator-written long entry with its vector, in one transaction. The new id.
  std::expected<std::int64_t, MemoryError> create_operator_entry_tx(std::string_view category, std::string_view scope,
                                                                    std::string_view content,
                                                                    const PreparedOperatorEntry& entry);
  // operator_::update_entry in one transaction: the entry becomes the operator's, its vector row replaced.
  std::expected<void, MemoryError> update_operator_entry_tx(std::int64_t id, std::string_view caller_scope,
                                                            std::string_view category, std::string_view content,
                                                            std::string_view new_scope,
                                                            const PreparedOperatorEntry& entry);
  // Forgets (active false) or restores a visible long entry: its scope read on a reader, then, under the
  // writer lock, the flag set where id, that scope and tier still match, and one audit row ("forget" or
  // "restore", `actor`, the scope, "long", `now`) in the same transaction. The current flag is not
  // consulted: forgetting twice leaves two rows.
  std::expected<void, MemoryError> set_entry_active(std::int64_t id, std::string_view context_scope, bool active,
                                                    std::string_view actor, std::int64_t now);
  // Deletes a visible entry of any tier written by the operator, with its index, audit, injected-fact and
  // relation rows.
  std::expected<void, MemoryError> delete_operator_entry(std::int64_t id, std::string_view context_scope);
  // The long entry's restorable state, on the writer.
  std::expected<OperatorEntrySnapshot, MemoryError> operator_entry_snapshot(std::int64_t id,
                                                                           std::string_view context_scope);
  // Writes `snapshot` back over the visible long entry (its scope included) and replaces its vector row
  // with the snapshot's (none: no row), in one transaction; a vector of the wrong width fails the whole
  // write (Sqlite, EmbeddingWidth text).
  std::expected<void, MemoryError> restore_operator_entry(std::int64_t id, std::string_view context_scope,
                                                          const OperatorEntrySnapshot& snapshot);
  // The distinct scopes of active long entries visible from the context scope. A pooled read.
  std::expected<std::vector<std::string>, MemoryError> visible_long_scopes(std::string_view context_scope);
  // inspect_long_entry on a pooled reader; a missing, short or invisible entry is NotFound.
  std::expected<EntryInspection, MemoryError> inspect_long_entry(std::int64_t id, std::string_view caller_scope);

  // ---- recall candidates (candidate_queries.h) ----

  // The retrieval candidates on one pooled reader: the vector list, the full-text list, then the related
  // list seeded from the first 20 long rows of the vector list (limit 50).
  std::expected<CandidateLists, MemoryError> retrieval_candidates(const CandidateFilter& filter,
                                                                  std::string_view literal, std::string_view query);

  // ---- whole-scope purges (memory_store_purge.cpp) ----
  // One transaction each; any failure leaves nothing of the purge.

  // Everything kept for a deleted project: its consolidations, drain locks, claims and drafts, its
  // entries (with their index, relation, injected-fact and audit rows), and the staging rows of the
  // given sessions (no statement for an empty list). "user" and "role:" entries stay. The number of
  // entries deleted.
  std::expected<std::int64_t, MemoryError> purge_project(std::string_view project_scope,
                                                         std::span<const std::string> session_ids);
  // A removed conversation's working memory: the drafts made from its claims, its short entries, its
  // injected facts and staging rows. Its claims and the long entries it produced stay. The number of
  // short entries deleted.
  std::expected<std::int64_t, MemoryError> purge_session(std::string_view session_id);

  ReaderPool& readers() { return readers_; }
  std::size_t reader_count() const { return readers_.size(); }
  const std::filesystem::path& path() const { return path_; }

 private:
  struct Private {};

 public:
  MemoryStore(Private, std::filesystem::path path, std::vector<events::sqlite::Connection> readers,
              events::sqlite::Connection writer);

 private:
  std::filesystem::path path_;
  ReaderPool readers_;
  std::mutex writer_mu_;
  events::sqlite::Connection writer_;
};

}  // namespace corvane::memory
