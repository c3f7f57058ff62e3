#include "events/event_log.h"

namespace corvane::events {

std::expected<EventLog, EventLogError> EventLog::open(const std::filesystem::path& path, const EventScope& scope,
                                                      std::shared_ptr<const Clock> clock) {
  auto writer = WriterHandle::open_shared(path, scope, std::move(clock));
  if (!writer) return std::unexpected(std::move(writer).error());
  return EventLog(std::move(*writer));
}

}  // namespace corvane::events
