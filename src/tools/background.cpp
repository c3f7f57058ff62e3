#include "tools/background.h"

#include <fcntl.h>
#include <unistd.h>

#include <asio/this_coro.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/async/readable_wait.h"
#include "base/async/runtime.h"
#include "base/async/select.h"
#include "base/async/yield.h"
#include "base/fd.h"
#include "base/utf8.h"
#include "tools/shell_discovery.h"
#include "tools/shell_exec.h"
#include "tools/text.h"

namespace corvane::tools {

namespace background {

// What the watcher writes and the readers read; shared by the table's entry, the watcher and its pumps.
struct BackgroundJob {
  std::mutex status_mu;
  JobStatus status{JobStatus::Running{}};
  std::mutex output_mu;
  OutputBuffer out;
  OutputBuffer err;
  // Set by the first read that finds the job finished: from then on a registration may prune it.
  std::atomic<bool> final_read{false};
  async::CancellationToken watcher_done;
};

}  // namespace background

// The table's private parts, for the functions of namespace background.
struct BackgroundJobsAccess {
  static std::mutex& mu(BackgroundJobs& t) { return t.mu_; }
  static std::uint64_t& next_id(BackgroundJobs& t) { return t.next_id_; }
  static std::map<std::uint64_t, BackgroundJobs::Entry>& entries(BackgroundJobs& t) { return t.jobs_; }
  static const std::shared_ptr<Clock>& clock(BackgroundJobs& t) { return t.clock_; }
  using Entry = BackgroundJobs::Entry;
};

namespace {

using background::BackgroundJob;
using Access = BackgroundJobsAccess;

constexpr std::string_view kIdPrefix = "bg_";
// Reads of one pipe in a row before the pump lets the other pump (and the rest of the executor) run.
constexpr int kReadsPerTurn = 16;

JobStatus status_of(BackgroundJob& job) {
  std::lock_guard lk(job.status_mu);
  return job.status;
}

void set_nonblocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// One stream into its buffer until its end. A read error ends the stream as its end would.
asio::awaitable<void> pump_output(Fd fd, std::shared_ptr<BackgroundJob> job, bool is_stderr,
                                  std::shared_ptr<const core::OutputHook> hook) {
  if (!fd.valid()) co_return;
  set_nonblocking(fd.get());
  const auto ex = co_await asio::this_coro::executor;
  async::ReadableWait readable(ex, fd.get());
  std::string buf(kJobReadChunk, '\0');
  int reads = 0;
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n > 0) {
      const std::string_view chunk(buf.data(), static_cast<std::size_t>(n));
      if (hook && *hook) (*hook)(utf8::lossy(chunk));
      {
        std::lock_guard lk(job->output_mu);
        (is_stderr ? job->err : job->out).append(chunk);
      }
      if (++reads == kReadsPerTurn) {
        reads = 0;
        co_await async::yield_turn();
      }
      continue;
    }
    if (n == 0) co_return;
    if (errno == EINTR) continue;
    if (errno != EAGAIN) co_return;
    reads = 0;
    auto ready = co_await readable.ready();
    if (!ready) co_return;
  }
}

// Both pumps side by side; `drained` is cancelled once both streams have ended.
asio::awaitable<void> run_pumps(Fd out, Fd err, std::shared_ptr<BackgroundJob> job,
                                std::shared_ptr<const core::OutputHook> hook, async::CancellationToken drained) {
  std::vector<asio::awaitable<void>> ops;
  ops.push_back(pump_output(std::move(out), job, false, hook));
  ops.push_back(pump_output(std::move(err), job, true, hook));
  auto both = async::all_of(std::move(ops), 2);
  co_await std::move(both);
  drained.cancel();
}

// Ends the whole tree and returns once every process of it is gone (the wait runs on the blocking pool).
asio::awaitable<void> kill_tree(std::shared_ptr<ChildHandle> child) {
  std::move_only_function<void()> job = [child = std::move(child)] { (void)child->kill(); };
  auto killing = async::run_blocking(std::move(job));
  co_await std::move(killing);
}

std::string wait_failure(const std::string& error) { return "error waiting for command: " + error; }

