#pragma once
// Child processes without a shell: argv, environment overrides, working folder, bytes on standard input,
// standard output and error captured up to a limit (the rest spills to a file).
//
// Containment: every child runs under our launcher (corvane-launch, built beside this library), a child
// subreaper that starts the command in a process group of its own. Asked to (a kill byte on its control
// pipe), the launcher kills that group and then every descendant that is left, including those that left
// the group (setsid, double fork), and reaps them all before it exits. run_process asks for that once the
// command has exited, or when a watchdog or a cancellation stops it, and returns only after the launcher
// has exited, so nothing the command started outlives the call. A ContainedChild leaves the choice to its
// holder: terminate_tree() ends the whole tree, releasing it ends only the command itself.
//
// Children never inherit the application's secret variables (kSecretVariables); only a launch that sets one
// in `env` passes it on.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "base/fd.h"

namespace corvane::platform {

// Variables of the application's own environment that no child inherits.
inline constexpr std::string_view kSecretVariables[] = {"BRISKLODE_SUPABASE_KEY"};

// A one-way flag that a running process watches. cancel() may be called from any thread, any number of
// times; a run that sees it kills its child's group, reaps the child and returns ProcessError::Cancelled.
// Not copyable: runs keep a pointer to it, so it must outlive every run it is handed to.
// Not async::CancellationToken: a run blocks a pool thread in poll(), which needs a descriptor to wait on,
// and this layer links no async runtime.
class CancelToken {
 public:
  CancelToken();
  ~CancelToken();
  CancelToken(const CancelToken&) = delete;
  CancelToken& operator=(const CancelToken&) = delete;

  void cancel();
  bool cancelled() const { return cancelled_.load(std::memory_order_acquire); }
  // A descriptor that becomes readable once cancel() was called (-1 if none could be made; runs then
  // notice the flag within a few milliseconds instead).
  int wait_fd() const { return fd_; }

 private:
  std::atomic<bool> cancelled_{false};
  int fd_ = -1;
};

struct ProcessSpec {
  // A bare name is looked up on the parent's PATH; a name with a slash is used as is.
  std::string program;
  // Arguments after argv[0], passed one each, never through a shell.
  std::vector<std::string> args;
  // Added to the inherited environment in order; a later pair of the same name wins.
  std::vector<std::pair<std::string, std::string>> env;
  // Names removed from the inherited environment before `env` is applied.
  std::vector<std::string> env_remove;
  // Every inherited variable whose name starts with one of these is removed too (before `env`).
  std::vector<std::string> env_remove_prefixes;
  // Working folder of the child; empty means the parent's.
  std::filesystem::path cwd;
  // Absent: standard input is /dev/null. Present (even empty): a pipe that is closed after the bytes.
  std::optional<std::string> input;
  // The child's group is killed once it has run this long; zero means no limit.
  std::chrono::milliseconds watchdog{0};
  // Bytes of each output stream kept in memory; what follows goes to a spill file (see ProcessOutput).
  std::size_t capture_limit = 64u << 20;
  // Where spill files are made; empty means the system's temporary folder.
  std::filesystem::path spill_dir;
};

struct ProcessOutput {
  // The exit status, or -1 when the child was ended by a signal (then `signal` names it).
  int exit_code = 0;
  int signal = 0;
  std::string out;
  std::string err;
  // Set when the input could not be written completely (for example the child exited early and the pipe
  // broke). The caller decides whether that matters for a child that succeeded or failed.
  std::optional<std::error_code> input_error;
  // Set when a stream went past the capture limit: `out` (or `err`) holds its first capture_limit bytes and
  // this file (mode 0600) the rest. The caller owns the file and deletes it.
  std::optional<std::filesystem::path> out_spill;
  std::optional<std::filesystem::path> err_spill;
};

struct ProcessError {
  enum class Kind {
    Spawn,      // the child could not be started (program not found, working folder missing, ...)
    Io,         // a pipe or wait failed; the child was killed and reaped
    TimedOut,   // the watchdog fired; the child's group was killed and the child reaped
    Cancelled,  // the token was cancelled; the child's group was killed and the child reaped
  };
  Kind kind = Kind::Io;
  std::error_code code;
  std::string context;  // what was being done, e.g. "spawn git"

