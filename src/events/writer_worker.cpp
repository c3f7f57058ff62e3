#include "events/writer_worker.h"

#include "base/fd.h"

#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <vector>
#include <string>
#include <system_error>

#include "base/async/channel.h"
#include "base/async/watch.h"
#include "base/clock.h"
#include "base/log/log.h"
#include "base/try.h"
#include "events/offload_staging.h"
#include "events/schema.h"
#include "events/writer_state.h"

namespace corvane::events {

namespace {

constexpr std::string_view kWriterTarget = "corvane_events::writer";
constexpr std::string_view kWorkerTarget = "corvane_events::writer::worker";

EventLogError io_error(int err, std::string context) { return IoError::from_errno(err, std::move(context)); }

std::expected<void, EventLogError> fsync_path(const std::filesystem::path& p, int flags) {
  Fd fd(::open(p.c_str(), flags | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(io_error(errno, "open " + p.string() + " for sync"));
  if (::fsync(fd.get()) != 0) return std::unexpected(io_error(errno, "fsync " + p.string()));
  return {};
}

// Exists, missing, or cannot tell; a file that cannot be inspected is never replaced.
std::expected<bool, EventLogError> file_exists(const std::filesystem::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) == 0) return true;
  if (errno == ENOENT) return false;
  return std::unexpected(io_error(errno, "inspect " + p.string()));
}

void remove_sqlite_files(const std::filesystem::path& db) {
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) ::unlink((db.string() + suffix).c_str());
}

bool is_corrupt(const EventLogError& e) {
  const auto* s = e.get<sqlite::SqliteError>();
  return s && (s->code == sqlite::RC_CORRUPT || s->code == sqlite::RC_NOTADB);
}

// Builds a complete log in `tmp` (reusing what an earlier attempt left there).
std::expected<void, EventLogError> build_temporary(const std::filesystem::path& tmp) {
  sqlite::Connection conn = TRY(writer_worker::open_writer_connection(tmp));
  TRY(schema::ensure_schema(conn));
  conn.clear_cache();
  // Closing the last connection checkpoints the write-ahead log into the file and removes it.
  TRY_MAP(conn.close(), to_log_error);
  return {};
}

// Moves `from` to `to` unless `to` exists. False when `to` was already there.
std::expected<bool, EventLogError> rename_no_replace(const std::filesystem::path& from,
                                                     const std::filesystem::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  int err = errno;
  if (err == EEXIST) return false;
  if (err != EINVAL && err != ENOSYS) {
    return std::unexpected(io_error(err, "rename " + from.string() + " to " + to.string()));
  }
  // File systems without RENAME_NOREPLACE: link() refuses an existing target just the same.
  if (::link(from.c_str(), to.c_str()) != 0) {
    err = errno;
    if (err == EEXIST) return false;
    return std::unexpected(io_error(err, "link " + from.string() + " to " + to.string()));
  }
  ::unlink(from.c_str());
  return true;
}

// The descriptors of every writer lock this process holds, so that a forked child can close its copies.
struct HeldLocks {
  std::mutex mu;
  std::vector<int> fds;
};

HeldLocks& held_locks() {
  static auto* h = new HeldLocks();  // never destroyed: a writer may release its lock during exit
  return *h;
}

std::atomic<std::uint64_t> g_fork_generation{0};

// fork() copies the registry and the lock descriptors but not the writer threads. The prepare side holds
// both mutexes so the child's copies are consistent; the child then forgets every writer and closes its
// copies of the locks (closing, not unlocking: an flock belongs to the open file the parent still uses).
void fork_prepare() {
  writer_registry::fork_prepare();
  held_locks().mu.lock();
}

void fork_parent() {
  held_locks().mu.unlock();
  writer_registry::fork_parent();
}

void fork_child() {
  HeldLocks& h = held_locks();
  for (int fd : h.fds) ::close(fd);
  h.fds.clear();
  h.mu.unlock();
  g_fork_generation.fetch_add(1);
  writer_registry::fork_child();
}

}  // namespace

