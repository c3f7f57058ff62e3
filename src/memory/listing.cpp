#include "memory/listing.h"

#include <algorithm>

#include "base/try.h"
#include "memory/memory_store.h"
#include "memory/rows.h"
#include "memory/visibility.h"

namespace corvane::memory {

namespace sqlite = events::sqlite;

void EntryListFilter::push_clauses(std::string& sql, std::vector<SqlValue>& values) const {
  if (view_scope) {
    sql += " AND " + visibility::scope_clause("scope", "?");
    values.emplace_back(*view_scope);
  } else if (scope) {
    sql += " AND scope = ?";
    values.emplace_back(*scope);
  }
  auto text = [&](const std::optional<std::string>& v, std::string_view clause) {
    if (!v) return;
    sql += clause;
    values.emplace_back(*v);
  };
  auto integer = [&](std::optional<std::int64_t> v, std::string_view clause) {
    if (!v) return;
    sql += clause;
    values.emplace_back(*v);
  };
  text(tier, " AND tier = ?");
  text(category, " AND category = ?");
  text(kind, " AND kind = ?");
  if (active) integer(std::int64_t{*active ? 1 : 0}, " AND active = ?");
  integer(event_ts_from, " AND event_ts >= ?");
  integer(event_ts_to, " AND event_ts <= ?");
  integer(recall_count_min, " AND recall_count >= ?");
}

namespace list {

SqlResult<EntryListRow> read_row(const sqlite::Statement& s) {
  EntryListRow r;
  r.id = TRY(rows::read_i64(s, 0));
  r.kind = TRY(rows::read_text(s, 1));
  r.tier = TRY(rows::read_text(s, 2));
  r.category = TRY(rows::read_opt_text(s, 3));
  r.scope = TRY(rows::read_text(s, 4));
  r.active = TRY(rows::read_i32(s, 5)) != 0;
  r.event_ts = TRY(rows::read_i64(s, 6));
  r.recall_count = TRY(rows::read_i64(s, 7));
  r.content = TRY(rows::read_text(s, 8));
  return r;
}

SqlResult<std::vector<EntryListRow>> list_entries(sqlite::Connection& conn, const EntryListFilter& filter,
                                                  std::uint32_t limit, std::uint32_t offset) {
  std::string sql =
      "SELECT id, kind, tier, category, scope, active, event_ts, recall_count, content\n"
      "         FROM entries WHERE 1=1";
  std::vector<SqlValue> values;
  filter.push_clauses(sql, values);
  sql += " ORDER BY event_ts DESC, id DESC LIMIT ? OFFSET ?";
  values.emplace_back(std::int64_t{limit});
  values.emplace_back(std::int64_t{offset});
  auto stmt = TRY(sql::prepare_one(conn, sql));
  TRY(sql_args::bind_all(stmt, values));
  // A large limit says nothing about how many rows exist; only a page-sized one is worth sizing for.
  return query::collect_rows(stmt, read_row, std::min<std::uint32_t>(limit, 256));
}

SqlResult<std::int64_t> count_entries(sqlite::Connection& conn, const EntryListFilter& filter) {
  std::string sql = "SELECT COUNT(*) FROM entries WHERE 1=1";
  std::vector<SqlValue> values;
  filter.push_clauses(sql, values);
  auto stmt = TRY(sql::prepare_one(conn, sql));
  return rows::query_one_row(stmt, values, rows::filtered_entry_count);
}

}  // namespace list

namespace scope {

SqlResult<void> distinct_scopes_with_prefix(sqlite::Connection& conn, std::string_view prefix,
                                            std::vector<std::string>& list) {
  auto stmt = TRY(sql::prepare_one(conn, "SELECT DISTINCT scope FROM entries WHERE active = 1 AND scope LIKE ?1 || '%'"));
  TRY(sql_args::bind_all(stmt, {SqlValue(prefix)}));
  auto found = TRY(query::collect_rows(stmt, [](const sqlite::Statement& s) { return rows::read_text(s, 0); }));
  for (auto& s : found) {
    if (std::find(list.begin(), list.end(), s) == list.end()) list.push_back(std::move(s));
  }
  return {};
}

}  // namespace scope

std::expected<std::vector<std::string>, MemoryError> MemoryStore::widen_scopes(sqlite::Connection& conn,
                                                                               std::vector<std::string> scopes,
                                                                               ScopeWidening widening) {
  if (widening == ScopeWidening::AsGiven) return scopes;
  TRY_MAP(scope::distinct_scopes_with_prefix(conn, "role:", scopes), from_sqlite);
  if (widening == ScopeWidening::AddRolesAndProjects) {
    TRY_MAP(scope::distinct_scopes_with_prefix(conn, "project:", scopes), from_sqlite);
  }
  return scopes;
}

std::expected<std::vector<std::string>, MemoryError> MemoryStore::widen_scopes(std::vector<std::string> scopes,
                                                                               ScopeWidening widening) {
  if (widening == ScopeWidening::AsGiven) return scopes;
  return with_reader(
      [&](sqlite::Connection& c) { return widen_scopes(c, std::move(scopes), widening); });
}

std::expected<std::vector<EntryListRow>, MemoryError> MemoryStore::list_entries_page(const EntryListFilter& filter,
                                                                                   std::uint32_t limit,
                                                                                   std::uint32_t offset) {
  return with_reader([&](sqlite::Connection& c) -> std::expected<std::vector<EntryListRow>, MemoryError> {
    return TRY_MAP(list::list_entries(c, filter, limit, offset), from_sqlite);
  });
}

std::expected<std::int64_t, MemoryError> MemoryStore::count_entries(const EntryListFilter& filter) {
  return with_reader([&](sqlite::Connection& c) -> std::expected<std::int64_t, MemoryError> {
    return TRY_MAP(list::count_entries(c, filter), from_sqlite);
  });
}

std::expected<EntryListPage, MemoryError> MemoryStore::list_entries(const EntryListFilter& filter,
                                                                    std::uint32_t limit, std::uint32_t offset) {
  EntryListPage page;
  page.rows = TRY(list_entries_page(filter, limit, offset));
  page.total = TRY(count_entries(filter));
  page.limit = limit;
  page.offset = offset;
  return page;
}

}  // namespace corvane::memory
