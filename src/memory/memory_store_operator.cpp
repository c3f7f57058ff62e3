// The store side of the memory panel: operator entries written and edited, entries forgotten and
// restored with their audit rows, snapshots for undoing an edit, the visible scopes and the inspection.
#include "base/try.h"
#include "memory/entry_inspection.h"
#include "memory/memory_store.h"
#include "memory/operator_entries.h"
#include "memory/query_rows.h"
#include "memory/rows.h"
#include "memory/sql.h"
#include "memory/transaction.h"
#include "memory/vec_index.h"
#include "memory/visibility.h"

namespace corvane::memory {

namespace sqlite = events::sqlite;

namespace {

bool is_no_rows(const MemoryError& e) {
  const auto* s = e.get<sqlite::SqliteError>();
  return s && s->code == 101;  // SQLITE_DONE: only the SQL layer's no-rows failure carries it
}

std::span<const std::int8_t> as_int8(const rows::Bytes& bytes) {
  return {reinterpret_cast<const std::int8_t*>(bytes.data()), bytes.size()};
}

}  // namespace

std::expected<std::int64_t, MemoryError> MemoryStore::create_operator_entry_tx(std::string_view category,
                                                                               std::string_view scope,
                                                                               std::string_view content,
                                                                               const PreparedOperatorEntry& entry) {
  auto w = lock_writer();
  auto tx = TRY(Transaction::begin(w.connection()));
  const auto id = TRY(operator_::insert_entry(w.connection(), category, scope, content, entry));
  TRY(tx.commit());
  return id;
}

std::expected<void, MemoryError> MemoryStore::update_operator_entry_tx(std::int64_t id, std::string_view caller_scope,
                                                                       std::string_view category,
                                                                       std::string_view content,
                                                                       std::string_view new_scope,
                                                                       const PreparedOperatorEntry& entry) {
  auto w = lock_writer();
  auto tx = TRY(Transaction::begin(w.connection()));
  auto updated = operator_::update_entry(w.connection(), id, caller_scope, category, content, new_scope, entry);
  if (!updated) {
    if (is_no_rows(updated.error())) return std::unexpected(MemoryError::NotFound{});
    return std::unexpected(std::move(updated).error());
  }
  return tx.commit();
}

std::expected<void, MemoryError> MemoryStore::set_entry_active(std::int64_t id, std::string_view context_scope,
                                                               bool active, std::string_view actor,
                                                               std::int64_t now) {
  const std::string check_sql =
      "SELECT scope FROM entries WHERE id = ?1 AND tier = ?2 AND " + visibility::scope_clause("scope", "?3");
  auto scope = with_reader([&](sqlite::Connection& c) {
    return rows::query_one(c, check_sql, {SqlValue(id), SqlValue("long"), SqlValue(context_scope)}, rows::entry_scope);
  });
  if (!scope) {
    if (scope.error().is_no_rows()) return std::unexpected(MemoryError::NotFound{});
    return std::unexpected(from_sqlite(std::move(scope).error()));
  }

  auto w = lock_writer();
  auto& conn = w.connection();
  auto tx = TRY(Transaction::begin(conn));
  const auto changed =
      TRY_MAP(sql::execute(conn, "UPDATE entries SET active = ?1 WHERE id = ?2 AND scope = ?3 AND tier = ?4",
                           {SqlValue(std::int64_t{active}), SqlValue(id), SqlValue(*scope), SqlValue("long")}),
              from_sqlite);
  if (changed == 0) {
    // Moved or gone since the check: report it rather than change another entry's state.
    tx.rollback();
    return std::unexpected(MemoryError::NotFound{});
  }
  TRY_MAP(sql::execute(conn,
                       "INSERT INTO entry_audit (entry_id, action, actor, scope, tier, created_at)\n"
                       "VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
                       {SqlValue(id), SqlValue(active ? "restore" : "forget"), SqlValue(actor), SqlValue(*scope),
                        SqlValue("long"), SqlValue(now < 0 ? std::int64_t{0} : now)}),
          from_sqlite);
  return tx.commit();
}

std::expected<void, MemoryError> MemoryStore::delete_operator_entry(std::int64_t id, std::string_view context_scope) {
  auto w = lock_writer();
  const std::string text = "DELETE FROM entries WHERE id = ?1 AND actor_role = 'operator' AND " +
                           visibility::scope_clause("scope", "?2");
  const auto deleted =
      TRY_MAP(sql::execute(w.connection(), text, {SqlValue(id), SqlValue(context_scope)}), from_sqlite);
  if (deleted == 0) return std::unexpected(MemoryError::NotFound{});
  return {};
}

std::expected<OperatorEntrySnapshot, MemoryError> MemoryStore::operator_entry_snapshot(std::int64_t id,
                                                                                      std::string_view context_scope) {
  auto w = lock_writer();
  auto& conn = w.connection();
  const std::string text =
      "SELECT category, scope, content, content_hash, confidence, event_ts,\n"
      "session_id, embedding_present, actor_role\n"
      "FROM entries\n"
      "WHERE id = ?1 AND tier = 'long' AND " +
      visibility::scope_clause("scope", "?2");
  auto snapshot = rows::query_one(conn, text, {SqlValue(id), SqlValue(context_scope)}, rows::operator_long_entry);
  if (!snapshot) {
    if (snapshot.error().is_no_rows()) return std::unexpected(MemoryError::NotFound{});
    return std::unexpected(from_sqlite(std::move(snapshot).error()));
  }
  auto vector = rows::query_one(conn, rows::STORED_VECTOR_SQL, {SqlValue(id)}, rows::stored_vector);
  if (vector) {
    snapshot->embedding = std::move(*vector);
  } else if (!vector.error().is_no_rows()) {
    return std::unexpected(from_sqlite(std::move(vector).error()));
  }
  return std::move(*snapshot);
}

std::expected<void, MemoryError> MemoryStore::restore_operator_entry(std::int64_t id, std::string_view context_scope,
                                                                     const OperatorEntrySnapshot& snapshot) {
  auto w = lock_writer();
  auto& conn = w.connection();
  auto tx = TRY(Transaction::begin(conn));
  const std::string text =
      "UPDATE entries\n"
      "SET category = ?1, scope = ?2, content = ?3, content_hash = ?4,\n"
      "confidence = ?5, event_ts = ?6, embedding_present = ?7,\n"
      "actor_role = ?8, session_id = ?9\n"
      "WHERE id = ?10 AND tier = 'long' AND " +
      visibility::scope_clause("scope", "?11");
  const auto changed = TRY_MAP(
      sql::execute(conn, text,
                   {SqlValue(snapshot.category), SqlValue(snapshot.scope), SqlValue(snapshot.content),
                    SqlValue(snapshot.content_hash),
                    snapshot.confidence ? SqlValue(*snapshot.confidence) : SqlValue(SqlValue::Null{}),
                    SqlValue(snapshot.event_ts), SqlValue(std::int64_t{snapshot.embedding_present}),
                    SqlValue(snapshot.actor_role), SqlValue(snapshot.session_id), SqlValue(id),
                    SqlValue(context_scope)}),
      from_sqlite);
  if (changed == 0) {
    TRY(tx.commit());
    return std::unexpected(MemoryError::NotFound{});
  }
  // A vector row carries the entry's scope, session and time beside the vector: it is replaced, never
  // updated in place.
  TRY_MAP(sql::execute(conn, "DELETE FROM vec_index WHERE rowid = ?1", {SqlValue(id)}), from_sqlite);
  if (snapshot.embedding) {
    TRY(vec_index::insert_row(conn, id, as_int8(*snapshot.embedding), snapshot.scope, "long", snapshot.session_id,
                              snapshot.event_ts));
  }
  return tx.commit();
}

std::expected<std::vector<std::string>, MemoryError> MemoryStore::visible_long_scopes(std::string_view context_scope) {
  return with_reader([&](sqlite::Connection& c) -> std::expected<std::vector<std::string>, MemoryError> {
    const std::string text =
        "SELECT DISTINCT scope FROM entries\n"
        "WHERE tier = 'long' AND active = 1 AND " +
        visibility::scope_clause("scope", "?1");
    auto stmt = TRY_MAP(sql::prepare_one(c, text), from_sqlite);
    TRY_MAP(sql_args::bind_all(stmt, {SqlValue(context_scope)}), from_sqlite);
    auto found = TRY_MAP(query::collect_rows(stmt, query::operator_scope_row), from_sqlite);
    std::vector<std::string> out;
    out.reserve(found.size());
    for (auto& f : found) out.push_back(std::move(f.scope));
    return out;
  });
}

std::expected<EntryInspection, MemoryError> MemoryStore::inspect_long_entry(std::int64_t id,
                                                                            std::string_view caller_scope) {
  auto inspected = with_reader([&](sqlite::Connection& c) { return memory::inspect_long_entry(c, id, caller_scope); });
  if (!inspected) {
    if (inspected.error().is_no_rows()) return std::unexpected(MemoryError::NotFound{});
    return std::unexpected(from_sqlite(std::move(inspected).error()));
  }
  return std::move(*inspected);
}

}  // namespace corvane::memory