// How the command ended, from its launcher's report, waited for on the reactor.
asio::awaitable<JobStatus> wait_exit(std::shared_ptr<ChildHandle> child) {
  const auto ex = co_await asio::this_coro::executor;
  async::ReadableWait report(ex, child->report_fd());
  for (;;) {
    auto exit = child->check_exit();
    if (!exit) co_return JobStatus{JobStatus::Failed{wait_failure(exit.error().message())}};
    if (*exit) {
      const platform::ChildExit& e = **exit;
      if (e.signalled()) co_return JobStatus{JobStatus::Exited{std::nullopt}};
      co_return JobStatus{JobStatus::Exited{static_cast<std::int32_t>(e.code())}};
    }
    auto ready = co_await report.ready();
    if (!ready) co_return JobStatus{JobStatus::Failed{wait_failure(ready.error().message())}};
  }
}

struct Watch {
  std::shared_ptr<ChildHandle> child;
  Fd out;
  Fd err;
  std::optional<core::ToolContext> context;
  std::shared_ptr<BackgroundJob> job;
  async::CancellationToken stop;
};

asio::awaitable<void> watch_job(Watch w) {
  const auto ex = co_await asio::this_coro::executor;
  async::CancellationToken drained;
  {
    std::shared_ptr<const core::OutputHook> hook = w.context ? w.context->output_hook : nullptr;
    async::TaskFn pumps = [out = std::move(w.out), err = std::move(w.err), job = w.job, hook = std::move(hook),
                           drained]() mutable {
      return run_pumps(std::move(out), std::move(err), std::move(job), std::move(hook), std::move(drained));
    };
    async::spawn(ex, "background_job_output", std::move(pumps));
  }

  std::optional<std::expected<void, async::AsyncError>> stopped;
  std::optional<std::expected<void, async::AsyncError>> ended;
  std::vector<asio::awaitable<void>> ops;
  ops.push_back(async::store_result(w.stop.cancelled(), &stopped));
  ops.push_back(async::store_result(drained.cancelled(), &ended));
  auto race = async::first_of(std::move(ops));
  co_await std::move(race);

  JobStatus outcome;
  // The stop is looked at first: a stop that came with the pipes' end still kills.
  if (w.stop.is_cancelled()) {
    auto killing = kill_tree(w.child);
    co_await std::move(killing);
    // What the processes wrote before they died is still taken in.
    auto draining = drained.cancelled();
    co_await std::move(draining);
    outcome = JobStatus{JobStatus::Killed{}};
  } else {
    // A stop from here on is recorded by stop_job alone; the command is left to exit by itself.
    auto waiting = wait_exit(w.child);
    outcome = co_await std::move(waiting);
    // Whatever the command left running with its pipes closed ends with the job.
    auto killing = kill_tree(w.child);
    co_await std::move(killing);
  }
  {
    std::lock_guard lk(w.job->status_mu);
    if (w.job->status.running()) w.job->status = std::move(outcome);
  }
  w.child.reset();
  w.context.reset();
  w.job->watcher_done.cancel();
}

}  // namespace

// --- JobStatus ----------------------------------------------------------------------------------------------

std::string JobStatus::describe() const {
  if (std::holds_alternative<Running>(v)) return "running";
  if (auto* e = std::get_if<Exited>(&v))
    return e->code ? fmt::format("exited with code {}", *e->code) : std::string("exited (terminated by signal)");
  if (std::holds_alternative<Killed>(v)) return "killed";
  return "failed: " + std::get<Failed>(v).message;
}

// --- OutputBuffer -------------------------------------------------------------------------------------------

void OutputBuffer::grow(std::size_t needed) {
  std::size_t cap = std::max<std::size_t>({needed, capacity_ * 2, 4096});
  cap = std::min(cap, kJobOutputLimit);
  auto fresh = std::make_unique<char[]>(cap);
  const std::size_t first = std::min(size_, capacity_ - head_);
  if (size_ > 0) {
    std::memcpy(fresh.get(), data_.get() + head_, first);
    std::memcpy(fresh.get() + first, data_.get(), size_ - first);
  }
  data_ = std::move(fresh);
  capacity_ = cap;
  head_ = 0;
}

void OutputBuffer::append(std::string_view chunk) {
  if (chunk.empty()) return;
  if (chunk.size() >= kJobOutputLimit) {
    // Only the chunk's own tail survives.
    dropped_ += size_ + (chunk.size() - kJobOutputLimit);
    if (capacity_ < kJobOutputLimit) {
      data_ = std::make_unique<char[]>(kJobOutputLimit);
      capacity_ = kJobOutputLimit;
    }
    std::memcpy(data_.get(), chunk.data() + (chunk.size() - kJobOutputLimit), kJobOutputLimit);
    head_ = 0;
    size_ = kJobOutputLimit;
    return;
  }
  const std::size_t wanted = std::min(size_ + chunk.size(), kJobOutputLimit);
  if (wanted > capacity_) grow(wanted);
  if (size_ + chunk.size() > capacity_) {
    const std::size_t drop = size_ + chunk.size() - capacity_;
    head_ = (head_ + drop) % capacity_;
    size_ -= drop;
    dropped_ += drop;
  }
  const std::size_t tail = (head_ + size_) % capacity_;
  const std::size_t first = std::min(chunk.size(), capacity_ - tail);
  std::memcpy(data_.get() + tail, chunk.data(), first);
  std::memcpy(data_.get(), chunk.data() + first, chunk.size() - first);
  size_ += chunk.size();
}

