#include "platform/process/process.h"

#include "base/fd.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>

#include "base/try.h"

extern char** environ;

namespace corvane::platform {

namespace {

std::error_code last_error() { return {errno, std::generic_category()}; }

struct Pipe {
  Fd read;
  Fd write;
};

std::expected<Pipe, std::error_code> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(last_error());
  return Pipe{Fd(fds[0]), Fd(fds[1])};
}

void set_nonblocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// Writing to a pipe whose reader has gone raises SIGPIPE, which would end the whole application. The
// parent ignores it once; children get the default back through the spawn attributes.
void ignore_sigpipe_once() {
  static std::once_flag once;
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

std::vector<std::string> child_environment(const std::vector<std::pair<std::string, std::string>>& set,
                                           const std::vector<std::string>& remove,
                                           const std::vector<std::string>& remove_prefixes) {
  std::vector<std::string> env;
  auto name_of = [](std::string_view entry) { return entry.substr(0, entry.find('=')); };
  auto drop = [&](std::string_view name) {
    std::erase_if(env, [&](const std::string& e) { return name_of(e) == name; });
  };
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  for (std::string_view name : kSecretVariables) drop(name);
  for (const auto& name : remove) drop(name);
  for (const auto& prefix : remove_prefixes) {
    std::erase_if(env, [&](const std::string& e) { return name_of(e).starts_with(prefix); });
  }
  for (const auto& [name, value] : set) {
    drop(name);
    env.push_back(name + "=" + value);
  }
  return env;
}

class SpawnAttrs {
 public:
  SpawnAttrs() {
    ::posix_spawnattr_init(&attr_);
    ::posix_spawn_file_actions_init(&actions_);
  }
  ~SpawnAttrs() {
    ::posix_spawn_file_actions_destroy(&actions_);
    ::posix_spawnattr_destroy(&attr_);
  }
  SpawnAttrs(const SpawnAttrs&) = delete;
  SpawnAttrs& operator=(const SpawnAttrs&) = delete;
  posix_spawnattr_t* attr() { return &attr_; }
  posix_spawn_file_actions_t* actions() { return &actions_; }

 private:
  posix_spawnattr_t attr_;
  posix_spawn_file_actions_t actions_;
};

}  // namespace

CancelToken::CancelToken() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

CancelToken::~CancelToken() {
  if (fd_ >= 0) ::close(fd_);
}

void CancelToken::cancel() {
  if (cancelled_.exchange(true, std::memory_order_acq_rel)) return;
  if (fd_ >= 0) {
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(fd_, &one, sizeof one);
  }
}

std::string ProcessError::message() const {
  switch (kind) {
    case Kind::Spawn:
      return context + ": " + code.message();
    case Kind::Io:
      return context + ": " + code.message();
    case Kind::TimedOut:
      return context + ": ran past its time limit and was killed";
    case Kind::Cancelled:
      return context + ": cancelled; the process was killed";
  }
  return context;
}

namespace {

// The launcher: beside the application's own executable when installed, else where the build put it.
const std::string& launcher_path() {
  static const std::string path = [] {
    std::error_code ec;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (!ec) {
      const auto beside = self.parent_path() / "corvane-launch";
      if (::access(beside.c_str(), X_OK) == 0) return beside.string();
    }
#ifdef CORVANE_LAUNCHER_PATH
    return std::string(CORVANE_LAUNCHER_PATH);
#else
    return std::string();
#endif
  }();
  return path;
}

// A bare name is looked up on the parent's PATH (an empty entry is the current folder), as execvp would.
std::expected<std::string, std::error_code> find_program(const std::string& program) {
  if (program.find('/') != std::string::npos) return program;
  const char* env = std::getenv("PATH");
  std::string_view dirs = env != nullptr ? env : "/usr/local/bin:/bin:/usr/bin";
  for (;;) {
    const auto cut = dirs.find(':');
    const std::string_view dir = dirs.substr(0, cut);
    const std::string candidate = (dir.empty() ? std::string(".") : std::string(dir)) + "/" + program;
    struct stat st;
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    if (cut == std::string_view::npos) break;
    dirs.remove_prefix(cut + 1);
  }
  return std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory));
}

// A started launcher and the parent's ends of its pipes.
struct Child {
  pid_t pid = -1;          // the launcher
  pid_t command_pid = -1;  // the command under it
  Fd in;
  Fd out;
  Fd err;
  Fd report;
  Fd control;
};

