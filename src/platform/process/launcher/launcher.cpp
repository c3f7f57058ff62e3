// corvane-launch: the parent of every child the application starts, so that nothing a child starts can
// escape being ended with it.
//
//   corvane-launch <program path> <argv[0]> [args...]     report on descriptor 3, control on descriptor 4
//
// The launcher is a child subreaper: whatever its command starts and then abandons (a double fork, a
// daemon that called setsid and so left the command's process group) is re-parented to the launcher
// instead of to init. The command runs in a process group of its own, with descriptors 0-2 only; the
// launcher keeps nothing of the command's standard streams, only its report and control pipes, so a
// reader of the command's output sees its end as soon as the last process that holds the pipe is gone.
//
// Report on descriptor 3, one line per event:
//   "s <pid>"          the command is running (its program was executed)
//   "e <errno>"        the command could not be executed; the launcher exits
//   "x <wait status>"  the command (the direct child) has exited; descendants may still run
// The launcher exits, closing the report, once nothing of the tree is its concern any more, so the end of
// the report means that every process that had to be ended is gone and reaped.
//
// Control on descriptor 4, read by the launcher:
//   a "k" byte   kill the command's group with SIGKILL, then every descendant that is left, round after
//                round until none is left; reap them all, report, exit
//   end of file  without a "k" (the handle was released, or the application is gone): end the command
//                itself if it still runs, and exit; descendants live on
// SIGTERM, SIGINT and SIGHUP count as a "k". No parent-death signal is armed: the application starts
// children from pool threads that may end while the child is meant to live; the control pipe's end is
// how the launcher learns that the application is gone.
//
// The launcher is single-threaded and small on purpose: it is the one piece that may fork without the
// constraints that forking a multi-threaded application carries.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

extern char** environ;

namespace {

constexpr int kReportFd = 3;
constexpr int kControlFd = 4;

void report(char kind, int value) {
  char line[32];
  const int n = std::snprintf(line, sizeof line, "%c %d\n", kind, value);
  const char* p = line;
  std::size_t left = static_cast<std::size_t>(n);
  while (left > 0) {
    const ssize_t w = ::write(kReportFd, p, left);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    p += w;
    left -= static_cast<std::size_t>(w);
  }
}

// Kills every child of the launcher. Descendants of a killed child are re-parented to the launcher (it
// is their subreaper) and are found on a later round.
void kill_children() {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/self/task/%d/children", static_cast<int>(::getpid()));
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;  // without the list, waiting for exits is all that is left
  char buf[4096];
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
        pid = 0;
        in_number = false;
      }
    }
  }
  if (in_number) ::kill(static_cast<pid_t>(pid), SIGKILL);
  ::close(fd);
}

struct Command {
  pid_t pid = -1;
  bool reaped = false;
  int status = 0;
  bool reported = false;

  void note_reaped(pid_t w, int st) {
    if (w != pid || reaped) return;
    reaped = true;
    status = st;
  }
  void report_exit() {
    if (!reaped || reported) return;
    reported = true;
    report('x', status);
  }
};

// Reaps whatever has exited, without waiting.
void reap_exited(Command& command) {
  for (;;) {
    int status = 0;
    const pid_t w = ::waitpid(-1, &status, WNOHANG);
    if (w <= 0) return;
    command.note_reaped(w, status);
  }
}

// Kills the command's group and every remaining descendant, reaping them all.
void kill_everything(Command& command) {
  ::kill(-command.pid, SIGKILL);
  for (;;) {
    kill_children();
    int status = 0;
    const pid_t w = ::waitpid(-1, &status, 0);
    if (w < 0) {
      if (errno == EINTR) continue;
      return;  // ECHILD: nothing is left
    }
    command.note_reaped(w, status);
  }
}

// Ends the command itself (not its descendants) when it still runs, and reaps it.
void end_command_only(Command& command) {
  if (command.reaped) return;
  ::kill(command.pid, SIGKILL);
  for (;;) {
    int status = 0;
    const pid_t w = ::waitpid(command.pid, &status, 0);
    if (w < 0 && errno == EINTR) continue;
    if (w == command.pid) command.note_reaped(w, status);
    return;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: corvane-launch <program path> <argv0> [args...]\n");
    return 2;
  }
  ::fcntl(kReportFd, F_SETFD, FD_CLOEXEC);
  ::fcntl(kControlFd, F_SETFD, FD_CLOEXEC);
  // A report to an application that has gone must not end the launcher before it has cleaned up.
  ::signal(SIGPIPE, SIG_IGN);

  sigset_t watched;
  sigemptyset(&watched);
  for (int s : {SIGCHLD, SIGTERM, SIGINT, SIGHUP}) sigaddset(&watched, s);
  ::sigprocmask(SIG_BLOCK, &watched, nullptr);
  const int signals = ::signalfd(-1, &watched, SFD_CLOEXEC | SFD_NONBLOCK);
  if (signals < 0) {
    report('e', errno);
    return 1;
  }

  ::prctl(PR_SET_CHILD_SUBREAPER, 1);

  // Spawned rather than forked: the launcher is suspended until the command's program is executed (or has
  // failed to be), so no copy of its memory is made and the outcome needs no pipe of its own.
  posix_spawnattr_t attr;
  ::posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  ::posix_spawnattr_setsigmask(&attr, &none);
  ::posix_spawnattr_setsigdefault(&attr, &defaults);
  ::posix_spawnattr_setpgroup(&attr, 0);
  ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  Command command;
  const int spawned = ::posix_spawn(&command.pid, argv[1], nullptr, &attr, argv + 2, environ);
  ::posix_spawnattr_destroy(&attr);
  if (spawned != 0) {
    // A child that could not execute the program has been reaped by posix_spawn already.
    report('e', spawned);
    return 0;
  }
  // The command's standard streams are the command's alone: a copy kept here would hold its output pipes
  // open for as long as the launcher lives.
  if (const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC); null >= 0) {
    for (int fd = 0; fd <= 2; ++fd) ::dup2(null, fd);
    ::close(null);
  }

  report('s', static_cast<int>(command.pid));

  bool control_open = true;
  for (;;) {
    pollfd fds[2] = {{signals, POLLIN, 0}, {kControlFd, POLLIN, 0}};
    const int n = ::poll(fds, control_open ? 2 : 1, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;  // cannot wait any more: treat as a request to stop
    }
    bool stop = false;
    if (fds[0].revents & POLLIN) {
      signalfd_siginfo info;
      while (::read(signals, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        if (info.ssi_signo != SIGCHLD) stop = true;
      }
      reap_exited(command);
      command.report_exit();
    }
    if (!stop && control_open && fds[1].revents != 0) {
      char byte = 0;
      const ssize_t r = ::read(kControlFd, &byte, 1);
      if (r < 0 && errno == EINTR) continue;
      if (r == 1 && byte == 'k') {
        stop = true;
      } else if (r <= 0) {
        // Released: the command goes if it still runs; what it started lives on.
        end_command_only(command);
        command.report_exit();
        return 0;
      }
    }
    if (stop) break;
  }
  kill_everything(command);
  command.report_exit();
  return 0;
}
