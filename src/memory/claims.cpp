#include "memory/claims.h"

#include "base/hash.h"
#include "base/uuid.h"
#include "memory/memory_store.h"
#include "memory/sql.h"

namespace corvane::memory {

namespace sqlite = events::sqlite;

namespace {

constexpr std::string_view kLiveRangesSql =
    "SELECT short_id_lo, short_id_hi FROM consolidation_claims\n"
    "         WHERE session_id = ?1 AND state IN ('queued', 'claimed')\n"
    "         ORDER BY short_id_lo ASC";

constexpr std::string_view kUnclaimedSql =
    "SELECT e.id FROM entries e\n"
    "         WHERE e.tier = 'short' AND e.active = 1\n"
    "           AND e.session_id = ?1 AND e.pre_status = 'unprocessed'\n"
    "           AND (?2 IS NULL OR e.birth_compaction < ?2)\n"
    "           AND NOT EXISTS (\n"
    "             SELECT 1 FROM consolidation_claims c\n"
    "             WHERE c.session_id = e.session_id\n"
    "               AND c.state IN ('queued', 'claimed')\n"
    "               AND e.id BETWEEN c.short_id_lo AND c.short_id_hi\n"
    "           )\n"
    "         ORDER BY e.id ASC";

constexpr std::string_view kInsertClaimSql =
    "INSERT INTO consolidation_claims (claim_id, project_scope, session_id, short_id_lo, short_id_hi, state, "
    "origin_compaction_seq, created_at) VALUES (?1, ?2, ?3, ?4, ?5, 'queued', ?6, ?7)";

constexpr std::string_view kReadClaimSql =
    "SELECT claim_id, project_scope, session_id, short_id_lo, short_id_hi FROM consolidation_claims "
    "WHERE claim_id = ?1";

constexpr std::string_view kInsertDraftSql =
    "INSERT INTO consolidation_drafts (draft_id, claim_id, project_scope, category, scope, content, confidence, "
    "superseded_short_ids, produced_at, state) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, 'pending')";

constexpr std::string_view kMarkFailedSql =
    "UPDATE consolidation_claims SET state = 'failed', finished_at = ?1\n"
    "WHERE claim_id = ?2 AND worker_id = ?3 AND state = 'claimed'";

SqlResult<ClaimRange> read_range(const sqlite::Statement& s) {
  ClaimRange r;
  r.short_id_lo = TRY(rows::read_i64(s, 0));
  r.short_id_hi = TRY(rows::read_i64(s, 1));
  return r;
}

}  // namespace

namespace store {

SqlResult<std::vector<ClaimRange>> live_claim_ranges(sqlite::Connection& conn, std::string_view session_id) {
  auto stmt = TRY(sql::prepare_one(conn, kLiveRangesSql));
  TRY(sql_args::bind_all(stmt, {SqlValue(session_id)}));
  return query::collect_rows(stmt, read_range);
}

SqlResult<std::vector<std::int64_t>> unclaimed_short_ids(sqlite::Connection& conn, std::string_view session_id,
                                                         std::optional<std::int64_t> born_before) {
  auto stmt = TRY(sql::prepare_one(conn, kUnclaimedSql));
  TRY(sql_args::bind_all(stmt, {SqlValue(session_id), born_before ? SqlValue(*born_before) : SqlValue()}));
  return query::collect_rows(stmt, [](const sqlite::Statement& s) { return rows::read_i64(s, 0); });
}

SqlResult<void> set_short_pre_status(sqlite::Connection& conn, std::string_view session_id,
                                     std::span<const std::int64_t> ids, std::string_view status) {
  if (ids.empty()) return {};
  std::string text =
      "UPDATE entries SET pre_status = ?\n"
      "         WHERE session_id = ? AND tier = 'short' AND pre_status = 'unprocessed'\n"
      "           AND id IN (";
  text += sql::placeholders(ids.size());
  text += ')';
  std::vector<SqlValue> values;
  values.reserve(ids.size() + 2);
  values.emplace_back(status);
  values.emplace_back(session_id);
  for (std::int64_t id : ids) values.emplace_back(id);
  TRY(sql::execute(conn, text, values));
  return {};
}

}  // namespace store

namespace claims {

std::vector<ClaimRange> split_into_ranges(std::span<const std::int64_t> eligible, std::span<const ClaimRange> live) {
  std::vector<ClaimRange> out;
  if (eligible.empty()) return out;
  ClaimRange open{eligible[0], eligible[0]};
  std::size_t n = 1;
  // Live ranges by lo ascending: one whose lo is at or below the open range's last id can never lie
  // between that id and a later one, and the last id only grows, so a cursor passes each range once.
  std::size_t next_live = 0;
  for (std::size_t k = 1; k < eligible.size(); ++k) {
    const std::int64_t e = eligible[k];
    bool cut = n >= CLAIM_RUN_LIMIT;
    while (next_live < live.size() && live[next_live].short_id_lo <= open.short_id_hi) ++next_live;
    for (std::size_t j = next_live; !cut && j < live.size() && live[j].short_id_lo < e; ++j) {
      cut = live[j].short_id_hi < e;
    }
    if (cut) {
      out.push_back(open);
      open = {e, e};
      n = 1;
    } else {
      open.short_id_hi = e;
      ++n;
    }
  }
  out.push_back(open);
  return out;
}

std::string worker_id(std::string_view project_scope) {
  std::string out = "consolidator:";
  out += project_scope;
  out += ':';
  out += ids::new_uuid_v7().to_string();
  return out;
}

SqlResult<std::string> insert_queued_claim(sqlite::Connection& conn, std::string_view project_scope,
                                           std::string_view session_id, ClaimRange range,
                                           std::optional<std::int64_t> origin_compaction_seq, std::int64_t now) {
  std::string claim_id = ids::new_uuid_v7().to_string();
  TRY(sql::execute(conn, kInsertClaimSql,
                   {SqlValue(claim_id), SqlValue(project_scope), SqlValue(session_id), SqlValue(range.short_id_lo),
                    SqlValue(range.short_id_hi),
                    origin_compaction_seq ? SqlValue(*origin_compaction_seq) : SqlValue(), SqlValue(now)}));
  return claim_id;
}

SqlResult<ClaimRecord> read_claim(sqlite::Connection& conn, std::string_view claim_id) {
  return rows::query_one(conn, kReadClaimSql, {SqlValue(claim_id)}, rows::claim);
}

std::string stored_short_ids(std::span<const std::int64_t> ids) {
  std::string out = "[";
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i) out += ',';
    out += std::to_string(ids[i]);
  }
  out += ']';
  return out;
}

