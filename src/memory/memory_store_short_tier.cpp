#include <algorithm>
#include <cstring>

#include "base/clock.h"
#include "base/hash.h"
#include "base/try.h"
#include "memory/claims.h"
#include "memory/memory_store.h"
#include "memory/projector.h"
#include "memory/rows.h"
#include "memory/short_rows.h"
#include "memory/sql.h"
#include "memory/transaction.h"

namespace corvane::memory {

namespace sqlite = events::sqlite;

namespace {

constexpr std::string_view kCounterSql =
    "SELECT count, last_counted_compaction_seq FROM session_compactions\n"
    "WHERE session_id = ?1";
constexpr std::string_view kUpsertCounterSql =
    "INSERT INTO session_compactions\n"
    "(session_id, project_scope, count, last_counted_compaction_seq, updated_at)\n"
    "VALUES (?1, ?2, ?3, ?4, ?5)\n"
    "ON CONFLICT(session_id) DO UPDATE SET\n"
    "count = excluded.count,\n"
    "last_counted_compaction_seq = excluded.last_counted_compaction_seq,\n"
    "updated_at = excluded.updated_at";
constexpr std::string_view kStampSql =
    "UPDATE entries SET birth_compaction = ?1\n"
    "WHERE session_id = ?2 AND tier = 'short' AND birth_compaction IS NULL\n"
    "AND max_aged = 0";
constexpr std::string_view kDeleteTempsOfSeqSql =
    "DELETE FROM short_temp\n"
    "WHERE source_event_log = ?1 AND source_event_seq = ?2";
constexpr std::string_view kMaxAgeSql =
    "UPDATE entries SET max_aged = 1\n"
    "WHERE session_id = ?1 AND tier = 'short' AND active = 1";
constexpr std::string_view kQueuedClaimsSql =
    "SELECT claim_id FROM consolidation_claims\n"
    "WHERE session_id = ?1 AND state = 'queued'\n"
    "ORDER BY created_at ASC";
constexpr std::string_view kStageSql =
    "INSERT INTO short_temp (\n"
    "source_event_log, source_event_seq, chunk_ordinal, session_id,\n"
    "content_hash, embedding, embed_call_id, created_at\n"
    ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)\n"
    "ON CONFLICT(source_event_log, source_event_seq, chunk_ordinal)\n"
    "DO UPDATE SET content_hash  = excluded.content_hash,\n"
    "embedding     = excluded.embedding,\n"
    "embed_call_id = excluded.embed_call_id,\n"
    "created_at    = excluded.created_at";
constexpr std::string_view kCachedVectorSql =
    "SELECT embedding FROM short_temp\n"
    "WHERE source_event_log = ?1 AND source_event_seq = ?2\n"
    "AND chunk_ordinal = ?3 AND content_hash = ?4";
constexpr std::string_view kGcTempsSql =
    "DELETE FROM short_temp WHERE source_event_log = ?1 AND source_event_seq <= ?2";

SqlValue digest_value(std::string_view content) {
  const hash::Digest32 d = hash::blake3(content);
  return SqlValue(SqlValue::Blob(d.begin(), d.end()));
}

SqlResult<std::string> read_claim_id(const sqlite::Statement& s) { return rows::read_text(s, 0); }

}  // namespace

std::expected<MemoryStore::CompactionCount, MemoryError> MemoryStore::count_compaction(std::string_view session_id,
                                                                                      std::int64_t compaction_seq,
                                                                                      std::string_view project_scope,
                                                                                      std::int64_t now) {
  auto w = lock_writer();
  auto& conn = w.connection();
  auto tx = TRY(Transaction::begin(conn));
  auto counter = rows::query_one(conn, kCounterSql, {SqlValue(session_id)}, rows::session_compaction_counter);
  std::pair<std::int64_t, std::int64_t> current{0, 0};
  if (counter || !counter.error().is_no_rows()) current = TRY_MAP(std::move(counter), from_sqlite);
  const auto [count, last_counted] = current;
  if (compaction_seq <= last_counted) {
    tx.rollback();
    return CompactionCount{count, false};
  }
  const std::int64_t next = count + 1;
  TRY_MAP(sql::execute(conn, kUpsertCounterSql,
                       {SqlValue(session_id), SqlValue(project_scope), SqlValue(next), SqlValue(compaction_seq),
                        SqlValue(now)}),
          from_sqlite);
  TRY_MAP(sql::execute(conn, kStampSql, {SqlValue(next), SqlValue(session_id)}), from_sqlite);
  TRY(tx.commit());
  return CompactionCount{next, true};
}

std::expected<MemoryStore::SessionEndClaims, MemoryError> MemoryStore::commit_session_end(
    std::span<const ProjectedRow> rows, std::span<const std::optional<ShortVector>> vectors,
    std::span<const ProjectedRelation> relations, std::optional<std::string_view> embed_call_id,
    std::string_view source_event_log, std::string_view session_id, std::string_view project_scope,
    std::int64_t now) {
  auto w = lock_writer();
  auto& conn = w.connection();
  auto tx = TRY(Transaction::begin(conn));
  if (!rows.empty()) {
    TRY(store::insert_short_rows(conn, rows, vectors, relations, embed_call_id));
    // The cache rows have served: the rows are written, and a later backfill embeds what took no vector.
    for (const ProjectedRow& row : rows) {
      if (!row.source_event_seq) continue;
      TRY_MAP(sql::execute_cached(conn, kDeleteTempsOfSeqSql,
                                  {SqlValue(source_event_log), SqlValue(*row.source_event_seq)}),
              from_sqlite);
    }
  }
  TRY_MAP(sql::execute(conn, kMaxAgeSql, {SqlValue(session_id)}), from_sqlite);
  SessionEndClaims out;
  out.new_claim_ids = TRY_MAP(
      claims::queue_unclaimed(conn, session_id, std::nullopt, project_scope, std::nullopt, now), from_sqlite);
  auto stmt = TRY_MAP(sql::prepare_one(conn, kQueuedClaimsSql), from_sqlite);
  TRY_MAP(sql_args::bind_all(stmt, {SqlValue(session_id)}), from_sqlite);
  out.queued_claim_ids = TRY_MAP(query::collect_rows(stmt, read_claim_id), from_sqlite);
  TRY(tx.commit());
  return out;
}

