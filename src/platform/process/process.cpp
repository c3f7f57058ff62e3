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

std::vector<std::string> child_environment(const ProcessSpec& spec) {
  std::vector<std::string> env;
  auto name_of = [](std::string_view entry) { return entry.substr(0, entry.find('=')); };
  auto drop = [&](std::string_view name) {
    std::erase_if(env, [&](const std::string& e) { return name_of(e) == name; });
  };
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  for (const auto& name : spec.env_remove) drop(name);
  for (const auto& prefix : spec.env_remove_prefixes) {
    std::erase_if(env, [&](const std::string& e) { return name_of(e).starts_with(prefix); });
  }
  for (const auto& [name, value] : spec.env) {
    drop(name);
    env.push_back(name + "=" + value);
  }
  return env;
}

int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  errno = ENOSYS;
  return -1;
#endif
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
  pid_t pid = -1;
  Fd pidfd;
  Fd in;
  Fd out;
  Fd err;
  Fd status;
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

// Starts the launcher with the command, its pipes and the status descriptor (3) in place.
std::expected<Child, ProcessError> spawn(const ProcessSpec& spec, const std::string& context) {
  auto spawn_failure = [&](std::error_code ec) { return ProcessError{ProcessError::Kind::Spawn, ec, context}; };
  const std::string& launcher = launcher_path();
  if (launcher.empty()) return std::unexpected(spawn_failure(std::make_error_code(std::errc::no_such_file_or_directory)));
  const std::string program = TRY_MAP(find_program(spec.program), spawn_failure);

  Pipe out_pipe = TRY_MAP(make_pipe(), spawn_failure);
  Pipe err_pipe = TRY_MAP(make_pipe(), spawn_failure);
  Pipe status_pipe = TRY_MAP(make_pipe(), spawn_failure);
  // dup2 onto itself would keep close-on-exec set, so the launcher would lose its status descriptor.
  if (status_pipe.write.get() == 3) status_pipe.write = Fd(::fcntl(3, F_DUPFD_CLOEXEC, 4));
  std::optional<Pipe> in_pipe;
  if (spec.input) in_pipe = TRY_MAP(make_pipe(), spawn_failure);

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
  ::posix_spawn_file_actions_adddup2(sa.actions(), status_pipe.write.get(), 3);
  if (!spec.cwd.empty()) ::posix_spawn_file_actions_addchdir_np(sa.actions(), spec.cwd.c_str());
  // Descriptors the parent opened without O_CLOEXEC (other threads, libraries) must not leak into the
  // child: glibc does this with close_range(4, ~0U, 0) in the child.
  ::posix_spawn_file_actions_addclosefrom_np(sa.actions(), 4);

  std::vector<std::string> argv_store;
  argv_store.reserve(spec.args.size() + 3);
  argv_store.push_back(launcher);
  argv_store.push_back(program);
  argv_store.push_back(spec.program);
  argv_store.insert(argv_store.end(), spec.args.begin(), spec.args.end());
  std::vector<char*> argv;
  for (auto& a : argv_store) argv.push_back(a.data());
  argv.push_back(nullptr);
  auto env_store = child_environment(spec);
  std::vector<char*> envp;
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);

  Child child;
  const int rc = ::posix_spawn(&child.pid, launcher.c_str(), sa.actions(), sa.attr(), argv.data(), envp.data());
  if (rc != 0) return std::unexpected(spawn_failure({rc, std::generic_category()}));

  // The parent keeps only its own ends.
  if (in_pipe) {
    child.in = std::move(in_pipe->write);
    set_nonblocking(child.in.get());
  }
  child.out = std::move(out_pipe.read);
  child.err = std::move(err_pipe.read);
  child.status = std::move(status_pipe.read);
  set_nonblocking(child.out.get());
  set_nonblocking(child.err.get());
  child.pidfd = Fd(open_pidfd(child.pid));
  return child;
}

// Asks the launcher to stop everything and waits until it has: the command's group and every descendant
// are gone once it has exited.
void stop_and_reap(Child& child) {
  ::kill(child.pid, SIGTERM);
  int status = 0;
  while (::waitpid(child.pid, &status, 0) < 0 && errno == EINTR) {
  }
}

