// corvane-launch: the parent of every child the application starts, so that nothing a child starts can
// outlive it.
//
//   corvane-launch <program path> <argv[0]> [args...]     status written to descriptor 3
//
// The launcher is a child subreaper: whatever its command starts and then abandons (a double fork, a
// daemon that called setsid and so left the command's process group) is re-parented to the launcher
// instead of to init. The command runs in a process group of its own. When the command exits, or when the
// launcher is asked to stop (SIGTERM, SIGINT, SIGHUP; also sent by the kernel when the thread that started
// the launcher ends), the launcher kills the command's group and then every descendant that remains, reaps
// them all, and only then reports and exits. A runner that has seen the launcher exit therefore knows that
// no descendant is left.
//
// Report on descriptor 3, one line: "x <wait status>" for a command that ran, "e <errno>" for a command
// that could not be executed. A launcher stopped before its command existed writes nothing.
//
// The launcher is single-threaded and small on purpose: it is the one piece that may fork without the
// constraints that forking a multi-threaded application carries.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <initializer_list>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr int kStatusFd = 3;

void report(char kind, int value) {
  char line[32];
  const int n = std::snprintf(line, sizeof line, "%c %d\n", kind, value);
  const char* p = line;
  std::size_t left = static_cast<std::size_t>(n);
  while (left > 0) {
    const ssize_t w = ::write(kStatusFd, p, left);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    p += w;
    left -= static_cast<std::size_t>(w);
  }
}

// Kills every child of the launcher. Returns false when it has none left. Descendants of a killed child
// are re-parented to the launcher (it is their subreaper) and are found on a later round.
bool kill_children() {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/self/task/%d/children", static_cast<int>(::getpid()));
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return true;  // without the list, waiting for exits is all that is left
  char buf[4096];
  bool any = false;
  long pid = 0;
  bool in_number = false;
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; ++i) {
      if (buf[i] >= '0' && buf[i] <= '9') {
        pid = pid * 10 + (buf[i] - '0');
        in_number = true;
      } else if (in_number) {
        ::kill(static_cast<pid_t>(pid), SIGKILL);
        any = true;
        pid = 0;
        in_number = false;
      }
    }
  }
  if (in_number) {
    ::kill(static_cast<pid_t>(pid), SIGKILL);
    any = true;
  }
  ::close(fd);
  return any;
}

// Kills the command's group and every remaining descendant, reaping them all. The command's wait status
// is stored when it is among those reaped.
void kill_everything(pid_t command, bool& command_reaped, int& command_status) {
  ::kill(-command, SIGKILL);
  for (;;) {
    kill_children();
    int status = 0;
    const pid_t w = ::waitpid(-1, &status, 0);
    if (w < 0) {
      if (errno == EINTR) continue;
      return;  // ECHILD: nothing is left
    }
    if (w == command && !command_reaped) {
      command_reaped = true;
      command_status = status;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: corvane-launch <program path> <argv0> [args...]\n");
    return 2;
  }
  ::fcntl(kStatusFd, F_SETFD, FD_CLOEXEC);
  const pid_t starter = ::getppid();

  sigset_t stop_or_child;
  sigemptyset(&stop_or_child);
  for (int s : {SIGCHLD, SIGTERM, SIGINT, SIGHUP}) sigaddset(&stop_or_child, s);
  ::sigprocmask(SIG_BLOCK, &stop_or_child, nullptr);

  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  // The starter may have gone before the death signal was armed.
  if (::getppid() != starter) return 1;

  int exec_error[2];
  if (::pipe2(exec_error, O_CLOEXEC) != 0) {
    report('e', errno);
    return 1;
  }

  const pid_t command = ::fork();
  if (command < 0) {
    report('e', errno);
    return 1;
  }
  if (command == 0) {
    ::setpgid(0, 0);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::prctl(PR_SET_PDEATHSIG, 0);
    ::execv(argv[1], argv + 2);
    const int err = errno;
    [[maybe_unused]] auto n = ::write(exec_error[1], &err, sizeof err);
    ::_exit(127);
  }
  // Set from both sides, so the group exists before either side relies on it.
  ::setpgid(command, command);
  ::close(exec_error[1]);

  int err = 0;
  ssize_t got;
  do {
    got = ::read(exec_error[0], &err, sizeof err);
  } while (got < 0 && errno == EINTR);
  ::close(exec_error[0]);
  if (got == static_cast<ssize_t>(sizeof err)) {
    int status = 0;
    while (::waitpid(command, &status, 0) < 0 && errno == EINTR) {
    }
    report('e', err);
    return 0;
  }

  bool command_reaped = false;
  int command_status = 0;
  for (;;) {
    siginfo_t info;
    const int sig = ::sigwaitinfo(&stop_or_child, &info);
    if (sig < 0) continue;
    if (sig != SIGCHLD) break;  // a request to stop
    for (;;) {
      int status = 0;
      const pid_t w = ::waitpid(-1, &status, WNOHANG);
      if (w <= 0) break;
      if (w == command) {
        command_reaped = true;
        command_status = status;
      }
    }
    if (command_reaped) break;
  }
  // The command is done (or is to be stopped): what it left behind goes too, before anyone hears of it.
  kill_everything(command, command_reaped, command_status);
  if (command_reaped) report('x', command_status);
  return 0;
}
