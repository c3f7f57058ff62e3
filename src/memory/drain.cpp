#include "memory/drain.h"

#include "base/try.h"
#include "base/uuid.h"
#include "memory/claims.h"
#include "memory/memory_store.h"
#include "memory/rows.h"
#include "memory/store_conversion_error.h"

namespace corvane::memory::final_pass {

namespace {

bool is_constraint_failure(const MemoryError& e) {
  const auto* sqlite = e.get<events::sqlite::SqliteError>();
  return sqlite && sqlite->code == events::sqlite::RC_CONSTRAINT;
}

}  // namespace

std::expected<std::optional<DrainLock>, ConsolidationError> open_drain(MemoryStore& store,
                                                                       std::string_view project_scope,
                                                                       std::string_view consolidator_session,
                                                                       const Clock& clock) {
  const std::int64_t claimed_at = clock.now_micros();
  const std::int64_t waiting = TRY_MAP(store.pending_draft_count(project_scope), consolidation_from_store);
  if (waiting < MIN_DRAIN_DRAFTS) return std::nullopt;
  DrainLock lock{ids::new_uuid_v7().to_string(), std::string(project_scope), std::string(consolidator_session)};
  auto taken = store.take_drain_lock(lock.drain_id, lock.project_scope, lock.consolidator_session, claimed_at);
  if (!taken) {
    if (is_constraint_failure(taken.error())) return std::nullopt;
    return std::unexpected(consolidation_from_store(std::move(taken).error()));
  }
  return lock;
}

namespace load {

SqlResult<PendingDraft> pending_draft_from_row(const events::sqlite::Statement& s) {
  const std::string stored = TRY(rows::read_text(s, 5));
  auto ids = claims::read_stored_short_ids(stored);
  if (!ids) {
    const StoreConversionError bad{StoreConversionError::DraftShortIds{ids.error().message()}};
    return std::unexpected(SqlError(bad.to_sqlite_error()));
  }
  PendingDraft d;
  d.draft_id = TRY(rows::read_text(s, 0));
  d.category = TRY(rows::read_text(s, 1));
  d.scope = TRY(rows::read_text(s, 2));
  d.content = TRY(rows::read_text(s, 3));
  d.confidence = TRY(rows::read_f64(s, 4));
  d.covers_short_ids = std::move(*ids);
  return d;
}

SqlResult<IdSet> collect_id_set(events::sqlite::Statement& s) {
  IdSet out;
  for (;;) {
    auto step = s.step();
    if (!step) {
      s.reset();
      return std::unexpected(SqlError(std::move(step).error()));
    }
    if (*step == events::sqlite::Step::Done) break;
    auto id = rows::read_i64(s, 0);
    if (!id) {
      s.reset();
      return std::unexpected(std::move(id).error());
    }
    out.insert(*id);
  }
  s.reset();
  return out;
}

}  // namespace load
}  // namespace corvane::memory::final_pass