// Reads the launcher's report once it has exited: the command's wait status, or why it could not run.
std::expected<int, ProcessError> read_report(Child& child, const std::string& context) {
  std::string text;
  char buf[64];
  for (;;) {
    const ssize_t n = ::read(child.status.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  int value = 0;
  if (text.size() > 2 && std::sscanf(text.c_str() + 2, "%d", &value) == 1) {
    if (text[0] == 'x') return value;
    if (text[0] == 'e') return std::unexpected(ProcessError{ProcessError::Kind::Spawn, {value, std::generic_category()}, context});
  }
  return std::unexpected(ProcessError{ProcessError::Kind::Io, std::make_error_code(std::errc::no_child_process),
                                      context + ": the launcher ended without a report"});
}

// Feeds the input and drains both outputs until the launcher has exited and both pipes are at their end;
// stops everything on a cancellation, the watchdog or a pipe failure.
std::expected<ProcessOutput, ProcessError> pump_until_exit(Child& child, const ProcessSpec& spec,
                                                           const CancelToken* cancel, const std::string& context) {
  ProcessOutput result;
  Sink out_sink(result.out, result.out_spill, spec);
  Sink err_sink(result.err, result.err_spill, spec);
  std::string_view pending = spec.input ? std::string_view(*spec.input) : std::string_view();
  if (child.in.valid() && pending.empty()) child.in.reset();  // an empty input is at its end at once

  auto abort_run = [&](ProcessError::Kind kind, std::error_code ec) {
    stop_and_reap(child);
    return std::unexpected(ProcessError{kind, ec, context});
  };

  const auto started = std::chrono::steady_clock::now();
  bool exited = false;
  char buf[65536];
  while (child.out.valid() || child.err.valid() || !exited) {
    if (cancel != nullptr && cancel->cancelled()) return abort_run(ProcessError::Kind::Cancelled, {});
    int timeout_ms = -1;
    if (spec.watchdog.count() > 0) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(started + spec.watchdog -
                                                                        std::chrono::steady_clock::now());
      if (left.count() <= 0) return abort_run(ProcessError::Kind::TimedOut, {ETIMEDOUT, std::generic_category()});
      timeout_ms = static_cast<int>(std::min<std::int64_t>(left.count(), 60'000));
    }
    const bool poll_exit = !exited && child.pidfd.valid();
    // Without a pidfd, exit is checked by polling once the pipes are closed.
    if (!exited && !child.pidfd.valid() && !child.out.valid() && !child.err.valid()) timeout_ms = 10;
    if (cancel != nullptr && cancel->wait_fd() < 0) timeout_ms = timeout_ms < 0 ? 20 : std::min(timeout_ms, 20);

    pollfd fds[5];
    int n = 0;
    int i_out = -1, i_err = -1, i_in = -1, i_pid = -1;
    if (child.out.valid()) { i_out = n; fds[n++] = {child.out.get(), POLLIN, 0}; }
    if (child.err.valid()) { i_err = n; fds[n++] = {child.err.get(), POLLIN, 0}; }
    if (child.in.valid()) { i_in = n; fds[n++] = {child.in.get(), POLLOUT, 0}; }
    if (poll_exit) { i_pid = n; fds[n++] = {child.pidfd.get(), POLLIN, 0}; }
    // Only wakes the loop; the flag itself is checked at the top.
    if (cancel != nullptr && cancel->wait_fd() >= 0) fds[n++] = {cancel->wait_fd(), POLLIN, 0};

    if (::poll(fds, static_cast<nfds_t>(n), timeout_ms) < 0) {
      if (errno == EINTR) continue;
      return abort_run(ProcessError::Kind::Io, last_error());
    }

    auto drain = [&](int idx, Fd& fd, Sink& into) -> std::optional<std::error_code> {
      if (idx < 0 || (fds[idx].revents & (POLLIN | POLLHUP | POLLERR)) == 0) return std::nullopt;
      for (;;) {
        const ssize_t got = ::read(fd.get(), buf, sizeof buf);
        if (got > 0) {
          if (auto kept = into.append(buf, static_cast<std::size_t>(got)); !kept) return kept.error();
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
    if (auto e = drain(i_out, child.out, out_sink)) return abort_run(ProcessError::Kind::Io, *e);
    if (auto e = drain(i_err, child.err, err_sink)) return abort_run(ProcessError::Kind::Io, *e);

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

    if (!exited && (i_pid >= 0 ? (fds[i_pid].revents & POLLIN) != 0 : !child.pidfd.valid())) {
      int launcher_status = 0;
      const pid_t w = ::waitpid(child.pid, &launcher_status, WNOHANG);
      if (w == child.pid) {
        exited = true;
      } else if (w < 0 && errno != EINTR) {
        return abort_run(ProcessError::Kind::Io, last_error());
      }
    }
    if (exited && child.in.valid()) {
      // Nobody will read the rest of the input.
      result.input_error = std::make_error_code(std::errc::broken_pipe);
      child.in.reset();
    }
  }

  const int status = TRY(read_report(child, context));
  if (WIFEXITED(status)) {
    result.exit_code = WEXITSTATUS(status);
  } else {
    result.exit_code = -1;
    result.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  }
  return result;
}

}  // namespace

std::expected<ProcessOutput, ProcessError> run_process(const ProcessSpec& spec, const CancelToken* cancel) {
  ignore_sigpipe_once();
  const std::string context = "run " + spec.program;
  if (cancel != nullptr && cancel->cancelled()) return std::unexpected(ProcessError{ProcessError::Kind::Cancelled, {}, context});
  Child child = TRY(spawn(spec, context));
  return pump_until_exit(child, spec, cancel, context);
}

}  // namespace corvane::platform