  std::string message() const;
};

// Runs one child to its end. Blocks the calling thread: call it from a blocking pool, never from an I/O
// thread. `cancel` may be null. Output of any size is drained concurrently with the input, so neither side
// can fill a pipe and deadlock the other. A spill file that cannot be made or written is an Io failure
// (the child is stopped), never silently shortened output.
std::expected<ProcessOutput, ProcessError> run_process(const ProcessSpec& spec, const CancelToken* cancel = nullptr);

// A command for a ContainedChild: what ProcessSpec says of the program, its arguments, environment and
// working folder, with standard output and error always piped.
struct ChildSpec {
  // A bare name is looked up on the parent's PATH; a name with a slash is used as is.
  std::string program;
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> env;
  std::vector<std::string> env_remove;
  std::filesystem::path cwd;  // empty: the parent's
  // False: standard input is /dev/null. True: a pipe whose writing end take_stdin() hands out.
  bool pipe_stdin = false;
};

// How a command ended, as its wait status says.
struct ChildExit {
  int wait_status = 0;

  bool signalled() const;
  // The exit code; for a death by signal n, 128 + n, as shells report it (never 0).
  int code() const;
};

// A started command under its own launcher, held by the caller for as long as it likes. Not copyable;
// one owner at a time. The holder chooses the end:
//   - terminate_tree(): the command and everything it started are killed (SIGKILL to its group, then to
//     every descendant left, until none is) and reaped;
//   - destruction without it (a release): only the command itself is ended if it still runs; whatever it
//     started lives on. The launcher is reaped later, without blocking (see below).
// Every operation may be called from any thread, one at a time. Blocking ones say so.
//
//   auto child = ContainedChild::spawn({.program = "/bin/bash", .args = {"-c", "make"}});
//   if (!child) return child.error().message();       // Kind::Spawn: the program could not be executed
//   Fd out = child->take_stdout();
//   ... read out, poll child->report_fd(), child->check_exit() ...
//   child->kill();                                     // blocks until the whole tree is gone
class ContainedChild {
 public:
  // Starts the launcher and waits (briefly, blocking) until the command runs or has failed to execute.
  // Error Kind::Spawn with the operating system's error (ENOENT for a missing program or folder, EACCES
  // for a file that cannot be executed).
  static std::expected<ContainedChild, ProcessError> spawn(const ChildSpec& spec);

  ContainedChild(ContainedChild&& other) noexcept;
  ContainedChild& operator=(ContainedChild&& other) noexcept;
  ContainedChild(const ContainedChild&) = delete;
  ContainedChild& operator=(const ContainedChild&) = delete;
  // Releases: see the class comment.
  ~ContainedChild();

  // The command's process id.
  int id() const { return command_pid_; }
  // The parent's ends of the pipes; each can be taken once (then an invalid Fd). Non-blocking.
  Fd take_stdin() { return std::move(in_); }
  Fd take_stdout() { return std::move(out_); }
  Fd take_stderr() { return std::move(err_); }

  // Readable when the launcher has something to say: the command's exit, or its own end. For poll();
  // check_exit() reads it.
  int report_fd() const { return report_.get(); }
  // Asks for the whole tree to be killed, without waiting. Idempotent.
  std::expected<void, std::error_code> terminate_tree();
  // Without blocking: the command's exit once the launcher has reported it. An error when the launcher
  // ended without reporting (the exit cannot be known any more).
  std::expected<std::optional<ChildExit>, std::error_code> check_exit();
  // Blocks until the command has exited and returns how.
  std::expected<ChildExit, std::error_code> wait();
  // terminate_tree(), then blocks until every process of the tree is gone and reaped; returns the
  // command's exit (a SIGKILL unless it had ended before).
  std::expected<ChildExit, std::error_code> kill();
  // Whether the launcher has ended (its report is at its end): nothing more will be reported.
  bool launcher_done() const { return report_done_; }

 private:
  ContainedChild() = default;
  // Reads what the report holds now (blocking: until something arrives or it ends).
  std::expected<void, std::error_code> read_report(bool block);
  void take_report_lines();
  void release();

  int launcher_pid_ = -1;
  int command_pid_ = -1;
  Fd in_;
  Fd out_;
  Fd err_;
  Fd report_;
  Fd control_;
  std::string pending_;  // report bytes not yet forming a whole line
  std::optional<ChildExit> exit_;
  bool report_done_ = false;
};

}  // namespace corvane::platform
