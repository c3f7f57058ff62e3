#include "memory/visibility.h"

#include <unordered_set>

#include "base/try.h"
#include "memory/drain.h"
#include "memory/memory_store.h"
#include "memory/rows.h"
#include "memory/scope.h"
#include "memory/sql.h"

namespace corvane::memory {

namespace visibility {

std::string scope_clause(std::string_view column, std::string_view placeholder) {
  std::string c(column);
  std::string out = "(";
  out += c;
  out += " = ";
  out += placeholder;
  out += " OR " + c + " = 'user' OR " + c + " LIKE 'role:%')";
  return out;
}

std::string long_ids_sql(std::size_t id_count, std::string_view viewer_scope, LongIdCheck check) {
  // Without table statistics the planner prefers the partial index on long entries, which walks the
  // whole long tier; the ids alone find their rows by key.
  std::string sql = "SELECT id FROM entries NOT INDEXED WHERE id IN (";
  sql += sql::placeholders(id_count);
  sql += ") AND tier = 'long' AND active = 1 AND (scope = ? OR scope = 'user' OR scope LIKE 'role:%'";
  if (viewer_scope == ORU_SCOPE) sql += " OR scope LIKE 'project:%'";
  sql += ")";
  if (check == LongIdCheck::Agent) sql += " AND actor_role != 'operator'";
  return sql;
}

namespace {

SqlResult<std::unordered_set<std::int64_t>> passing_set(events::sqlite::Connection& conn,
                                                        std::span<const std::int64_t> ids,
                                                        std::string_view viewer_scope, LongIdCheck check) {
  auto stmt = TRY(sql::prepare_one(conn, long_ids_sql(ids.size(), viewer_scope, check)));
  std::vector<SqlValue> values(ids.begin(), ids.end());
  values.emplace_back(viewer_scope);
  TRY(sql_args::bind_all(stmt, values));
  return final_pass::load::collect_id_set(stmt);
}

SqlResult<std::vector<std::int64_t>> filter(events::sqlite::Connection& conn, std::span<const std::int64_t> ids,
                                            std::string_view viewer_scope, LongIdCheck check, bool keep_passing) {
  std::vector<std::int64_t> out;
  if (ids.empty()) return out;
  const auto passing = TRY(passing_set(conn, ids, viewer_scope, check));
  for (std::int64_t id : ids) {
    if (passing.contains(id) == keep_passing) out.push_back(id);
  }
  return out;
}

}  // namespace

SqlResult<std::vector<std::int64_t>> visible_long_ids(events::sqlite::Connection& conn,
                                                      std::span<const std::int64_t> ids,
                                                      std::string_view viewer_scope, LongIdCheck check) {
  return filter(conn, ids, viewer_scope, check, true);
}

SqlResult<std::vector<std::int64_t>> invisible_long_ids(events::sqlite::Connection& conn,
                                                        std::span<const std::int64_t> ids,
                                                        std::string_view viewer_scope, LongIdCheck check) {
  return filter(conn, ids, viewer_scope, check, false);
}

SqlResult<void> check_long_entry_visible(events::sqlite::Connection& conn, std::int64_t id, std::string_view scope) {
  const std::string sql = "SELECT tier FROM entries WHERE id = ?1 AND " + scope_clause("scope", "?2");
  auto stmt = TRY(sql::prepare_one(conn, sql));
  auto tier = TRY(rows::query_one_row(stmt, {SqlValue(id), SqlValue(scope)}, rows::entry_tier));
  if (tier != "long") return std::unexpected(SqlError(SqlError::NoRows{}));
  return {};
}

}  // namespace visibility

std::expected<std::vector<std::int64_t>, MemoryError> MemoryStore::long_ids_not_visible_to_agent(
    std::span<const std::int64_t> ids, std::string_view scope) {
  if (ids.empty()) return std::vector<std::int64_t>{};
  auto w = lock_writer();
  return TRY_MAP(visibility::invisible_long_ids(w.connection(), ids, scope, visibility::LongIdCheck::Agent),
                 from_sqlite);
}

std::expected<std::vector<std::int64_t>, MemoryError> MemoryStore::long_ids_not_visible(
    std::span<const std::int64_t> ids, std::string_view scope) {
  if (ids.empty()) return std::vector<std::int64_t>{};
  auto w = lock_writer();
  return TRY_MAP(visibility::invisible_long_ids(w.connection(), ids, scope, visibility::LongIdCheck::Operator),
                 from_sqlite);
}

std::expected<void, MemoryError> MemoryStore::check_long_entry_visible(std::int64_t id, std::string_view scope) {
  auto w = lock_writer();
  TRY_MAP(visibility::check_long_entry_visible(w.connection(), id, scope), from_sqlite);
  return {};
}

std::expected<std::vector<std::int64_t>, MemoryError> MemoryStore::visible_long_ids(
    std::span<const std::int64_t> ids, std::string_view scope, visibility::LongIdCheck check) {
  if (ids.empty()) return std::vector<std::int64_t>{};
  auto w = lock_writer();
  return TRY_MAP(visibility::visible_long_ids(w.connection(), ids, scope, check), from_sqlite);
}

namespace queries {
namespace {

ConsolidationError to_consolidation(MemoryError e) {
  if (const auto* sql = e.get<events::sqlite::SqliteError>()) {
    return ConsolidationError::with_text(ConsolidationError::Kind::Sqlite, sql->message());
  }
  return ConsolidationError::store(std::move(e));
}

std::expected<std::vector<std::int64_t>, ConsolidationError> visible(MemoryStore& store,
                                                                     std::span<const std::int64_t> ids,
                                                                     std::string_view viewer_scope,
                                                                     visibility::LongIdCheck check) {
  if (ids.empty()) return std::vector<std::int64_t>{};
  return TRY_MAP(store.visible_long_ids(ids, viewer_scope, check), to_consolidation);
}

}  // namespace

std::expected<std::vector<std::int64_t>, ConsolidationError> visible_long_ids_agent(
    MemoryStore& store, std::span<const std::int64_t> ids, std::string_view viewer_scope) {
  return visible(store, ids, viewer_scope, visibility::LongIdCheck::Agent);
}

std::expected<std::vector<std::int64_t>, ConsolidationError> visible_long_ids_oru(
    MemoryStore& store, std::span<const std::int64_t> ids, std::string_view viewer_scope) {
  return visible(store, ids, viewer_scope, visibility::LongIdCheck::Operator);
}

std::expected<std::vector<std::int64_t>, MemoryError> long_ids_unfit_to_supersede(
    MemoryStore& store, std::string_view drain_scope, std::span<const std::int64_t> ids) {
  return store.long_ids_not_visible_to_agent(ids, drain_scope);
}

std::expected<std::vector<std::int64_t>, MemoryError> long_ids_unfit_to_relate(
    MemoryStore& store, std::string_view drain_scope, std::span<const std::int64_t> ids) {
  return store.long_ids_not_visible(ids, drain_scope);
}

}  // namespace queries
}  // namespace corvane::memory
