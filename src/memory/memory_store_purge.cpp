#include "base/try.h"
#include "memory/memory_store.h"
#include "memory/sql.h"
#include "memory/transaction.h"

namespace corvane::memory {

namespace {

constexpr std::string_view kProjectConsolidationsSql =
    "DELETE FROM consolidations WHERE drain_id IN\n"
    "(SELECT drain_id FROM drain_locks WHERE project_scope = ?1)";
constexpr std::string_view kProjectDrainLocksSql = "DELETE FROM drain_locks WHERE project_scope = ?1";
constexpr std::string_view kProjectClaimsSql = "DELETE FROM consolidation_claims WHERE project_scope = ?1";
constexpr std::string_view kProjectDraftsSql = "DELETE FROM consolidation_drafts WHERE project_scope = ?1";
constexpr std::string_view kProjectEntriesSql = "DELETE FROM entries WHERE scope = ?1";

constexpr std::string_view kSessionDraftsSql =
    "DELETE FROM consolidation_drafts WHERE claim_id IN\n"
    "(SELECT claim_id FROM consolidation_claims WHERE session_id = ?1)";
constexpr std::string_view kSessionShortEntriesSql = "DELETE FROM entries WHERE session_id = ?1 AND tier = 'short'";
constexpr std::string_view kSessionInjectedSql = "DELETE FROM injected_facts WHERE session_id = ?1";
constexpr std::string_view kSessionShortTempSql = "DELETE FROM short_temp WHERE session_id = ?1";

// An empty list runs no statement.
SqlResult<void> delete_short_temp_of(events::sqlite::Connection& conn, std::span<const std::string> session_ids) {
  if (session_ids.empty()) return {};
  const std::string text = "DELETE FROM short_temp WHERE session_id IN (" + sql::placeholders(session_ids.size()) + ")";
  const std::vector<SqlValue> values(session_ids.begin(), session_ids.end());
  TRY(sql::execute(conn, text, values));
  return {};
}

}  // namespace

std::expected<std::int64_t, MemoryError> MemoryStore::purge_project(std::string_view project_scope,
                                                                    std::span<const std::string> session_ids) {
  auto w = lock_writer();
  auto& conn = w.connection();
  auto tx = TRY(Transaction::begin(conn));
  // Consolidation records refer to their drain locks, so they go first.
  for (std::string_view text : {kProjectConsolidationsSql, kProjectDrainLocksSql, kProjectClaimsSql, kProjectDraftsSql}) {
    TRY_MAP(sql::execute(conn, text, {SqlValue(project_scope)}), from_sqlite);
  }
  const auto deleted = TRY_MAP(sql::execute(conn, kProjectEntriesSql, {SqlValue(project_scope)}), from_sqlite);
  TRY_MAP(delete_short_temp_of(conn, session_ids), from_sqlite);
  TRY(tx.commit());
  return deleted;
}

std::expected<std::int64_t, MemoryError> MemoryStore::purge_session(std::string_view session_id) {
  auto w = lock_writer();
  auto& conn = w.connection();
  auto tx = TRY(Transaction::begin(conn));
  TRY_MAP(sql::execute(conn, kSessionDraftsSql, {SqlValue(session_id)}), from_sqlite);
  const auto deleted = TRY_MAP(sql::execute(conn, kSessionShortEntriesSql, {SqlValue(session_id)}), from_sqlite);
  TRY_MAP(sql::execute(conn, kSessionInjectedSql, {SqlValue(session_id)}), from_sqlite);
  TRY_MAP(sql::execute(conn, kSessionShortTempSql, {SqlValue(session_id)}), from_sqlite);
  TRY(tx.commit());
  return deleted;
}

}  // namespace corvane::memory
