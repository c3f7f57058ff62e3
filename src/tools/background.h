#pragma once
// Background jobs: the session's table of shell commands that run on after the Bash or PowerShell call
// that started them has returned. A job is an already started, contained child (dropping it ends its
// tree) registered under "bg_<n>"; one detached watcher per job pumps both pipes into bounded buffers
// (the newest kJobOutputLimit bytes of each stream; what falls off the front is counted) and records how
// the job ended. TaskOutput takes what is new since its last read; TaskStop ends a job's whole tree; the
// table's destruction stops every job still running. Nothing of a job is written anywhere but memory.
//
//   auto jobs = std::make_shared<BackgroundJobs>();
//   auto id = background::spawn_job(ex, *jobs, "npm run dev", std::move(child), ctx);   // "bg_0"
//   auto snap = background::read_new_output(*jobs, "bg_0");   // whole lines while it runs, then the rest
//   background::stop_job(*jobs, "bg_0");                      // Stopped; the watcher kills and drains
//
// Locks: the table's lock is taken before a job's status lock, never after; reads let go of the table
// before they touch a job; the watcher takes one job lock at a time and never the table's.
#include <asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/async/cancellation.h"
#include "base/clock.h"
#include "core/tool_context.h"
#include "core/tool_set.h"
#include "tools/contained_process.h"

namespace corvane::tools {

// Entries a table holds, running or finished.
inline constexpr std::size_t kMaxBackgroundJobs = 64;
// Bytes of each stream kept unread.
inline constexpr std::size_t kJobOutputLimit = 1048576;
// Bytes asked of a pipe per read.
inline constexpr std::size_t kJobReadChunk = 16384;

class JobStatus {
 public:
  struct Running {
    friend bool operator==(const Running&, const Running&) = default;
  };
  struct Exited {
    std::optional<std::int32_t> code;  // none: ended by a signal
    friend bool operator==(const Exited&, const Exited&) = default;
  };
  struct Killed {
    friend bool operator==(const Killed&, const Killed&) = default;
  };
  struct Failed {
    std::string message;
    friend bool operator==(const Failed&, const Failed&) = default;
  };

  std::variant<Running, Exited, Killed, Failed> v;

  bool running() const { return std::holds_alternative<Running>(v); }
  // "running", "exited with code N", "exited (terminated by signal)", "killed", "failed: <message>".
  std::string describe() const;

  friend bool operator==(const JobStatus&, const JobStatus&) = default;
};

// One stream's unread output: a ring that keeps the newest kJobOutputLimit bytes. Memory grows with what
// is held, up to the limit; nothing is copied when the front is dropped. Not locked: its owner locks.
class OutputBuffer {
 public:
  OutputBuffer() = default;
  OutputBuffer(const OutputBuffer&) = delete;
  OutputBuffer& operator=(const OutputBuffer&) = delete;

  // Appends `chunk`; beyond the limit the oldest bytes go, byte-exact, and are counted as dropped.
  void append(std::string_view chunk);
  // Takes from the front: everything when `finished`, else the bytes up to and including the last line
  // feed (nothing without one), so that an incomplete last line waits for the next read.
  std::string take(bool finished);
  // The count of bytes dropped since the last call; resets it.
  std::uint64_t take_dropped();
  std::size_t size() const { return size_; }

 private:
  void grow(std::size_t needed);

