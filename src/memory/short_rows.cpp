#include "memory/short_rows.h"

#include <sqlite3.h>

#include <algorithm>
#include <unordered_map>

#include "base/hash.h"
#include "base/try.h"
#include "memory/rows.h"
#include "memory/sql.h"
#include "memory/vec_index.h"

namespace corvane::memory::store {
namespace {

constexpr std::string_view kInsertSql =
    "INSERT OR IGNORE INTO entries (\n"
    "           tier, scope, kind, content, source_event_log, source_event_seq,\n"
    "           chunk_ordinal, session_id, actor_role, prompt_source, created_at,\n"
    "           event_ts, embedding_present, embed_call_id\n"
    "         ) VALUES (\n"
    "           'short', ?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13\n"
    "         )";
constexpr std::string_view kExistingIdSql =
    "SELECT id FROM entries\n"
    "             WHERE source_event_log = ?1 AND source_event_seq = ?2 AND chunk_ordinal = ?3";
constexpr std::string_view kRelationSql =
    "INSERT OR IGNORE INTO entry_relations (from_id, to_id, relation, created_at)\n"
    "             VALUES (?1, ?2, ?3, ?4)";

template <class T>
SqlValue opt(const std::optional<T>& v) {
  return v ? SqlValue(*v) : SqlValue(SqlValue::Null{});
}
SqlValue opt(const std::optional<CompactString>& v) {
  return v ? SqlValue(v->view()) : SqlValue(SqlValue::Null{});
}

events::payload::MemoryAppended appended(const ProjectedShortRow& row, std::int64_t id) {
  events::payload::MemoryAppended p;
  p.entry_id = id;
  p.content_hash = hash::blake3(row.content);
  p.scope = row.scope;
  p.kind = short_row_kind_text(row.kind);
  p.session_id = row.session_id;
  p.source_event_log = row.source_event_log;
  p.source_event_seq = row.source_event_seq;
  return p;
}

}  // namespace

std::expected<ShortRowsWritten, MemoryError> insert_short_rows(events::sqlite::Connection& conn,
                                                               std::span<const ProjectedShortRow> batch,
                                                               std::span<const std::optional<ShortVector>> vectors,
                                                               std::span<const ProjectedRelation> relations,
                                                               std::optional<std::string_view> embed_call_id) {
  const std::size_t n = std::min(batch.size(), vectors.size());
  ShortRowsWritten out;
  out.ids.reserve(n);
  const SqlValue call_id = embed_call_id ? SqlValue(*embed_call_id) : SqlValue(SqlValue::Null{});
  for (std::size_t i = 0; i < n; ++i) {
    const ProjectedShortRow& row = batch[i];
    const auto& vector = vectors[i];
    const std::int64_t changed = TRY_MAP(
        sql::execute_cached(conn, kInsertSql,
                            {SqlValue(row.scope.view()), SqlValue(short_row_kind_text(row.kind)),
                             SqlValue(std::string_view(row.content)), opt(row.source_event_log),
                             opt(row.source_event_seq), SqlValue(static_cast<std::int64_t>(row.chunk_ordinal)),
                             SqlValue(row.session_id.view()), SqlValue(row.actor_role.view()),
                             opt(row.prompt_source), SqlValue(row.created_at), SqlValue(row.event_ts),
                             SqlValue(std::int64_t{vector.has_value() ? 1 : 0}), call_id}),
        from_sqlite);
    std::int64_t id = 0;
    if (changed == 1) {
      id = sqlite3_last_insert_rowid(conn.raw());
      if (vector) {
        TRY(vec_index::insert_row(conn, id, *vector, row.scope.view(), "short", row.session_id.view(), row.event_ts));
      }
      out.payloads.push_back(appended(row, id));
    } else {
      // Without a source position the row was not a duplicate: the table refused it.
      if (!row.source_event_log || !row.source_event_seq) {
        return std::unexpected(from_sqlite(SqlError(SqlError::ReturnedRows{})));
      }
      auto stmt = TRY(conn.cached(kExistingIdSql));
      id = TRY_MAP(rows::query_one_row(stmt,
                                       {SqlValue(row.source_event_log->view()), SqlValue(*row.source_event_seq),
                                        SqlValue(static_cast<std::int64_t>(row.chunk_ordinal))},
                                       rows::short_entry_id),
                   from_sqlite);
    }
    out.ids.push_back(id);
  }

  std::unordered_map<std::int64_t, std::int64_t> by_seq;
  for (std::size_t i = 0; i < n; ++i) {
    if (batch[i].source_event_seq) by_seq[*batch[i].source_event_seq] = out.ids[i];
  }
  auto resolve = [&](const RowRef& ref) -> std::optional<std::int64_t> {
    if (const auto* row = std::get_if<RowRef::Row>(&ref.v)) {
      if (row->index < out.ids.size()) return out.ids[row->index];
      return std::nullopt;
    }
    auto it = by_seq.find(std::get<RowRef::Event>(ref.v).seq);
    if (it == by_seq.end()) return std::nullopt;
    return it->second;
  };
  for (const ProjectedRelation& rel : relations) {
    const auto from = resolve(rel.from);
    const auto to = resolve(rel.to);
    if (!from || !to || *from == *to) continue;
    TRY_MAP(sql::execute_cached(conn, kRelationSql,
                                {SqlValue(*from), SqlValue(*to), SqlValue(std::string_view(rel.relation)),
                                 SqlValue(rel.created_at)}),
            from_sqlite);
  }
  return out;
}

}  // namespace corvane::memory::store
