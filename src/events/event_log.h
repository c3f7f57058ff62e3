#pragma once
// Opening a scope's event log: the one way the rest of the system gets a writer handle.
#include <expected>
#include <filesystem>
#include <memory>

#include "events/event_log_error.h"
#include "events/event_scope.h"
#include "events/reader.h"
#include "events/writer_handle.h"

namespace corvane {
class Clock;
}

namespace corvane::events {

class EventLog {
 public:
  // Opens the log at `path` for `scope`: checks the path against the scope, creates and stamps the file
  // when it is new, starts its writer thread and opens one reader on the file. Blocking. When the reader
  // cannot be opened, the new writer handle is dropped first and the reader's error returned. There is at
  // most one writer per log file: while one is running in this process, a further open of the same file
  // gets a clone of its handle (while one is still draining after its last handle went, the open waits for
  // it to finish); while another process writes the log, the open fails with Io naming the log.
  // `clock` stamps created_at (the system clock when null); a shared writer keeps the clock it began with.
  static std::expected<EventLog, EventLogError> open(const std::filesystem::path& path, const EventScope& scope,
                                                     std::shared_ptr<const Clock> clock = nullptr);

  const WriterHandle& writer() const { return writer_; }
  // The log's own reader. It serves one call at a time: tasks that share it hold a lock for each call.
  EventReader& reader() { return reader_; }
  // Gives the handle away (the log keeps nothing that holds the writer alive).
  WriterHandle into_writer() && { return std::move(writer_); }

 private:
  EventLog(WriterHandle writer, EventReader reader) : writer_(std::move(writer)), reader_(std::move(reader)) {}
  WriterHandle writer_;
  EventReader reader_;
};

}  // namespace corvane::events
