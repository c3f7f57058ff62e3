#include "platform/process/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string_view>

extern char** environ;

namespace corvane::platform {

namespace {

std::error_code last_error() { return {errno, std::generic_category()}; }

// Owns one descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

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

// Kills the child's whole group and waits for the child itself.
int kill_and_reap(pid_t pid) {
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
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

std::expected<ProcessOutput, ProcessError> run_process(const ProcessSpec& spec, const CancelToken* cancel) {
  ignore_sigpipe_once();
  const std::string context = "run " + spec.program;
  auto fail = [&](ProcessError::Kind kind, std::error_code ec) {
    return std::unexpected(ProcessError{kind, ec, context});
  };
  if (cancel != nullptr && cancel->cancelled()) return fail(ProcessError::Kind::Cancelled, {});

  auto out_pipe = make_pipe();
  if (!out_pipe) return fail(ProcessError::Kind::Spawn, out_pipe.error());
  auto err_pipe = make_pipe();
  if (!err_pipe) return fail(ProcessError::Kind::Spawn, err_pipe.error());
  std::optional<Pipe> in_pipe;
  if (spec.input) {
    auto p = make_pipe();
    if (!p) return fail(ProcessError::Kind::Spawn, p.error());
    in_pipe = std::move(*p);
  }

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
  ::posix_spawn_file_actions_adddup2(sa.actions(), out_pipe->write.get(), 1);
  ::posix_spawn_file_actions_adddup2(sa.actions(), err_pipe->write.get(), 2);
  if (!spec.cwd.empty()) ::posix_spawn_file_actions_addchdir_np(sa.actions(), spec.cwd.c_str());
  // Descriptors the parent opened without O_CLOEXEC (other threads, libraries) must not leak into the
  // child: glibc does this with close_range(3, ~0U, 0) in the child.
  ::posix_spawn_file_actions_addclosefrom_np(sa.actions(), 3);

  std::vector<std::string> argv_store;
  argv_store.reserve(spec.args.size() + 1);
  argv_store.push_back(spec.program);
  argv_store.insert(argv_store.end(), spec.args.begin(), spec.args.end());
  std::vector<char*> argv;
  for (auto& a : argv_store) argv.push_back(a.data());
  argv.push_back(nullptr);
  auto env_store = child_environment(spec);
  std::vector<char*> envp;
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  const bool search = spec.program.find('/') == std::string::npos;
  int rc = search ? ::posix_spawnp(&pid, spec.program.c_str(), sa.actions(), sa.attr(), argv.data(), envp.data())
                  : ::posix_spawn(&pid, spec.program.c_str(), sa.actions(), sa.attr(), argv.data(), envp.data());
  if (rc != 0) return fail(ProcessError::Kind::Spawn, {rc, std::generic_category()});

  // The parent keeps only its own ends.
  out_pipe->write.reset();
  err_pipe->write.reset();
  Fd in_fd;
  if (in_pipe) {
    in_pipe->read.reset();
    in_fd = std::move(in_pipe->write);
    set_nonblocking(in_fd.get());
  }
  Fd out_fd = std::move(out_pipe->read);
  Fd err_fd = std::move(err_pipe->read);
  set_nonblocking(out_fd.get());
  set_nonblocking(err_fd.get());
  Fd pidfd(open_pidfd(pid));

  ProcessOutput result;
  std::string_view pending = spec.input ? std::string_view(*spec.input) : std::string_view();
  if (in_fd.valid() && pending.empty()) in_fd.reset();  // an empty input is at its end at once

  const auto started = std::chrono::steady_clock::now();
  bool exited = false;
  int status = 0;
  char buf[65536];

  auto abort_run = [&](ProcessError::Kind kind, std::error_code ec) {
    kill_and_reap(pid);
    return fail(kind, ec);
  };

  while (out_fd.valid() || err_fd.valid() || !exited) {
    if (cancel != nullptr && cancel->cancelled()) return abort_run(ProcessError::Kind::Cancelled, {});
    int timeout_ms = -1;
    if (spec.watchdog.count() > 0) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          started + spec.watchdog - std::chrono::steady_clock::now());
      if (left.count() <= 0) return abort_run(ProcessError::Kind::TimedOut, {ETIMEDOUT, std::generic_category()});
      timeout_ms = static_cast<int>(std::min<std::int64_t>(left.count(), 60'000));
    }
    const bool poll_exit = !exited && pidfd.valid();
    // Without a pidfd, exit is checked by polling once the pipes are closed.
    if (!exited && !pidfd.valid() && !out_fd.valid() && !err_fd.valid()) timeout_ms = 10;
    if (cancel != nullptr && cancel->wait_fd() < 0) timeout_ms = timeout_ms < 0 ? 20 : std::min(timeout_ms, 20);

    pollfd fds[5];
    int n = 0;
    int i_out = -1, i_err = -1, i_in = -1, i_pid = -1;
    if (out_fd.valid()) { i_out = n; fds[n++] = {out_fd.get(), POLLIN, 0}; }
    if (err_fd.valid()) { i_err = n; fds[n++] = {err_fd.get(), POLLIN, 0}; }
    if (in_fd.valid()) { i_in = n; fds[n++] = {in_fd.get(), POLLOUT, 0}; }
    if (poll_exit) { i_pid = n; fds[n++] = {pidfd.get(), POLLIN, 0}; }
    // Only wakes the loop; the flag itself is checked at the top.
    if (cancel != nullptr && cancel->wait_fd() >= 0) fds[n++] = {cancel->wait_fd(), POLLIN, 0};

    int pr = ::poll(fds, static_cast<nfds_t>(n), timeout_ms);
    if (pr < 0) {
      if (errno == EINTR) continue;
      return abort_run(ProcessError::Kind::Io, last_error());
    }

    auto drain = [&](int idx, Fd& fd, std::string& into) -> std::optional<std::error_code> {
      if (idx < 0 || (fds[idx].revents & (POLLIN | POLLHUP | POLLERR)) == 0) return std::nullopt;
      for (;;) {
        ssize_t got = ::read(fd.get(), buf, sizeof buf);
        if (got > 0) {
          into.append(buf, static_cast<std::size_t>(got));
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
    if (auto e = drain(i_out, out_fd, result.out)) return abort_run(ProcessError::Kind::Io, *e);
    if (auto e = drain(i_err, err_fd, result.err)) return abort_run(ProcessError::Kind::Io, *e);

    if (i_in >= 0 && fds[i_in].revents != 0) {
      while (!pending.empty()) {
        ssize_t put = ::write(in_fd.get(), pending.data(), pending.size());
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
      if (pending.empty()) in_fd.reset();
    }

    if (!exited && (i_pid >= 0 ? (fds[i_pid].revents & POLLIN) != 0 : !pidfd.valid())) {
      pid_t w = ::waitpid(pid, &status, WNOHANG);
      if (w == pid) {
        exited = true;
      } else if (w < 0 && errno != EINTR) {
        return abort_run(ProcessError::Kind::Io, last_error());
      }
    }
    if (exited && in_fd.valid()) {
      // Nobody will read the rest of the input.
      result.input_error = std::make_error_code(std::errc::broken_pipe);
      in_fd.reset();
    }
  }

  if (WIFEXITED(status)) {
    result.exit_code = WEXITSTATUS(status);
  } else {
    result.exit_code = -1;
    result.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  }
  return result;
}

}  // namespace corvane::platform