std::string OutputBuffer::take(bool finished) {
  std::size_t n = size_;
  if (!finished) {
    // The last line feed: the wrapped part (the newest bytes) is searched first.
    n = 0;
    const std::size_t first = std::min(size_, capacity_ - head_);
    const std::size_t second = size_ - first;
    if (second > 0)
      if (const void* p = ::memrchr(data_.get(), '\n', second))
        n = first + static_cast<std::size_t>(static_cast<const char*>(p) - data_.get()) + 1;
    if (n == 0 && first > 0)
      if (const void* p = ::memrchr(data_.get() + head_, '\n', first))
        n = static_cast<std::size_t>(static_cast<const char*>(p) - (data_.get() + head_)) + 1;
  }
  std::string out;
  if (n == 0) return out;
  out.resize(n);
  const std::size_t first = std::min(n, capacity_ - head_);
  std::memcpy(out.data(), data_.get() + head_, first);
  std::memcpy(out.data() + first, data_.get(), n - first);
  head_ = (head_ + n) % capacity_;
  size_ -= n;
  if (size_ == 0) head_ = 0;
  return out;
}

std::uint64_t OutputBuffer::take_dropped() { return std::exchange(dropped_, 0); }

// --- the table ----------------------------------------------------------------------------------------------

BackgroundJobs::BackgroundJobs(std::shared_ptr<Clock> clock) : clock_(clock ? std::move(clock) : Clock::system()) {}

BackgroundJobs::~BackgroundJobs() { background::stop_all(*this); }