// One captured stream: memory up to the limit, then a spill file made on first need.
class Sink {
 public:
  Sink(std::string& memory, std::optional<std::filesystem::path>& spill, const ProcessSpec& spec)
      : memory_(memory), spill_(spill), spec_(spec) {}

  std::expected<void, std::error_code> append(const char* data, std::size_t n) {
    const std::size_t room = spec_.capture_limit > memory_.size() ? spec_.capture_limit - memory_.size() : 0;
    const std::size_t kept = std::min(room, n);
    memory_.append(data, kept);
    data += kept;
    n -= kept;
    if (n == 0) return {};
    if (!file_.valid()) {
      std::error_code ec;
      const auto dir = spec_.spill_dir.empty() ? std::filesystem::temp_directory_path(ec) : spec_.spill_dir;
      if (ec) return std::unexpected(ec);
      std::string name = (dir / "corvane-spill-XXXXXX").string();
      file_ = Fd(::mkostemp(name.data(), O_CLOEXEC));
      if (!file_.valid()) return std::unexpected(last_error());
      spill_ = name;
    }
    while (n > 0) {
      const ssize_t w = ::write(file_.get(), data, n);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return std::unexpected(w < 0 ? last_error() : std::make_error_code(std::errc::io_error));
      data += w;
      n -= static_cast<std::size_t>(w);
    }
    return {};
  }

 private:
  std::string& memory_;
  std::optional<std::filesystem::path>& spill_;
  const ProcessSpec& spec_;
  Fd file_;
};

// What a launch needs of either spec.
struct LaunchSpec {
  const std::string& program;
  const std::vector<std::string>& args;
  std::vector<std::string> env;  // the whole environment, "NAME=value"
  const std::filesystem::path& cwd;
  bool pipe_stdin = false;
};

// Launchers released by their holders whose exit has not been collected yet. Collected without
// blocking at every spawn and release, so a released launcher stays a zombie at most until then.
std::mutex g_released_mu;
std::vector<pid_t> g_released;

void collect_released(std::optional<pid_t> add) {
  std::lock_guard lk(g_released_mu);
  if (add) g_released.push_back(*add);
  std::erase_if(g_released, [](pid_t pid) {
    int status = 0;
    const pid_t w = ::waitpid(pid, &status, WNOHANG);
    return w == pid || (w < 0 && errno == ECHILD);
  });
}

void write_kill_byte(const Fd& control) {
  if (!control.valid()) return;
  const char k = 'k';
  while (::write(control.get(), &k, 1) < 0 && errno == EINTR) {
  }
}

// One line of the launcher's report, parsed: its kind letter and number; nullopt for a malformed line.
std::optional<std::pair<char, int>> parse_report_line(std::string_view line) {
  int value = 0;
  if (line.size() < 3 || line[1] != ' ') return std::nullopt;
  if (std::sscanf(std::string(line.substr(2)).c_str(), "%d", &value) != 1) return std::nullopt;
  return std::pair{line[0], value};
}

