#include "base/try.h"
#include "memory/claims.h"
#include "memory/memory_store.h"
#include "memory/short_id_sets.h"
#include "memory/sql.h"
#include "memory/transaction.h"

namespace corvane::memory {

namespace sqlite = events::sqlite;

namespace {

constexpr std::string_view kClaimedCountSql =
    "SELECT COUNT(*) FROM consolidation_claims\n"
    "WHERE project_scope = ?1 AND state = 'claimed'";
constexpr std::string_view kOldestQueuedSql =
    "SELECT claim_id FROM consolidation_claims\n"
    "WHERE project_scope = ?1 AND state = 'queued'\n"
    "ORDER BY created_at ASC LIMIT 1";
constexpr std::string_view kTakeSql =
    "UPDATE consolidation_claims\n"
    "SET state = 'claimed', worker_id = ?1, claimed_at = ?2\n"
    "WHERE claim_id = ?3 AND state = 'queued'";
constexpr std::string_view kHeartbeatSql =
    "UPDATE consolidation_claims SET claimed_at = ?1\n"
    "WHERE claim_id = ?2 AND worker_id = ?3 AND state = 'claimed'";
constexpr std::string_view kBatchSql =
    "SELECT id, content, kind, scope, prompt_source FROM entries\n"
    "WHERE tier = 'short' AND active = 1 AND pre_status = 'unprocessed'\n"
    "AND id >= ?1 AND id <= ?2 AND session_id = ?3\n"
    "ORDER BY id ASC";
constexpr std::string_view kHeldSql =
    "SELECT 1 FROM consolidation_claims\n"
    "WHERE claim_id = ?1 AND worker_id = ?2 AND state = 'claimed'";
constexpr std::string_view kDropUndrainedSql =
    "DELETE FROM consolidation_drafts WHERE claim_id = ?1 AND drain_id IS NULL";
constexpr std::string_view kDoneSql =
    "UPDATE consolidation_claims SET state = 'done', finished_at = ?1\n"
    "WHERE claim_id = ?2 AND worker_id = ?3 AND state = 'claimed'";
constexpr std::string_view kFailSql =
    "UPDATE consolidation_claims\n"
    "SET failures    = failures + 1,\n"
    "state       = CASE WHEN failures + 1 >= ?1 THEN 'failed' ELSE 'queued' END,\n"
    "worker_id   = NULL,\n"
    "claimed_at  = NULL,\n"
    "finished_at = CASE WHEN failures + 1 >= ?1 THEN ?2 END\n"
    "WHERE claim_id = ?3 AND worker_id = ?4 AND state = 'claimed'";
constexpr std::string_view kForCompactionSql =
    "SELECT claim_id FROM consolidation_claims\n"
    "WHERE project_scope = ?1 AND origin_compaction_seq = ?2\n"
    "ORDER BY created_at ASC";

SqlResult<ShortBatchRow> read_batch_row(const sqlite::Statement& s) {
  ShortBatchRow r;
  r.id = TRY(rows::read_i64(s, 0));
  r.content = TRY(rows::read_text(s, 1));
  r.kind = TRY(rows::read_text(s, 2));
  r.scope = TRY(rows::read_text(s, 3));
  r.prompt_source = TRY(rows::read_opt_text(s, 4));
  return r;
}

SqlResult<std::string> read_text0(const sqlite::Statement& s) { return rows::read_text(s, 0); }

// Either the claim's text ids or the failure, from one statement with its parameters bound.
SqlResult<std::vector<std::string>> claim_ids(sqlite::Connection& conn, std::string_view text,
                                              std::initializer_list<SqlValue> params) {
  auto stmt = TRY(sql::prepare_one(conn, text));
  TRY(sql_args::bind_all(stmt, params));
  return query::collect_rows(stmt, read_text0);
}

}  // namespace

namespace claims {

SqlResult<std::vector<std::string>> queue_unclaimed(sqlite::Connection& conn, std::string_view session_id,
                                                    std::optional<std::int64_t> born_before,
                                                    std::string_view project_scope,
                                                    std::optional<std::int64_t> origin_compaction_seq,
                                                    std::int64_t now) {
  const auto eligible = TRY(store::unclaimed_short_ids(conn, session_id, born_before));
  const auto live = TRY(store::live_claim_ranges(conn, session_id));
  std::vector<std::string> ids;
  for (const ClaimRange& range : split_into_ranges(eligible, live)) {
    ids.push_back(TRY(insert_queued_claim(conn, project_scope, session_id, range, origin_compaction_seq, now)));
  }
  return ids;
}

}  // namespace claims

std::expected<std::vector<std::string>, MemoryError> MemoryStore::queue_compaction_claims(
    std::string_view session_id, std::optional<std::int64_t> born_before, std::string_view project_scope,
    std::optional<std::int64_t> origin_compaction_seq, std::int64_t now) {
  auto w = lock_writer();
  auto& conn = w.connection();
  auto tx = TRY(Transaction::begin(conn));
  auto ids = TRY_MAP(claims::queue_unclaimed(conn, session_id, born_before, project_scope, origin_compaction_seq, now),
                     from_sqlite);
  TRY(tx.commit());
  return ids;
}

std::expected<std::optional<rows::ClaimRow>, MemoryError> MemoryStore::take_next_claim(std::string_view project_scope,
                                                                                       std::string_view worker_id,
                                                                                       std::int64_t now) {
  auto w = lock_writer();
  auto& conn = w.connection();
  const auto claimed =
      TRY_MAP(rows::query_one(conn, kClaimedCountSql, {SqlValue(project_scope)}, rows::claimed_count), from_sqlite);
  if (claimed > MAX_CLAIMED_PER_SCOPE - 1) return std::nullopt;
  auto tx = TRY(Transaction::begin(conn));
  auto oldest = rows::query_one(conn, kOldestQueuedSql, {SqlValue(project_scope)}, rows::oldest_queued_claim_id);
  if (!oldest && oldest.error().is_no_rows()) return std::nullopt;  // the transaction rolls back
  const std::string claim_id = TRY_MAP(std::move(oldest), from_sqlite);
  const auto changed =
      TRY_MAP(sql::execute(conn, kTakeSql, {SqlValue(worker_id), SqlValue(now), SqlValue(claim_id)}), from_sqlite);
  if (changed == 0) return std::nullopt;
  auto claim = TRY_MAP(claims::read_claim(conn, claim_id), from_sqlite);
  TRY(tx.commit());
  return claim;
}

std::expected<bool, MemoryError> MemoryStore::heartbeat_claim(std::string_view claim_id, std::string_view worker_id,
                                                              std::int64_t now) {
  auto w = lock_writer();
  const auto changed = TRY_MAP(
      sql::execute(w.connection(), kHeartbeatSql, {SqlValue(now), SqlValue(claim_id), SqlValue(worker_id)}),
      from_sqlite);
  return changed == 1;
}

std::expected<std::vector<ShortBatchRow>, MemoryError> MemoryStore::claim_short_batch(const rows::ClaimRow& claim) {
  auto w = lock_writer();
  auto stmt = TRY_MAP(sql::prepare_one(w.connection(), kBatchSql), from_sqlite);
  TRY_MAP(sql_args::bind_all(stmt, {SqlValue(claim.short_id_lo), SqlValue(claim.short_id_hi),
                                    SqlValue(claim.session_id)}),
          from_sqlite);
  return TRY_MAP(query::collect_rows(stmt, read_batch_row), from_sqlite);
}

std::expected<std::optional<std::vector<events::payload::ConsolidationDraftEmitted>>, MemoryError>
MemoryStore::finish_claim(const rows::ClaimRow& claim, std::string_view worker_id,
                          std::span<const PreMemoryDraft> drafts, std::int64_t now,
                          std::span<const std::int64_t> discarded_short_ids) {
  auto w = lock_writer();
  auto& conn = w.connection();
  auto tx = TRY(Transaction::begin(conn));
  auto held = rows::query_one(conn, kHeldSql, {SqlValue(claim.claim_id), SqlValue(worker_id)}, rows::claim_held);
  // Reclaimed, failed or finished elsewhere: the transaction rolls back.
  if (!held && held.error().is_no_rows()) return std::nullopt;
  TRY_MAP(std::move(held), from_sqlite);
  TRY_MAP(sql::execute(conn, kDropUndrainedSql, {SqlValue(claim.claim_id)}), from_sqlite);
  auto payloads = TRY_MAP(claims::insert_pending_drafts(conn, claim, drafts, now), from_sqlite);
  // Kept first: both updates touch only unprocessed rows, so an id named on both sides ends kept.
  const auto kept = pre_consolidator::kept_short_ids(drafts);
  TRY_MAP(store::set_short_pre_status(conn, claim.session_id, kept, "kept"), from_sqlite);
  TRY_MAP(store::set_short_pre_status(conn, claim.session_id, discarded_short_ids, "discarded"), from_sqlite);
  TRY_MAP(sql::execute(conn, kDoneSql, {SqlValue(now), SqlValue(claim.claim_id), SqlValue(worker_id)}), from_sqlite);
  TRY(tx.commit());
  return payloads;
}

std::expected<void, MemoryError> MemoryStore::fail_claim(std::string_view claim_id, std::string_view worker_id,
                                                         std::int64_t now) {
  auto w = lock_writer();
  TRY_MAP(sql::execute(w.connection(), kFailSql,
                       {SqlValue(MAX_PRE_CLAIM_ATTEMPTS), SqlValue(now), SqlValue(claim_id), SqlValue(worker_id)}),
          from_sqlite);
  return {};
}

std::expected<std::vector<std::string>, MemoryError> MemoryStore::claims_for_compaction(
    std::string_view project_scope, std::int64_t origin_compaction_seq) {
  auto w = lock_writer();
  return TRY_MAP(claim_ids(w.connection(), kForCompactionSql, {SqlValue(project_scope), SqlValue(origin_compaction_seq)}),
                 from_sqlite);
}

}  // namespace corvane::memory
