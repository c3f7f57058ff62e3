#include "memory/entry_inspection.h"

#include "base/try.h"
#include "memory/sql.h"
#include "memory/visibility.h"

namespace corvane::memory {

SqlResult<EntryInspection> inspect_long_entry(events::sqlite::Connection& conn, std::int64_t id,
                                              std::string_view caller_scope) {
  EntryInspection out;
  const std::string entry_sql =
      "SELECT id, kind, tier, category, scope, content, source_event_log, source_event_seq,\n"
      "recall_count\n"
      "FROM entries WHERE id = ?1 AND tier = ?2 AND " +
      visibility::scope_clause("scope", "?3");
  out.entry = TRY(rows::query_one(conn, entry_sql, {SqlValue(id), SqlValue("long"), SqlValue(caller_scope)},
                                  rows::inspected_entry));

  // Only a nicety of the view: a row whose call id does not read still shows.
  if (auto call = rows::query_one(conn, rows::EMBED_CALL_ID_SQL, {SqlValue(id)}, rows::embed_call_id)) {
    out.embed_call_id = std::move(*call);
  }

  const std::string visible = visibility::scope_clause("e.scope", "?2");
  const std::string relations_sql =
      "SELECT e.id, r.relation, e.content\n"
      "FROM entry_relations r\n"
      "JOIN entries e ON e.id = r.to_id\n"
      "WHERE r.from_id = ?1 AND " + visible + "\n"
      "UNION ALL\n"
      "SELECT e.id, r.relation, e.content\n"
      "FROM entry_relations r\n"
      "JOIN entries e ON e.id = r.from_id\n"
      "WHERE r.to_id = ?1 AND " + visible + "\n"
      "ORDER BY id DESC\n"
      "LIMIT 32";
  auto stmt = TRY(sql::prepare_one(conn, relations_sql));
  TRY(sql_args::bind_all(stmt, {SqlValue(id), SqlValue(caller_scope)}));
  out.relations = TRY(query::collect_rows(stmt, query::related_entry_row));
  return out;
}

}  // namespace corvane::memory