void writer_worker::install_fork_handlers() {
  static const int installed = ::pthread_atfork(fork_prepare, fork_parent, fork_child);
  (void)installed;
}

std::uint64_t writer_worker::fork_generation() { return g_fork_generation.load(std::memory_order_relaxed); }

// ---- WriterLock ----

std::filesystem::path writer_worker::WriterLock::lock_path(const std::filesystem::path& log_path) {
  return log_path.string() + "-writer";
}

std::expected<writer_worker::WriterLock, EventLogError> writer_worker::WriterLock::acquire(const std::filesystem::path& path) {
  writer_worker::install_fork_handlers();
  const std::filesystem::path lp = lock_path(path);
  HeldLocks& held = held_locks();
  // Under the mutex, so that a fork never copies a descriptor the child would not know to close.
  std::lock_guard guard(held.mu);
  const int fd = ::open(lp.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::unexpected(io_error(errno, "open writer lock " + lp.string()));
  int rc;
  while ((rc = ::flock(fd, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
  }
  if (rc != 0) {
    const int err = errno;
    std::string holder;
    if (err == EWOULDBLOCK) {
      char buf[32] = {};
      const ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
      if (n > 0) {
        std::string text(buf, static_cast<std::size_t>(n));
        while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
        if (!text.empty() && text.find_first_not_of("0123456789") == std::string::npos) holder = " (pid " + text + ")";
      }
    }
    ::close(fd);
    if (err == EWOULDBLOCK) {
      return std::unexpected(io_error(err, "event log " + path.string() + " is already open for writing in another process" +
                                                holder + "; one process writes a log at a time"));
    }
    return std::unexpected(io_error(err, "lock " + lp.string()));
  }
  // Best effort: the pid only makes the refusal message clearer.
  const std::string pid = std::to_string(::getpid()) + "\n";
  if (::ftruncate(fd, 0) == 0) (void)!::pwrite(fd, pid.data(), pid.size(), 0);
  held.fds.push_back(fd);
  return WriterLock(fd);
}

writer_worker::WriterLock& writer_worker::WriterLock::operator=(WriterLock&& other) noexcept {
  if (this != &other) {
    release();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

void writer_worker::WriterLock::release() {
  if (fd_ < 0) return;
  HeldLocks& held = held_locks();
  std::lock_guard guard(held.mu);
  std::erase(held.fds, fd_);
  ::close(fd_);
  fd_ = -1;
}

// ---- JoinGuard ----

std::expected<std::unique_ptr<JoinGuard>, EventLogError> JoinGuard::start(std::string_view name,
                                                                           std::move_only_function<void()> body) {
  std::unique_ptr<JoinGuard> guard(new JoinGuard());
  std::string thread_name(name.substr(0, 15));
  try {
    guard->thread_ = std::thread([body = std::move(body), panicked = guard->panicked_, thread_name]() mutable {
      pthread_setname_np(pthread_self(), thread_name.c_str());
      try {
        body();
      } catch (...) {
        panicked->store(true);
      }
    });
  } catch (const std::system_error& e) {
    return std::unexpected(EventLogError(IoError{e.code(), "start writer thread"}));
  }
  guard->id_ = guard->thread_.get_id();
  guard->fork_generation_ = writer_worker::fork_generation();
  return guard;
}

JoinGuard::~JoinGuard() {
  if (!thread_.joinable()) return;
  if (fork_generation_ != writer_worker::fork_generation()) {
    // A forked child's copy: the thread exists only in the parent, so there is nothing to join or detach.
    new std::thread(std::move(thread_));  // leaked on purpose; its destructor would end the process
    return;
  }
  if (std::this_thread::get_id() == id_) {
    log::error(kWriterTarget, "last writer handle dropped on its own worker thread; cannot self-join");
    thread_.detach();
    return;
  }
  thread_.join();
  if (panicked_->load()) log::error(kWriterTarget, "writer worker thread panicked");
}

namespace writer_worker {

const std::string_view PRAGMAS =
    "PRAGMA journal_mode = WAL;\n"
    "         PRAGMA synchronous = NORMAL;\n"
    "         PRAGMA busy_timeout = 5000;\n"
    "         PRAGMA cache_size = -16000;\n"
    "         PRAGMA foreign_keys = ON;\n"
    "         PRAGMA temp_store = MEMORY;\n"
    "         PRAGMA journal_size_limit = 16777216;";

std::expected<sqlite::Connection, EventLogError> open_writer_connection(const std::filesystem::path& path) {
  sqlite::Connection conn = TRY_MAP(sqlite::Connection::open(path, OPEN_FLAGS, BUSY_TIMEOUT_MS), to_log_error);
  // The pragmas already write to the file (journal_mode rewrites its header), so a log from a newer
  // build is refused before them.
  TRY(schema::inspect(conn));
  TRY_MAP(conn.exec(PRAGMAS), to_log_error);
  return conn;
}

std::expected<void, EventLogError> create_log_file(const std::filesystem::path& path) {
  const std::filesystem::path folder = path.parent_path().empty() ? "." : path.parent_path();
  const std::filesystem::path tmp = path.string() + ".creating";

  // flock (unlike the fcntl locks SQLite uses) excludes other descriptors of this process too, so one lock
  // serialises creators among threads and processes alike. It ends with the descriptor, even on a crash.
  Fd lock(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (lock.get() < 0) {
    int err = errno;
    // A missing folder is reported as SQLite reports it when it cannot open the file.
    if (err == ENOENT) {
      auto conn = sqlite::Connection::open(tmp, OPEN_FLAGS, BUSY_TIMEOUT_MS);
      if (!conn) return std::unexpected(EventLogError(std::move(conn).error()));
    }
    return std::unexpected(io_error(err, "open folder " + folder.string()));
  }
  while (::flock(lock.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return std::unexpected(io_error(errno, "lock folder " + folder.string()));
  }

  // Someone may have finished the file while we waited for the lock.
  if (TRY(file_exists(path))) return {};

  auto built = build_temporary(tmp);
  if (!built && is_corrupt(built.error())) {
    // Only a crashed creator leaves a temporary file behind, and the lock says it is gone; a corrupt
    // leftover would otherwise block this scope forever.
    remove_sqlite_files(tmp);
    built = build_temporary(tmp);
  }
  if (!built) return std::unexpected(std::move(built).error());

  TRY(fsync_path(tmp, O_RDONLY));
  bool moved = TRY(rename_no_replace(tmp, path));
  if (!moved) {
    // A creator that does not take the lock got there first; its file stands.
    remove_sqlite_files(tmp);
    return {};
  }
  TRY(fsync_path(folder, O_RDONLY | O_DIRECTORY));
  return {};
}

void sweep_offload_staging(const std::filesystem::path& path, const Clock& clock) {
  const std::filesystem::path folder = path.parent_path();
  if (folder.empty()) return;
  auto removed = offload::sweep_staging(folder, clock);
  if (!removed) {
    log::warn(kWorkerTarget, "writer worker could not sweep offload staging orphans",
              {{"task_dir", folder.string()}, {"error", removed.error().message()}});
  } else if (*removed > 0) {
    log::info(kWorkerTarget, "writer worker swept offload staging orphans",
              {{"task_dir", folder.string()}, {"removed", *removed}});
  }
}

std::expected<Prepared, EventLogError> prepare(const std::filesystem::path& path, const EventScope& scope,
                                               const Clock& clock) {
  TRY(EventScope::verify_log_path(path, scope));
  if (!TRY(file_exists(path))) TRY(create_log_file(path));
  // Before the connection: a second process must not even touch the pragmas of a log in use.
  WriterLock lock = TRY(WriterLock::acquire(path));

  sqlite::Connection conn = TRY(open_writer_connection(path));
  TRY(schema::ensure_schema(conn));
  sweep_offload_staging(path, clock);

  std::int64_t head = 0;
  {
    auto stmt = TRY_MAP(conn.prepare("SELECT COALESCE(MAX(seq), 0) FROM events"), to_log_error);
    if (stmt.parameter_count() != 0) {
      return std::unexpected(EventLogError(sqlite::SqliteError{sqlite::RC_RANGE, sqlite::RC_RANGE,
                                                               "head query must have no parameters"}));
    }
    auto step = TRY_MAP(stmt.step(), to_log_error);
    if (step != sqlite::Step::Row) {
      return std::unexpected(EventLogError(sqlite::SqliteError{1, 1, "head query returned no row"}));
    }
    head = TRY_MAP(stmt.column_int64(0), to_log_error);
  }
  return Prepared{std::move(conn), head, std::move(lock)};
}

void run_jobs(WriterActor& actor, JobSource& jobs) {
  while (std::unique_ptr<WriterJob> job = jobs.receive()) job->run(actor);
}

}  // namespace writer_worker

namespace {

// The writer thread's view of the job channel.
class ChannelJobSource final : public JobSource {
 public:
  explicit ChannelJobSource(async::Receiver<WriterJobPtr> rx) : rx_(std::move(rx)) {}
  WriterJobPtr receive() override {
    if (!rx_) return nullptr;
    auto job = rx_->receive();
    return job ? std::move(*job) : nullptr;
  }
  // Dropping the receiver refuses further sends and drops what is still queued.
  void close() override { rx_.reset(); }

 private:
  std::optional<async::Receiver<WriterJobPtr>> rx_;
};

}  // namespace

std::expected<WriterHandle, EventLogError> WriterWorker::spawn(const std::filesystem::path& path,
                                                               const EventScope& scope, std::size_t capacity,
                                                               std::shared_ptr<const Clock> clock) {
  writer_worker::install_fork_handlers();
  if (!clock) clock = Clock::system();
  writer_worker::Prepared prepared = TRY(writer_worker::prepare(path, scope, *clock));

  auto [tx, rx] = async::channel<WriterJobPtr>(capacity == 0 ? 1 : capacity);
  auto [head_tx, head_rx] = async::watch<std::int64_t>(prepared.head_seq);
  auto [live_tx, live_rx] = async::watch<bool>(true);
  auto shared = std::make_shared<WriterHandle::Shared>(path, scope, std::move(head_rx), std::move(live_rx));

  WriterActor actor(
      std::move(prepared.conn),
      [head_tx = std::move(head_tx)](std::int64_t seq) mutable { head_tx.send(seq); },
      std::move(clock));

  auto guard = JoinGuard::start(
      writer_worker::THREAD_NAME, [actor = std::move(actor), source = ChannelJobSource(std::move(rx)),
                                   live_tx = std::move(live_tx), lock = std::move(prepared.lock),
                                   shared]() mutable {
        // Runs on the normal end and when a job throws: the connection is closed (and the head watch
        // with it), queued jobs are dropped (their callers see a closed reply), and waiters learn that
        // the writer is gone.
        struct Teardown {
          WriterActor& actor;
          ChannelJobSource& source;
          async::WatchSender<bool>& live;
          writer_worker::WriterLock& lock;
          WriterHandle::Shared& shared;
          ~Teardown() {
            actor.close();
            source.close();
            // After the connection is closed, before anyone learns the writer is gone and opens anew.
            lock.release();
            live.close();
            shared.finish();
          }
        } teardown{actor, source, live_tx, lock, *shared};
        writer_worker::run_jobs(actor, source);
      });
  // On failure the lambda (and with it the connection) is already destroyed.
  if (!guard) return std::unexpected(std::move(guard).error());

  auto core = std::make_shared<WriterHandle::Core>();
  core->sender.emplace(std::move(tx));
  core->shared = std::move(shared);
  core->guard = std::shared_ptr<JoinGuard>(std::move(*guard));
  core->fork_generation = writer_worker::fork_generation();
  return WriterHandle(std::move(core));
}

}  // namespace corvane::events
