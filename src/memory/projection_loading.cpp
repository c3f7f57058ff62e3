#include "memory/projection_loading.h"

#include "events/actor_id.h"
#include "events/reader.h"

namespace corvane::memory {

CompactString ActorRole::of_record(const events::EventRecord& record) {
  if (const auto* prompt = std::get_if<events::payload::PromptReceived>(&record.payload.v)) {
    if (std::holds_alternative<events::PromptSource::Operator>(prompt->source.v)) return CompactString("operator");
    if (const auto* agent = std::get_if<events::PromptSource::Agent>(&prompt->source.v)) {
      return CompactString(agent->role.as_str());
    }
  }
  if (auto split = events::actor_id::split_uuid_suffix(record.actor_id.view())) return CompactString(split->first);
  return record.actor_id;
}

ProjectionEvent ProjectionEvent::from_record(const events::EventRecord& record) {
  return ProjectionEvent{record.payload, record.actor_id, ActorRole::of_record(record), record.seq,
                         record.created_at};
}

namespace compaction {

std::expected<std::vector<ProjectionEvent>, MemoryError> load_evicted_events(events::EventReader& reader,
                                                                             std::span<const std::int64_t> seqs) {
  std::vector<ProjectionEvent> out;
  out.reserve(seqs.size());
  std::vector<std::int64_t> missing;
  for (const std::int64_t seq : seqs) {
    auto record = reader.read_at(seq);
    if (!record) return std::unexpected(MemoryError(std::move(record).error()));
    if (!*record) {
      missing.push_back(seq);
      continue;
    }
    out.push_back(ProjectionEvent::from_record(**record));
  }
  if (!missing.empty()) return std::unexpected(MemoryError(MemoryError::CompactionMissingSeqs{std::move(missing)}));
  return out;
}

}  // namespace compaction

namespace short_temp {

std::expected<std::vector<ProjectedRow>, MemoryError> project_single(
    events::EventReader& reader, const events::EventRecord& record, const CompactString& scope,
    const CompactString& session_id, const std::optional<CompactString>& source_event_log) {
  std::vector<ProjectionEvent> pair;
  pair.reserve(2);
  std::optional<std::int64_t> caused_by;
  if (const auto* r = std::get_if<events::payload::ToolResultAppended>(&record.payload.v)) caused_by = r->caused_by;
  if (const auto* r = std::get_if<events::payload::ToolResultOffloaded>(&record.payload.v)) caused_by = r->caused_by;
  if (caused_by) {
    auto use = reader.read_at(*caused_by);
    if (!use) return std::unexpected(MemoryError(std::move(use).error()));
    if (*use) pair.push_back(ProjectionEvent::from_record(**use));
  }
  pair.push_back(ProjectionEvent::from_record(record));
  return projector::project(pair, scope, session_id, source_event_log).rows;
}

}  // namespace short_temp
}  // namespace corvane::memory
