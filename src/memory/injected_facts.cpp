// The store's small tables: injected_facts (which long entries each session's prompts already carry) and
// meta (the store's key-value pairs, read back only as bytes).
#include "base/try.h"
#include "memory/memory_store.h"
#include "memory/query_rows.h"
#include "memory/rows.h"
#include "memory/sql.h"
#include "memory/transaction.h"

namespace corvane::memory {

namespace sqlite = events::sqlite;

std::expected<std::vector<std::int64_t>, MemoryError> MemoryStore::injected_fact_ids(std::string_view session_id) {
  return with_reader([&](sqlite::Connection& c) -> std::expected<std::vector<std::int64_t>, MemoryError> {
    auto stmt = TRY_MAP(sql::prepare_one(c, "SELECT entry_id FROM injected_facts WHERE session_id = ?1"), from_sqlite);
    TRY_MAP(sql_args::bind_all(stmt, {SqlValue(session_id)}), from_sqlite);
    auto found = TRY_MAP(query::collect_rows(stmt, query::injected_fact_row), from_sqlite);
    std::vector<std::int64_t> ids;
    ids.reserve(found.size());
    for (const auto& f : found) ids.push_back(f.entry_id);
    return ids;
  });
}

std::expected<void, MemoryError> MemoryStore::record_injected_facts(std::string_view session_id,
                                                                    std::span<const std::int64_t> entry_ids,
                                                                    std::int64_t injected_at) {
  // Nothing to record must not queue behind a long write.
  if (entry_ids.empty()) return {};
  auto w = lock_writer();
  auto& conn = w.connection();
  auto tx = TRY(Transaction::begin(conn));
  auto stmt = TRY_MAP(sql::prepare_one(conn,
                                       "INSERT INTO injected_facts (session_id, entry_id, injected_at)\n"
                                       "VALUES (?1, ?2, ?3)\n"
                                       "ON CONFLICT(session_id, entry_id) DO UPDATE\n"
                                       "SET injected_at = excluded.injected_at"),
                      from_sqlite);
  for (std::int64_t id : entry_ids) {
    const SqlValue values[] = {SqlValue(session_id), SqlValue(id), SqlValue(injected_at)};
    TRY_MAP(sql_args::bind_all(stmt, values), from_sqlite);
    auto step = stmt.step();
    if (!step) return std::unexpected(MemoryError(std::move(step).error()));
    stmt.reset();
  }
  return tx.commit();
}

std::expected<std::int64_t, MemoryError> MemoryStore::prune_injected_facts(std::string_view session_id,
                                                                           std::int64_t cutoff) {
  auto w = lock_writer();
  return TRY_MAP(sql::execute(w.connection(), "DELETE FROM injected_facts WHERE session_id = ?1 AND injected_at <= ?2",
                              {SqlValue(session_id), SqlValue(cutoff)}),
                 from_sqlite);
}

std::expected<std::optional<std::vector<std::uint8_t>>, MemoryError> MemoryStore::meta_get(std::string_view key) {
  return with_reader(
      [&](sqlite::Connection& c) -> std::expected<std::optional<std::vector<std::uint8_t>>, MemoryError> {
        auto value = rows::query_one(c, rows::META_BLOB_SQL, {SqlValue(key)}, rows::meta_blob);
        if (!value) {
          if (value.error().is_no_rows()) return std::nullopt;
          return std::unexpected(from_sqlite(std::move(value).error()));
        }
        return std::move(*value);
      });
}

std::expected<void, MemoryError> MemoryStore::meta_put(std::string_view key, std::span<const std::uint8_t> value,
                                                       std::int64_t updated_at) {
  auto w = lock_writer();
  TRY_MAP(sql::execute(w.connection(),
                       "INSERT INTO meta (key, value, updated_at) VALUES (?1, ?2, ?3)\n"
                       "ON CONFLICT(key) DO UPDATE SET value = excluded.value, updated_at = excluded.updated_at",
                       {SqlValue(key), SqlValue(SqlValue::Blob(value.begin(), value.end())), SqlValue(updated_at)}),
          from_sqlite);
  return {};
}

}  // namespace corvane::memory
