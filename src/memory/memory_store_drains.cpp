#include "base/try.h"
#include "memory/drain.h"
#include "memory/memory_store.h"
#include "memory/sql.h"
#include "memory/transaction.h"

namespace corvane::memory {

namespace sqlite = events::sqlite;

namespace {

constexpr std::string_view kWaitingCountSql =
    "SELECT COUNT(*) FROM consolidation_drafts\n"
    "WHERE project_scope = ?1 AND state = 'pending' AND drain_id IS NULL";
constexpr std::string_view kInsertLockSql =
    "INSERT INTO drain_locks (\n"
    "drain_id, project_scope, state, consolidator_session, claimed_at\n"
    ") VALUES (?1, ?2, 'finalizing', ?3, ?4)";
constexpr std::string_view kReserveSql =
    "UPDATE consolidation_drafts\n"
    "SET drain_id = ?1\n"
    "WHERE draft_id IN (\n"
    "SELECT draft_id FROM consolidation_drafts\n"
    "WHERE project_scope = ?2 AND state = 'pending' AND drain_id IS NULL\n"
    "ORDER BY produced_at ASC\n"
    "LIMIT ?3\n"
    ")";
constexpr std::string_view kDrainDraftsSql =
    "SELECT draft_id, category, scope, content, confidence, superseded_short_ids\n"
    "FROM consolidation_drafts\n"
    "WHERE drain_id = ?1 AND state = 'pending'\n"
    "ORDER BY produced_at ASC";
constexpr std::string_view kAbortLockSql =
    "UPDATE drain_locks SET state = 'aborted', finished_at = ?1\n"
    "WHERE drain_id = ?2 AND state = 'finalizing'";
constexpr std::string_view kReleasePendingSql =
    "UPDATE consolidation_drafts SET drain_id = NULL\n"
    "WHERE drain_id = ?1 AND state = 'pending'";
constexpr std::string_view kFinalizingIdsSql = "SELECT drain_id FROM drain_locks WHERE state = 'finalizing'";
constexpr std::string_view kAbortAllSql =
    "UPDATE drain_locks SET state = 'aborted', finished_at = ?1\n"
    "WHERE state = 'finalizing'";
constexpr std::string_view kResetDrainDraftsSql =
    "UPDATE consolidation_drafts\n"
    "SET state = 'pending', drain_id = NULL\n"
    "WHERE drain_id = ?1";
constexpr std::string_view kConsolidatedIdsSql = "SELECT drain_id FROM consolidations";

SqlResult<std::string> read_text0(const sqlite::Statement& s) { return rows::read_text(s, 0); }

SqlResult<std::vector<std::string>> text_column(sqlite::Connection& conn, std::string_view text) {
  auto stmt = TRY(sql::prepare_one(conn, text));
  return query::collect_rows(stmt, read_text0);
}

}  // namespace

std::expected<std::int64_t, MemoryError> MemoryStore::pending_draft_count(std::string_view project_scope) {
  auto w = lock_writer();
  return TRY_MAP(rows::query_one(w.connection(), kWaitingCountSql, {SqlValue(project_scope)}, rows::pending_draft_count),
                 from_sqlite);
}

std::expected<void, MemoryError> MemoryStore::take_drain_lock(std::string_view drain_id, std::string_view project_scope,
                                                              std::string_view consolidator_session, std::int64_t now) {
  auto w = lock_writer();
  auto& conn = w.connection();
  auto tx = TRY(Transaction::begin(conn));
  TRY_MAP(sql::execute(conn, kInsertLockSql,
                       {SqlValue(drain_id), SqlValue(project_scope), SqlValue(consolidator_session), SqlValue(now)}),
          from_sqlite);
  TRY_MAP(sql::execute(conn, kReserveSql, {SqlValue(drain_id), SqlValue(project_scope), SqlValue(DRAIN_BATCH_LIMIT)}),
          from_sqlite);
  return tx.commit();
}

std::expected<std::vector<DrainDraft>, MemoryError> MemoryStore::drain_drafts(std::string_view drain_id) {
  auto w = lock_writer();
  auto stmt = TRY_MAP(sql::prepare_one(w.connection(), kDrainDraftsSql), from_sqlite);
  TRY_MAP(sql_args::bind_all(stmt, {SqlValue(drain_id)}), from_sqlite);
  return TRY_MAP(query::collect_rows(stmt, final_pass::load::pending_draft_from_row), from_sqlite);
}

std::expected<void, MemoryError> MemoryStore::abort_drain(std::int64_t now, std::string_view drain_id) {
  auto w = lock_writer();
  auto& conn = w.connection();
  auto tx = TRY(Transaction::begin(conn));
  const auto aborted = TRY_MAP(sql::execute(conn, kAbortLockSql, {SqlValue(now), SqlValue(drain_id)}), from_sqlite);
  // A lock already done or aborted keeps its drafts as they are: releasing them again after a retry, or
  // after the final pass committed, would hand settled or re-reserved drafts to another drain.
  if (aborted == 1) TRY_MAP(sql::execute(conn, kReleasePendingSql, {SqlValue(drain_id)}), from_sqlite);
  return tx.commit();
}

std::expected<std::int64_t, MemoryError> MemoryStore::abort_finalizing_drains(std::int64_t now) {
  auto w = lock_writer();
  auto& conn = w.connection();
  auto tx = TRY(Transaction::begin(conn));
  const auto drains = TRY_MAP(text_column(conn, kFinalizingIdsSql), from_sqlite);
  const auto aborted = TRY_MAP(sql::execute(conn, kAbortAllSql, {SqlValue(now)}), from_sqlite);
  // A drain still finalizing at start never committed, so whatever state its drafts were given, they
  // all wait again.
  for (const auto& drain_id : drains) {
    TRY_MAP(sql::execute(conn, kResetDrainDraftsSql, {SqlValue(drain_id)}), from_sqlite);
  }
  TRY(tx.commit());
  return aborted;
}

std::expected<std::vector<std::string>, MemoryError> MemoryStore::consolidated_drain_ids() {
  auto w = lock_writer();
  return TRY_MAP(text_column(w.connection(), kConsolidatedIdsSql), from_sqlite);
}

}  // namespace corvane::memory
