#include "memory/neighbors.h"

#include "base/try.h"
#include "memory/memory_store.h"
#include "memory/rows.h"
#include "memory/scope.h"

namespace corvane::memory {

namespace sqlite = events::sqlite;

namespace neighbors {

SqlResult<NeighbourRow> read_row(const sqlite::Statement& s) {
  NeighbourRow r;
  r.id = TRY(rows::read_i64(s, 0));
  r.scope = TRY(rows::read_text(s, 1));
  r.category = TRY(rows::read_opt_text(s, 2));
  r.tier = TRY(rows::read_text(s, 3));
  r.content = TRY(rows::read_text(s, 4));
  r.hops = TRY(rows::read_i64(s, 5));
  r.actor_role = TRY(rows::read_text(s, 6));
  r.prompt_source = TRY(rows::read_opt_text(s, 7));
  r.event_ts = TRY(rows::read_i64(s, 8));
  return r;
}

std::string walk_sql(std::size_t scope_count) {
  const std::string list = sql::placeholders(scope_count);
  std::string sql =
      "WITH RECURSIVE walk(id, depth) AS (\n"
      "           SELECT e.id, 0 FROM entries e\n"
      "           WHERE e.id = ? AND e.active = 1\n"
      "             AND e.scope IN (";
  sql += list;
  sql +=
      ")\n"
      "             AND (? IS NULL OR e.tier = ?)\n"
      "           UNION\n"
      "           SELECT nb.id, w.depth + 1\n"
      "           FROM walk w\n"
      "           JOIN entry_relations r ON (r.from_id = w.id OR r.to_id = w.id)\n"
      "           JOIN entries nb\n"
      "             ON nb.id = (CASE WHEN r.from_id = w.id THEN r.to_id ELSE r.from_id END)\n"
      "           WHERE w.depth < ?\n"
      "             AND nb.active = 1\n"
      "             AND nb.scope IN (";
  sql += list;
  sql +=
      ")\n"
      "             AND (? IS NULL OR nb.tier = ?)\n"
      "         )\n"
      "         SELECT e.id, e.scope, e.category, e.tier, e.content, MIN(w.depth) AS hops,\n"
      "                e.actor_role, e.prompt_source, e.event_ts\n"
      "         FROM walk w JOIN entries e ON e.id = w.id\n"
      "         WHERE e.id <> ?\n"
      "         GROUP BY e.id\n"
      "         ORDER BY hops, e.id";
  return sql;
}

SqlResult<std::vector<NeighbourRow>> walk(sqlite::Connection& conn, std::int64_t start_id, std::int64_t max_hops,
                                          std::span<const std::string> scopes,
                                          const std::optional<std::string>& tier) {
  const SqlValue t = tier ? SqlValue(*tier) : SqlValue();
  std::vector<SqlValue> values;
  values.reserve(2 * scopes.size() + 7);
  values.emplace_back(start_id);
  for (const auto& s : scopes) values.emplace_back(s);
  values.push_back(t);
  values.push_back(t);
  values.emplace_back(max_hops);
  for (const auto& s : scopes) values.emplace_back(s);
  values.push_back(t);
  values.push_back(t);
  values.emplace_back(start_id);
  auto stmt = TRY(sql::prepare_one(conn, walk_sql(scopes.size())));
  TRY(sql_args::bind_all(stmt, values));
  return query::collect_rows(stmt, read_row);
}

}  // namespace neighbors

std::expected<std::vector<NeighbourRow>, MemoryError> MemoryStore::neighbors(std::uint8_t widening,
                                                                            std::int64_t start_id,
                                                                            std::int64_t max_hops,
                                                                            std::vector<std::string> scopes,
                                                                            std::optional<std::string> tier) {
  if (max_hops <= 0 || scopes.empty()) return std::vector<NeighbourRow>{};
  return with_reader([&](sqlite::Connection& c) -> std::expected<std::vector<NeighbourRow>, MemoryError> {
    if (widening != 0) scopes = TRY(widen_scopes(c, std::move(scopes), scope_widening_from_byte(widening)));
    return TRY_MAP(neighbors::walk(c, start_id, max_hops, scopes, tier), from_sqlite);
  });
}

}  // namespace corvane::memory