// Reads the report until its first line: the command runs ("s"), or could not be executed ("e").
std::expected<pid_t, std::error_code> read_start(const Fd& report, std::string& rest) {
  char buf[64];
  for (;;) {
    const auto nl = rest.find('\n');
    if (nl != std::string::npos) {
      const auto line = parse_report_line(std::string_view(rest).substr(0, nl));
      rest.erase(0, nl + 1);
      if (line && line->first == 's') return static_cast<pid_t>(line->second);
      if (line && line->first == 'e') return std::unexpected(std::error_code(line->second, std::generic_category()));
      return std::unexpected(std::make_error_code(std::errc::protocol_error));
    }
    const ssize_t n = ::read(report.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::unexpected(std::make_error_code(std::errc::no_child_process));
    rest.append(buf, static_cast<std::size_t>(n));
  }
}

// Starts the launcher with the command, its pipes, the report (3) and the control (4) descriptors in
// place, and waits for the command to run.
std::expected<Child, ProcessError> spawn(const LaunchSpec& spec, std::string& report_rest, const std::string& context) {
  auto spawn_failure = [&](std::error_code ec) { return ProcessError{ProcessError::Kind::Spawn, ec, context}; };
  collect_released(std::nullopt);
  const std::string& launcher = launcher_path();
  if (launcher.empty()) return std::unexpected(spawn_failure(std::make_error_code(std::errc::no_such_file_or_directory)));
  const std::string program = TRY_MAP(find_program(spec.program), spawn_failure);

  Pipe out_pipe = TRY_MAP(make_pipe(), spawn_failure);
  Pipe err_pipe = TRY_MAP(make_pipe(), spawn_failure);
  Pipe report_pipe = TRY_MAP(make_pipe(), spawn_failure);
  Pipe control_pipe = TRY_MAP(make_pipe(), spawn_failure);
  // The launcher's descriptors 3 and 4 are set by dup2 in that order: a source already at 3 or 4 would
  // either keep close-on-exec (dup2 onto itself) or be overwritten before it is copied.
  for (Fd* fd : {&report_pipe.write, &control_pipe.read}) {
    if (fd->get() == 3 || fd->get() == 4) {
      Fd moved(::fcntl(fd->get(), F_DUPFD_CLOEXEC, 5));
      if (!moved.valid()) return std::unexpected(spawn_failure(last_error()));
      *fd = std::move(moved);
    }
  }
  std::optional<Pipe> in_pipe;
  if (spec.pipe_stdin) in_pipe = TRY_MAP(make_pipe(), spawn_failure);

  SpawnAttrs sa;
  sigset_t none, dfl;
  sigemptyset(&none);
  sigemptyset(&dfl);
  sigaddset(&dfl, SIGPIPE);
  ::posix_spawnattr_setsigmask(sa.attr(), &none);
  ::posix_spawnattr_setsigdefault(sa.attr(), &dfl);
  ::posix_spawnattr_setflags(sa.attr(), POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  if (in_pipe) {
    ::posix_spawn_file_actions_adddup2(sa.actions(), in_pipe->read.get(), 0);
  } else {
    ::posix_spawn_file_actions_addopen(sa.actions(), 0, "/dev/null", O_RDONLY, 0);
  }
  ::posix_spawn_file_actions_adddup2(sa.actions(), out_pipe.write.get(), 1);
  ::posix_spawn_file_actions_adddup2(sa.actions(), err_pipe.write.get(), 2);
  ::posix_spawn_file_actions_adddup2(sa.actions(), report_pipe.write.get(), 3);
  ::posix_spawn_file_actions_adddup2(sa.actions(), control_pipe.read.get(), 4);
  if (!spec.cwd.empty()) ::posix_spawn_file_actions_addchdir_np(sa.actions(), spec.cwd.c_str());
  // Descriptors the parent opened without O_CLOEXEC (other threads, libraries) must not leak into the
  // child: glibc does this with close_range(5, ~0U, 0) in the child.
  ::posix_spawn_file_actions_addclosefrom_np(sa.actions(), 5);

  std::vector<std::string> argv_store;
  argv_store.reserve(spec.args.size() + 3);
  argv_store.push_back(launcher);
  argv_store.push_back(program);
  argv_store.push_back(spec.program);
  argv_store.insert(argv_store.end(), spec.args.begin(), spec.args.end());
  std::vector<char*> argv;
  for (auto& a : argv_store) argv.push_back(a.data());
  argv.push_back(nullptr);
  auto env_store = spec.env;
  std::vector<char*> envp;
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);

  Child child;
  const int rc = ::posix_spawn(&child.pid, launcher.c_str(), sa.actions(), sa.attr(), argv.data(), envp.data());
  if (rc != 0) return std::unexpected(spawn_failure({rc, std::generic_category()}));

  // The parent keeps only its own ends.
  if (in_pipe) child.in = std::move(in_pipe->write);
  child.out = std::move(out_pipe.read);
  child.err = std::move(err_pipe.read);
  child.report = std::move(report_pipe.read);
  child.control = std::move(control_pipe.write);
  out_pipe.write.reset();
  err_pipe.write.reset();
  report_pipe.write.reset();
  control_pipe.read.reset();
  if (in_pipe) in_pipe->read.reset();

  auto started = read_start(child.report, report_rest);
  if (!started) {
    // The launcher reported and exits by itself (or is gone already).
    child.control.reset();
    int status = 0;
    while (::waitpid(child.pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (started.error() == std::errc::no_child_process || started.error() == std::errc::protocol_error)
      return std::unexpected(ProcessError{ProcessError::Kind::Io, started.error(),
                                          context + ": the launcher ended without a report"});
    return std::unexpected(spawn_failure(started.error()));
  }
  child.command_pid = *started;
  return child;
}

// Asks the launcher to stop everything and waits until it has: the command's group and every descendant
// are gone once it has exited.
void stop_and_reap(Child& child) {
  write_kill_byte(child.control);
  child.control.reset();
  int status = 0;
  while (::waitpid(child.pid, &status, 0) < 0 && errno == EINTR) {
  }
}

// Feeds the input and drains both outputs until the launcher has exited and both pipes are at their end;
// stops everything on a cancellation, the watchdog or a pipe failure. Once the command has exited, the
// launcher is told to end whatever it left behind.
std::expected<ProcessOutput, ProcessError> pump_until_exit(Child& child, const ProcessSpec& spec,
                                                           const CancelToken* cancel, const std::string& context,
                                                           std::string report_text) {
  ProcessOutput result;
  Sink out_sink(result.out, result.out_spill, spec);
  Sink err_sink(result.err, result.err_spill, spec);
  std::string_view pending = spec.input ? std::string_view(*spec.input) : std::string_view();
  if (child.in.valid()) set_nonblocking(child.in.get());
  if (child.in.valid() && pending.empty()) child.in.reset();  // an empty input is at its end at once
  set_nonblocking(child.out.get());
  set_nonblocking(child.err.get());
  set_nonblocking(child.report.get());

  auto abort_run = [&](ProcessError::Kind kind, std::error_code ec) {
    stop_and_reap(child);
    return std::unexpected(ProcessError{kind, ec, context});
  };

  std::optional<int> status;
  auto take_report_lines = [&] {
    for (auto nl = report_text.find('\n'); nl != std::string::npos; nl = report_text.find('\n')) {
      const auto line = parse_report_line(std::string_view(report_text).substr(0, nl));
      report_text.erase(0, nl + 1);
      if (line && line->first == 'x' && !status) {
        status = line->second;
        // The command is done: what it left behind goes too.
        write_kill_byte(child.control);
        child.control.reset();
      }
    }
  };
  take_report_lines();

  const auto started = std::chrono::steady_clock::now();
  char buf[65536];
  while (child.out.valid() || child.err.valid() || child.report.valid()) {
    if (cancel != nullptr && cancel->cancelled()) return abort_run(ProcessError::Kind::Cancelled, {});
    int timeout_ms = -1;
    if (spec.watchdog.count() > 0) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(started + spec.watchdog -
                                                                        std::chrono::steady_clock::now());
      if (left.count() <= 0) return abort_run(ProcessError::Kind::TimedOut, {ETIMEDOUT, std::generic_category()});
      timeout_ms = static_cast<int>(std::min<std::int64_t>(left.count(), 60'000));
    }
    if (cancel != nullptr && cancel->wait_fd() < 0) timeout_ms = timeout_ms < 0 ? 20 : std::min(timeout_ms, 20);

    pollfd fds[5];
    int n = 0;
    int i_out = -1, i_err = -1, i_in = -1, i_report = -1;
    if (child.out.valid()) { i_out = n; fds[n++] = {child.out.get(), POLLIN, 0}; }
    if (child.err.valid()) { i_err = n; fds[n++] = {child.err.get(), POLLIN, 0}; }
    if (child.in.valid()) { i_in = n; fds[n++] = {child.in.get(), POLLOUT, 0}; }
    if (child.report.valid()) { i_report = n; fds[n++] = {child.report.get(), POLLIN, 0}; }
    // Only wakes the loop; the flag itself is checked at the top.
    if (cancel != nullptr && cancel->wait_fd() >= 0) fds[n++] = {cancel->wait_fd(), POLLIN, 0};

    if (::poll(fds, static_cast<nfds_t>(n), timeout_ms) < 0) {
      if (errno == EINTR) continue;
      return abort_run(ProcessError::Kind::Io, last_error());
    }

    auto drain = [&](int idx, Fd& fd, Sink* into) -> std::optional<std::error_code> {
      if (idx < 0 || (fds[idx].revents & (POLLIN | POLLHUP | POLLERR)) == 0) return std::nullopt;
      for (;;) {
        const ssize_t got = ::read(fd.get(), buf, sizeof buf);
        if (got > 0) {
          if (into == nullptr) {
            report_text.append(buf, static_cast<std::size_t>(got));
            continue;
          }
          if (auto kept = into->append(buf, static_cast<std::size_t>(got)); !kept) return kept.error();
          continue;
        }
        if (got == 0) {
          fd.reset();
          return std::nullopt;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN) return std::nullopt;
        return last_error();
      }
    };
    if (auto e = drain(i_out, child.out, &out_sink)) return abort_run(ProcessError::Kind::Io, *e);
    if (auto e = drain(i_err, child.err, &err_sink)) return abort_run(ProcessError::Kind::Io, *e);
    if (auto e = drain(i_report, child.report, nullptr)) return abort_run(ProcessError::Kind::Io, *e);
    take_report_lines();

    if (i_in >= 0 && fds[i_in].revents != 0) {
      while (!pending.empty()) {
        const ssize_t put = ::write(child.in.get(), pending.data(), pending.size());
        if (put > 0) {
          pending.remove_prefix(static_cast<std::size_t>(put));
          continue;
        }
        if (put < 0 && errno == EINTR) continue;
        if (put < 0 && errno == EAGAIN) break;
        result.input_error = put < 0 ? last_error() : std::make_error_code(std::errc::io_error);
        pending = {};
        break;
      }
      if (pending.empty()) child.in.reset();
    }
    if (status && child.in.valid()) {
      // Nobody will read the rest of the input.
      result.input_error = std::make_error_code(std::errc::broken_pipe);
      child.in.reset();
    }
  }

  // The report is at its end: the launcher has exited.
  child.control.reset();
  int launcher_status = 0;
  while (::waitpid(child.pid, &launcher_status, 0) < 0 && errno == EINTR) {
  }
  if (!status) {
    return std::unexpected(ProcessError{ProcessError::Kind::Io, std::make_error_code(std::errc::no_child_process),
                                        context + ": the launcher ended without a report"});
  }
  if (WIFEXITED(*status)) {
    result.exit_code = WEXITSTATUS(*status);
  } else {
    result.exit_code = -1;
    result.signal = WIFSIGNALED(*status) ? WTERMSIG(*status) : 0;
  }
  return result;
}

}  // namespace

std::expected<ProcessOutput, ProcessError> run_process(const ProcessSpec& spec, const CancelToken* cancel) {
  ignore_sigpipe_once();
  const std::string context = "run " + spec.program;
  if (cancel != nullptr && cancel->cancelled()) return std::unexpected(ProcessError{ProcessError::Kind::Cancelled, {}, context});
  std::string report_rest;
  const LaunchSpec launch{spec.program, spec.args, child_environment(spec.env, spec.env_remove, spec.env_remove_prefixes),
                          spec.cwd, spec.input.has_value()};
  Child child = TRY(spawn(launch, report_rest, context));
  return pump_until_exit(child, spec, cancel, context, std::move(report_rest));
}

bool ChildExit::signalled() const { return WIFSIGNALED(wait_status); }

int ChildExit::code() const {
  if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
  if (WIFSIGNALED(wait_status)) return 128 + WTERMSIG(wait_status);
  return 128;
}

std::expected<ContainedChild, ProcessError> ContainedChild::spawn(const ChildSpec& spec) {
  ignore_sigpipe_once();
  const std::string context = "start " + spec.program;
  std::string report_rest;
  const LaunchSpec launch{spec.program, spec.args, child_environment(spec.env, spec.env_remove, {}), spec.cwd,
                          spec.pipe_stdin};
  Child child = TRY(platform::spawn(launch, report_rest, context));
  ContainedChild out;
  out.launcher_pid_ = child.pid;
  out.command_pid_ = child.command_pid;
  out.in_ = std::move(child.in);
  out.out_ = std::move(child.out);
  out.err_ = std::move(child.err);
  out.report_ = std::move(child.report);
  out.control_ = std::move(child.control);
  out.pending_ = std::move(report_rest);
  set_nonblocking(out.report_.get());
  // A report that came with the start line (a command that exited at once) is taken now.
  if (auto taken = out.read_report(false); !taken) return std::unexpected(ProcessError{ProcessError::Kind::Io, taken.error(), context});
  return out;
}

ContainedChild::ContainedChild(ContainedChild&& other) noexcept
    : launcher_pid_(std::exchange(other.launcher_pid_, -1)),
      command_pid_(std::exchange(other.command_pid_, -1)),
      in_(std::move(other.in_)),
      out_(std::move(other.out_)),
      err_(std::move(other.err_)),
      report_(std::move(other.report_)),
      control_(std::move(other.control_)),
      pending_(std::move(other.pending_)),
      exit_(other.exit_),
      report_done_(other.report_done_) {}

ContainedChild& ContainedChild::operator=(ContainedChild&& other) noexcept {
  if (this == &other) return *this;
  release();
  launcher_pid_ = std::exchange(other.launcher_pid_, -1);
  command_pid_ = std::exchange(other.command_pid_, -1);
  in_ = std::move(other.in_);
  out_ = std::move(other.out_);
  err_ = std::move(other.err_);
  report_ = std::move(other.report_);
  control_ = std::move(other.control_);
  pending_ = std::move(other.pending_);
  exit_ = other.exit_;
  report_done_ = other.report_done_;
  return *this;
}

ContainedChild::~ContainedChild() { release(); }

void ContainedChild::release() {
  if (launcher_pid_ < 0) return;
  // The control pipe's end without a kill byte: the launcher ends the command if it still runs, and
  // exits. Its exit is collected later so that a release never blocks.
  control_.reset();
  report_.reset();
  in_.reset();
  out_.reset();
  err_.reset();
  collect_released(std::exchange(launcher_pid_, -1));
}

void ContainedChild::take_report_lines() {
  for (auto nl = pending_.find('\n'); nl != std::string::npos; nl = pending_.find('\n')) {
    const auto line = parse_report_line(std::string_view(pending_).substr(0, nl));
    pending_.erase(0, nl + 1);
    if (line && line->first == 'x' && !exit_) exit_ = ChildExit{line->second};
  }
}

std::expected<void, std::error_code> ContainedChild::read_report(bool block) {
  // Lines may already be waiting: the exit of a command that ended at once can come with the start line.
  const bool had_exit = exit_.has_value();
  take_report_lines();
  if (block && exit_ && !had_exit) return {};
  char buf[256];
  while (!report_done_) {
    if (block) {
      pollfd p{report_.get(), POLLIN, 0};
      if (::poll(&p, 1, -1) < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(last_error());
      }
    }
    const ssize_t n = ::read(report_.get(), buf, sizeof buf);
    if (n > 0) {
      pending_.append(buf, static_cast<std::size_t>(n));
      take_report_lines();
      if (block && exit_) return {};
      continue;
    }
    if (n == 0) {
      report_done_ = true;
      break;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN) return {};
    return std::unexpected(last_error());
  }
  return {};
}

std::expected<void, std::error_code> ContainedChild::terminate_tree() {
  if (!control_.valid()) return {};
  const char k = 'k';
  for (;;) {
    if (::write(control_.get(), &k, 1) == 1) return {};
    if (errno == EINTR) continue;
    // EPIPE: the launcher is gone, and with it everything it had to end.
    if (errno == EPIPE) return {};
    return std::unexpected(last_error());
  }
}

std::expected<std::optional<ChildExit>, std::error_code> ContainedChild::check_exit() {
  if (!exit_ && !report_done_) TRY(read_report(false));
  if (exit_) return exit_;
  if (report_done_)
    return std::unexpected(std::make_error_code(std::errc::no_child_process));
  return std::optional<ChildExit>();
}

std::expected<ChildExit, std::error_code> ContainedChild::wait() {
  while (!exit_ && !report_done_) TRY(read_report(true));
  if (exit_) return *exit_;
  return std::unexpected(std::make_error_code(std::errc::no_child_process));
}

std::expected<ChildExit, std::error_code> ContainedChild::kill() {
  TRY(terminate_tree());
  // The report ends when the launcher exits, after it has killed and reaped the whole tree.
  while (!report_done_) TRY(read_report(true));
  if (launcher_pid_ >= 0) {
    int status = 0;
    while (::waitpid(launcher_pid_, &status, 0) < 0 && errno == EINTR) {
    }
    launcher_pid_ = -1;
    control_.reset();
  }
  if (exit_) return *exit_;
  return std::unexpected(std::make_error_code(std::errc::no_child_process));
}

}  // namespace corvane::platform
