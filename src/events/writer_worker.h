#pragma once
// A log's writer: the preparation that runs on the opening thread (path check, creation of a new file,
// connection, schema, staging sweep, head sequence), the thread that then owns the connection and runs
// append jobs one at a time, and the guard that joins that thread.
#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>
#include <thread>
#include <utility>

#include "events/event_log_error.h"
#include "events/event_scope.h"
#include "events/sqlite.h"
#include "events/writer_actor.h"
#include "events/writer_handle.h"

namespace corvane {
class Clock;
}

namespace corvane::events {

// The receiving end of a log's job queue as the writer thread sees it.
class JobSource {
 public:
  virtual ~JobSource() = default;
  // Blocks until a job is queued; nullptr once every sender is gone and the queue is empty.
  virtual std::unique_ptr<WriterJob> receive() = 0;
  // Refuses further sends and drops the jobs still queued (their replies report a closed channel).
  virtual void close() = 0;
};

// The writer thread's join handle, shared by every clone of the log's writer handle.
class JoinGuard {
 public:
  // Starts a thread named `name` (at most 15 bytes, the Linux limit) that runs `body`. An exception
  // escaping `body` ends the thread and is reported when the guard joins. Fails with Io when the
  // system refuses the thread.
  static std::expected<std::unique_ptr<JoinGuard>, EventLogError> start(std::string_view name,
                                                                        std::move_only_function<void()> body);
  // Joins the thread; dropped on the writer thread itself, it logs and lets the thread finish alone.
  ~JoinGuard();
  JoinGuard(const JoinGuard&) = delete;
  JoinGuard& operator=(const JoinGuard&) = delete;

  std::thread::id thread_id() const { return id_; }

 private:
  JoinGuard() = default;
  std::thread thread_;
  std::thread::id id_;
  std::uint64_t fork_generation_ = 0;
  std::shared_ptr<std::atomic<bool>> panicked_ = std::make_shared<std::atomic<bool>>(false);
};

class WriterWorker {
 public:
  // Prepares the log on the calling thread (writer_worker::prepare; blocking), then starts its writer
  // thread with a job queue of `capacity` (at least 1) and returns the first handle. `clock` stamps
  // created_at (the system clock when null). Nothing is left running on failure. EventLog::open is the
  // caller that keeps to one writer per file in this process.
  static std::expected<WriterHandle, EventLogError> spawn(const std::filesystem::path& path, const EventScope& scope,
                                                          std::size_t capacity = WriterHandle::QUEUE_CAPACITY,
                                                          std::shared_ptr<const Clock> clock = nullptr);
};

namespace writer_worker {

// The writer thread's name. Linux allows 15 bytes, so the long form "corvane-events-writer" cannot be set.
inline constexpr std::string_view THREAD_NAME = "corvane-writer";
inline constexpr int BUSY_TIMEOUT_MS = 5000;
// SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX
inline constexpr int OPEN_FLAGS = 0x8046;
extern const std::string_view PRAGMAS;

// The exclusive advisory lock that makes one process the only writer of a log. It is an flock on a
// sibling file ("<log file name>-writer", created 0600 and never removed), not on the log itself:
// closing any descriptor of the log would drop the fcntl locks SQLite's own connections hold on it.
// The file holds the owner's process id, for the refusal message. A bare fork() closes the child's
// copies of every held lock (the parent keeps its lock; the child holds none).
class WriterLock {
 public:
  // Takes the lock of the log at `path` without waiting. Held by another process (or another open
  // file of this one): Io, naming the log and, when it can be read, the holder's process id.
  static std::expected<WriterLock, EventLogError> acquire(const std::filesystem::path& path);
  static std::filesystem::path lock_path(const std::filesystem::path& log_path);

  WriterLock() = default;
  WriterLock(WriterLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  WriterLock& operator=(WriterLock&& other) noexcept;
  WriterLock(const WriterLock&) = delete;
  WriterLock& operator=(const WriterLock&) = delete;
  ~WriterLock() { release(); }

  // Lets the lock go (closing the descriptor). Idempotent.
  void release();
  bool held() const { return fd_ >= 0; }

 private:
  explicit WriterLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// A connection ready for appends, the head sequence read from it and the lock that keeps other
// processes from writing beside it.
struct Prepared {
  sqlite::Connection conn;
  std::int64_t head_seq = 0;
  WriterLock lock;
};

// Increases in a child made by fork(): handles and join guards from before the fork see that their
// writer thread does not exist there.
std::uint64_t fork_generation();
// Registers the fork handlers above once per process; called before any writer starts.
void install_fork_handlers();

// Everything before the thread starts: path check, creation of a missing log, the writer lock, the
// connection, the version check (before any pragma, so a newer log is left byte-for-byte alone), pragmas,
// schema, staging sweep and head sequence. Blocks the calling thread.
std::expected<Prepared, EventLogError> prepare(const std::filesystem::path& path, const EventScope& scope,
                                               const Clock& clock);

// Creates a complete, stamped log at `path` unless one is already there. Built under "<name>.creating"
// and moved into place without ever replacing an existing file, under an exclusive lock on the folder
// so that concurrent creators (threads or processes) never share the temporary file. A leftover
// temporary file is reused; a corrupt one is discarded and rebuilt.
std::expected<void, EventLogError> create_log_file(const std::filesystem::path& path);

// Opens a connection with the writer's flags, busy timeout and pragma batch (the version check first).
std::expected<sqlite::Connection, EventLogError> open_writer_connection(const std::filesystem::path& path);

// Sweeps the offload staging folder next to the log and logs the outcome; never fails.
void sweep_offload_staging(const std::filesystem::path& path, const Clock& clock);

// The thread's loop: runs every job until the source reports that no more will come.
void run_jobs(WriterActor& actor, JobSource& jobs);

}  // namespace writer_worker

}  // namespace corvane::events