namespace background {

std::string job_id_text(std::uint64_t id) { return std::string(kIdPrefix) + std::to_string(id); }

std::optional<std::uint64_t> parse_job_id(std::string_view text) {
  if (!text.starts_with(kIdPrefix)) return std::nullopt;
  std::string_view digits = text.substr(kIdPrefix.size());
  if (digits.starts_with('+')) digits.remove_prefix(1);
  // from_chars takes no sign of its own, so a second sign (or a minus) fails here.
  std::uint64_t id = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return id;
}

std::expected<std::string, std::string> spawn_job(const asio::any_io_executor& ex, BackgroundJobs& jobs,
                                                  std::string command, std::unique_ptr<ChildHandle> child,
                                                  std::optional<core::ToolContext> context) {
  auto job = std::make_shared<BackgroundJob>();
  async::CancellationToken stop;
  std::optional<std::string> id_text;
  {
    std::lock_guard lk(Access::mu(jobs));
    auto& entries = Access::entries(jobs);
    if (entries.size() >= kMaxBackgroundJobs) {
      // At most one entry makes room: the oldest finished job whose end has been read.
      for (auto it = entries.begin(); it != entries.end(); ++it) {
        if (status_of(*it->second.job).running() || !it->second.job->final_read.load()) continue;
        entries.erase(it);
        break;
      }
    }
    if (entries.size() < kMaxBackgroundJobs) {
      const std::uint64_t id = Access::next_id(jobs)++;
      entries.emplace(id, Access::Entry{std::move(command), Access::clock(jobs)->now_steady(), stop, job});
      id_text = job_id_text(id);
    }
  }
  if (!id_text) {
    // The process runs already: it goes at once, with everything it started.
    (void)child->kill();
    child.reset();
    return std::unexpected(fmt::format(
        "too many background jobs (max {}). Free a slot first: read a finished job's output with TaskOutput, or "
        "stop a running one with TaskStop.",
        kMaxBackgroundJobs));
  }

  Watch w;
  w.out = child->take_stdout();
  w.err = child->take_stderr();
  w.child = std::move(child);
  w.context = std::move(context);
  w.job = std::move(job);
  w.stop = std::move(stop);
  async::TaskFn watcher = [w = std::move(w)]() mutable { return watch_job(std::move(w)); };
  async::spawn(ex, "background_job", std::move(watcher));
  return *id_text;
}

std::optional<JobSnapshot> read_new_output(BackgroundJobs& jobs, std::string_view id) {
  const auto n = parse_job_id(id);
  if (!n) return std::nullopt;
  JobSnapshot snap;
  std::shared_ptr<BackgroundJob> job;
  Clock::steady_time started;
  {
    std::lock_guard lk(Access::mu(jobs));
    auto& entries = Access::entries(jobs);
    auto it = entries.find(*n);
    if (it == entries.end()) return std::nullopt;
    job = it->second.job;
    snap.command = it->second.command;
    started = it->second.started;
  }
  snap.status = status_of(*job);
  // The watcher sets a final status only after both pipes ended: a finished read takes everything.
  const bool finished = !snap.status.running();
  {
    std::lock_guard lk(job->output_mu);
    snap.stdout_bytes = job->out.take(finished);
    snap.stdout_dropped = job->out.take_dropped();
    snap.stderr_bytes = job->err.take(finished);
    snap.stderr_dropped = job->err.take_dropped();
  }
  if (finished) job->final_read.store(true);
  snap.elapsed = Access::clock(jobs)->now_steady() - started;
  return snap;
}

JobStopOutcome stop_job(BackgroundJobs& jobs, std::string_view id) {
  const auto n = parse_job_id(id);
  if (!n) return {JobStopOutcome::NoSuchJob{}};
  std::lock_guard lk(Access::mu(jobs));
  auto& entries = Access::entries(jobs);
  auto it = entries.find(*n);
  if (it == entries.end()) return {JobStopOutcome::NoSuchJob{}};
  BackgroundJob& job = *it->second.job;
  {
    std::lock_guard status_lk(job.status_mu);
    if (!job.status.running()) return {JobStopOutcome::AlreadyFinished{job.status}};
    // Killed from this moment, even if the process ends by itself before the watcher gets to it.
    job.status = JobStatus{JobStatus::Killed{}};
  }
  it->second.stop.cancel();
  return {JobStopOutcome::Stopped{}};
}

void stop_all(BackgroundJobs& jobs) {
  std::lock_guard lk(Access::mu(jobs));
  for (auto& [id, entry] : Access::entries(jobs)) {
    {
      std::lock_guard status_lk(entry.job->status_mu);
      if (!entry.job->status.running()) continue;
      entry.job->status = JobStatus{JobStatus::Killed{}};
    }
    entry.stop.cancel();
  }
  Access::entries(jobs).clear();
}

std::optional<async::CancellationToken> watcher_done(BackgroundJobs& jobs, std::string_view id) {
  const auto n = parse_job_id(id);
  if (!n) return std::nullopt;
  std::lock_guard lk(Access::mu(jobs));
  auto& entries = Access::entries(jobs);
  auto it = entries.find(*n);
  if (it == entries.end()) return std::nullopt;
  return it->second.job->watcher_done;
}

asio::awaitable<core::ToolResult> launch_background_shell(std::shared_ptr<BackgroundJobs> jobs,
                                                          PreparedCommand prepared,
                                                          std::string (*hint)(std::error_code),
                                                          std::string command, core::ToolContext ctx) {
  const std::string label = text::first_line_clipped(command, std::numeric_limits<std::size_t>::max());
  const auto ex = co_await asio::this_coro::executor;
  using Launch = std::expected<std::string, std::string>;
  // The start blocks briefly, and a refusal blocks until the refused tree is gone: both off the I/O threads.
  std::move_only_function<Launch()> launch = [ex, jobs = std::move(jobs), prepared = std::move(prepared), hint,
                                              command = std::move(command), ctx = std::move(ctx)]() mutable -> Launch {
    auto child = shell_exec::spawn_contained(prepared);
    if (!child) {
      const std::error_code code = child.error().code;
      return std::unexpected(shell_start_failure(prepared.interpreter, code, hint ? hint(code) : std::string()));
    }
    return spawn_job(ex, *jobs, std::move(command), std::move(*child), std::move(ctx));
  };
  auto launching = async::run_blocking(std::move(launch));
  Launch launched = co_await std::move(launching);
  if (!launched) co_return core::ToolOutput::failed(std::move(launched.error()));
  co_return core::ToolOutput::inline_text(
      fmt::format("Started background job `{0}` (`{1}`). Read its output with TaskOutput(task_id=\"{0}\") and stop "
                  "it with TaskStop(task_id=\"{0}\").",
                  *launched, label));
}

}  // namespace background

}  // namespace corvane::tools
