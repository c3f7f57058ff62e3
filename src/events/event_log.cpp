#include "events/event_log.h"

namespace corvane::events {

std::expected<EventLog, EventLogError> EventLog::open(const std::filesystem::path& path, const EventScope& scope,
                                                      std::shared_ptr<const Clock> clock) {
  auto writer = WriterHandle::open_shared(path, scope, std::move(clock));
  if (!writer) return std::unexpected(std::move(writer).error());
  auto reader = EventReader::open(path);
  if (!reader) {
    // Dropping the last clone drains and joins the writer thread before the error goes back.
    { WriterHandle dropped = std::move(*writer); }
    return std::unexpected(std::move(reader).error());
  }
  return EventLog(std::move(*writer), std::move(*reader));
}

}  // namespace corvane::events
