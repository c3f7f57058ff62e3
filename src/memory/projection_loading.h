#pragma once
// Reading a session's log for projection: the role label of an event's producer, the events a compaction
// evicted from the frame, and one newly logged event with the tool use it answers. Each call reads through
// one EventReader, sequentially, and blocks: callers run it on the blocking pool.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "base/compact_string.h"
#include "memory/memory_error.h"
#include "memory/projector.h"

namespace corvane::events {
class EventReader;
struct EventRecord;
}  // namespace corvane::events

namespace corvane::memory {

struct ActorRole {
  // A prompt's sender when the prompt names one: "operator" for the operator, the agent's role text for
  // an agent. Otherwise (system prompts included) the actor id before a trailing "-<UUID>" (possibly
  // empty), or the whole actor id when it carries no such suffix.
  static CompactString of_record(const events::EventRecord& record);
};

namespace compaction {

// One event per seq, in the order given (repeats read twice). A failed read ends the call at once with
// EventLog; seqs with no event are all gathered and then reported together as CompactionMissingSeqs.
std::expected<std::vector<ProjectionEvent>, MemoryError> load_evicted_events(events::EventReader& reader,
                                                                             std::span<const std::int64_t> seqs);

}  // namespace compaction

namespace short_temp {

// The rows `record` projects to on its own; a tool result is projected after the event at its caused_by
// seq (as found: a missing one is no failure, and the result alone gives no row). The relations are
// dropped: the caller only embeds the rows. A failed read is EventLog.
std::expected<std::vector<ProjectedRow>, MemoryError> project_single(
    events::EventReader& reader, const events::EventRecord& record, const CompactString& scope,
    const CompactString& session_id, const std::optional<CompactString>& source_event_log);

}  // namespace short_temp
}  // namespace corvane::memory