  std::unique_ptr<char[]> data_;
  std::size_t capacity_ = 0;
  std::size_t head_ = 0;  // index of the oldest byte
  std::size_t size_ = 0;
  std::uint64_t dropped_ = 0;
};

// What one read hands out: the job's command and status, the new bytes of each stream with the count of
// bytes that fell off its buffer unread, and the time since the job was registered.
struct JobSnapshot {
  std::string command;
  JobStatus status;
  std::string stdout_bytes;
  std::uint64_t stdout_dropped = 0;
  std::string stderr_bytes;
  std::uint64_t stderr_dropped = 0;
  Clock::steady_time::duration elapsed{};
};

struct JobStopOutcome {
  struct Stopped {
    friend bool operator==(const Stopped&, const Stopped&) = default;
  };
  struct AlreadyFinished {
    JobStatus status;
    friend bool operator==(const AlreadyFinished&, const AlreadyFinished&) = default;
  };
  struct NoSuchJob {
    friend bool operator==(const NoSuchJob&, const NoSuchJob&) = default;
  };
  std::variant<Stopped, AlreadyFinished, NoSuchJob> v;
  friend bool operator==(const JobStopOutcome&, const JobStopOutcome&) = default;
};

struct PreparedCommand;

namespace background {
struct BackgroundJob;
}

// One session's job table. Shared by the session's Bash, PowerShell, TaskOutput and TaskStop; when the
// last reference goes, every job still running is marked killed and its watcher ends its tree.
class BackgroundJobs {
 public:
  // `clock` times the jobs' elapsed seconds.
  explicit BackgroundJobs(std::shared_ptr<Clock> clock = Clock::system());
  // background::stop_all.
  ~BackgroundJobs();
  BackgroundJobs(const BackgroundJobs&) = delete;
  BackgroundJobs& operator=(const BackgroundJobs&) = delete;

 private:
  struct Entry {
    std::string command;
    Clock::steady_time started;
    async::CancellationToken stop;
    std::shared_ptr<background::BackgroundJob> job;
  };
  friend struct BackgroundJobsAccess;

  std::shared_ptr<Clock> clock_;
  std::mutex mu_;
  std::uint64_t next_id_ = 0;
  std::map<std::uint64_t, Entry> jobs_;
};

namespace background {

// "bg_<n>".
std::string job_id_text(std::uint64_t id);
// The number an id text names: "bg_" (exact case), an optional "+", then decimal digits (leading zeros
// allowed) that fit in 64 bits. Anything else names no job.
std::optional<std::uint64_t> parse_job_id(std::string_view text);

// Registers `child` (its stdout and stderr piped) as a new job running `command`, and starts its watcher
// on `ex`; the id text. `context` (a copy of the starting call's) streams the job's output to its output
// hook. When the table is full and no finished, finally read job can be pruned to make room, the child's
// tree is killed, the handle released, no id is taken and the refusal text comes back. The refusal path
// blocks until the tree is gone: call this off the I/O threads (the shell tools call it from the
// blocking pool).
std::expected<std::string, std::string> spawn_job(const asio::any_io_executor& ex, BackgroundJobs& jobs,
                                                  std::string command, std::unique_ptr<ChildHandle> child,
                                                  std::optional<core::ToolContext> context);

// The output that is new since the previous read, with the job's status; none when `id` names no job of
// the table. A read that sees the job finished takes every byte left and lets a later registration prune
// the job.
std::optional<JobSnapshot> read_new_output(BackgroundJobs& jobs, std::string_view id);

// Stopped: the job was running; it is marked killed at once and its watcher ends its tree and drains its
// pipes. AlreadyFinished with the final status; NoSuchJob. The entry stays readable either way.
JobStopOutcome stop_job(BackgroundJobs& jobs, std::string_view id);

// Marks every running job killed and asks its watcher to end its tree. The table's destructor runs it.
void stop_all(BackgroundJobs& jobs);

// Cancelled once the job's watcher has let go of its child, when nothing of the job's tree is left
// running; none when `id` names no job of the table.
std::optional<async::CancellationToken> watcher_done(BackgroundJobs& jobs, std::string_view id);

// The background launch of Bash and PowerShell: `prepared` started contained (on the blocking pool) and
// registered as a job running `command` (the text the agent wrote) with a copy of `ctx`. The reply
// "Started background job `<id>` (`<first line of command, trimmed>`). Read its output with
// TaskOutput(task_id="<id>") and stop it with TaskStop(task_id="<id>")."; a failed output with the start
// failure (and `hint`) or the table's refusal, after which no process of the command is left. The session
// working directory never moves.
asio::awaitable<core::ToolResult> launch_background_shell(std::shared_ptr<BackgroundJobs> jobs,
                                                          PreparedCommand prepared,
                                                          std::string (*hint)(std::error_code),
                                                          std::string command, core::ToolContext ctx);

}  // namespace background

}  // namespace corvane::tools
