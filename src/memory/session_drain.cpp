#include "memory/session_drain.h"

#include "events/reader.h"
#include "memory/consolidation_error.h"
#include "memory/projector.h"

namespace corvane::memory::session_drain {
namespace {

std::vector<CompactString> compact(std::vector<std::string> ids) {
  std::vector<CompactString> out;
  out.reserve(ids.size());
  for (const std::string& id : ids) out.emplace_back(id);
  return out;
}

}  // namespace

std::expected<DrainOutcome, MemoryError> project_into_short_tier(const MemoryStore::Ptr& store, std::string_view scope,
                                                                 const CompactString& session_id,
                                                                 std::string_view source_event_log,
                                                                 std::vector<events::EventRecord> records,
                                                                 const Clock& clock) {
  // Projection runs before any connection is taken: the writer lock is held only for the commit.
  std::vector<ProjectionEvent> converted;
  converted.reserve(records.size());
  for (const events::EventRecord& r : records) converted.push_back(ProjectionEvent::from_record(r));
  records.clear();
  const CompactString scope_text(scope);
  const std::optional<CompactString> log(std::in_place, source_event_log);
  const ProjectedBatch batch = projector::project(converted, scope_text, session_id, log, clock.now_micros());
  converted.clear();

  auto vectors = store->short_temp_embedding(source_event_log, batch.rows);
  if (!vectors) return std::unexpected(std::move(vectors).error());

  const std::int64_t now = clock.now_micros();
  auto committed = store->commit_session_end(batch.rows, *vectors, batch.relations, MOVED_EMBED_LABEL,
                                             source_event_log, session_id.view(), scope, now);
  if (!committed) return std::unexpected(MemoryError(consolidation_from_store(std::move(committed).error())));
  return DrainOutcome{compact(std::move(committed->new_claim_ids)), compact(std::move(committed->queued_claim_ids))};
}

std::expected<DrainOutcome, MemoryError> project_into_short_tier(const MemoryStore::Ptr& store, std::string_view scope,
                                                                 const CompactString& session_id,
                                                                 std::string_view source_event_log,
                                                                 std::vector<events::EventRecord> records) {
  return project_into_short_tier(store, scope, session_id, source_event_log, std::move(records), *Clock::system());
}

}  // namespace corvane::memory::session_drain