json::Result<std::vector<std::int64_t>> read_stored_short_ids(std::string_view text) {
  return json::from_json<std::vector<std::int64_t>>(text);
}

SqlResult<std::vector<events::payload::ConsolidationDraftEmitted>> insert_pending_drafts(
    sqlite::Connection& conn, const ClaimRecord& claim, std::span<const PreMemoryDraft> drafts,
    std::int64_t produced_at) {
  std::vector<events::payload::ConsolidationDraftEmitted> out;
  out.reserve(drafts.size());
  auto stmt = TRY(sql::prepare_one(conn, kInsertDraftSql));
  for (const auto& d : drafts) {
    std::string draft_id = ids::new_uuid_v7().to_string();
    TRY(sql_args::bind_all(stmt, {SqlValue(draft_id), SqlValue(claim.claim_id), SqlValue(claim.project_scope),
                                  SqlValue(d.category), SqlValue(d.scope), SqlValue(d.content),
                                  SqlValue(d.confidence), SqlValue(stored_short_ids(d.covers_short_ids)),
                                  SqlValue(produced_at)}));
    auto done = stmt.run_no_rows();
    stmt.reset();
    if (!done) return std::unexpected(SqlError(std::move(done).error()));
    events::payload::ConsolidationDraftEmitted p;
    p.draft_id = CompactString(draft_id);
    p.claim_id = CompactString(claim.claim_id);
    p.category = CompactString(d.category);
    p.scope = CompactString(d.scope);
    p.content_hash = hash::blake3(d.content);
    out.push_back(std::move(p));
  }
  return out;
}

std::expected<void, MemoryError> mark_failed(MemoryStore& store, std::string_view claim_id,
                                             std::string_view worker_id, std::int64_t now) {
  auto w = store.lock_writer();
  TRY_MAP(sql::execute(w.connection(), kMarkFailedSql, {SqlValue(now), SqlValue(claim_id), SqlValue(worker_id)}),
          from_sqlite);
  return {};
}

}  // namespace claims
}  // namespace corvane::memory