std::expected<void, MemoryError> MemoryStore::stage_short_temps(std::span<const ProjectedRow> rows,
                                                                std::span<const std::optional<ShortVector>> vectors,
                                                                std::span<const std::string> call_ids) {
  const std::int64_t now = Clock::system()->now_micros();
  const std::size_t n = std::min({rows.size(), vectors.size(), call_ids.size()});
  auto w = lock_writer();
  auto& conn = w.connection();
  auto tx = TRY(Transaction::begin(conn));
  for (std::size_t i = 0; i < n; ++i) {
    const ProjectedRow& row = rows[i];
    if (!row.source_event_log || !row.source_event_seq) continue;
    SqlValue vector{SqlValue::Null{}};
    if (vectors[i]) {
      const auto* bytes = reinterpret_cast<const std::uint8_t*>(vectors[i]->data());
      vector = SqlValue(SqlValue::Blob(bytes, bytes + vectors[i]->size()));
    }
    TRY_MAP(sql::execute_cached(conn, kStageSql,
                                {SqlValue(row.source_event_log->view()), SqlValue(*row.source_event_seq),
                                 SqlValue(static_cast<std::int64_t>(row.chunk_ordinal)),
                                 SqlValue(row.session_id.view()), digest_value(row.content), std::move(vector),
                                 SqlValue(std::string_view(call_ids[i])), SqlValue(now)}),
            from_sqlite);
  }
  TRY(tx.commit());
  return {};
}

std::expected<std::vector<std::optional<ShortVector>>, MemoryError> MemoryStore::short_temp_embedding(
    std::string_view source_event_log, std::span<const ProjectedRow> projected) {
  return with_reader([&](sqlite::Connection& conn) -> std::expected<std::vector<std::optional<ShortVector>>, MemoryError> {
    auto stmt = TRY_MAP(sql::prepare_one(conn, kCachedVectorSql), from_sqlite);
    std::vector<std::optional<ShortVector>> out;
    out.reserve(projected.size());
    for (const ProjectedRow& row : projected) {
      if (!row.source_event_seq) {
        out.emplace_back();
        continue;
      }
      auto cached = rows::query_one_row(stmt,
                                        {SqlValue(source_event_log), SqlValue(*row.source_event_seq),
                                         SqlValue(static_cast<std::int64_t>(row.chunk_ordinal)),
                                         digest_value(row.content)},
                                        rows::cached_short_vector);
      if (!cached && cached.error().is_no_rows()) {
        out.emplace_back();
        continue;
      }
      auto bytes = TRY_MAP(std::move(cached), from_sqlite);
      if (!bytes) {
        out.emplace_back();
        continue;
      }
      ShortVector v(bytes->size());
      if (!bytes->empty()) std::memcpy(v.data(), bytes->data(), bytes->size());
      out.emplace_back(std::move(v));
    }
    return out;
  });
}

std::expected<void, MemoryError> MemoryStore::delete_short_temps(std::string_view source_event_log,
                                                                 std::span<const std::int64_t> source_event_seqs) {
  if (source_event_seqs.empty()) return {};
  auto w = lock_writer();
  auto& conn = w.connection();
  auto tx = TRY(Transaction::begin(conn));
  auto stmt = TRY_MAP(sql::prepare_one(conn, kDeleteTempsOfSeqSql), from_sqlite);
  for (const std::int64_t seq : source_event_seqs) {
    TRY_MAP(sql_args::bind_all(stmt, {SqlValue(source_event_log), SqlValue(seq)}), from_sqlite);
    auto ran = stmt.run_no_rows();
    stmt.reset();
    if (!ran) return std::unexpected(MemoryError(std::move(ran).error()));
  }
  TRY(tx.commit());
  return {};
}

std::expected<void, MemoryError> MemoryStore::gc_short_temps(std::string_view source_event_log) {
  auto w = lock_writer();
  auto& conn = w.connection();
  const std::int64_t cursor =
      TRY_MAP(read_cursor(conn, rows::CursorTable::CompactionProcessed, source_event_log), from_sqlite);
  TRY_MAP(sql::execute(conn, kGcTempsSql, {SqlValue(source_event_log), SqlValue(cursor)}), from_sqlite);
  return {};
}

std::expected<void, MemoryError> MemoryStore::advance_short_temp_cursor(std::string_view source_event_log,
                                                                        std::int64_t cursor) {
  auto w = lock_writer();
  TRY_MAP(advance_cursor(w.connection(), rows::CursorTable::ShortTempProcessed, source_event_log, cursor),
          from_sqlite);
  return {};
}

std::expected<std::int64_t, MemoryError> MemoryStore::short_temp_cursor(std::string_view source_event_log) {
  return with_reader([&](sqlite::Connection& conn) -> std::expected<std::int64_t, MemoryError> {
    return TRY_MAP(read_cursor(conn, rows::CursorTable::ShortTempProcessed, source_event_log), from_sqlite);
  });
}

}  // namespace corvane::memory
