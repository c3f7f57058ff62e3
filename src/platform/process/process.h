#pragma once
// Child processes without a shell: argv, environment overrides, working folder, bytes on standard input,
// standard output and error captured up to a limit (the rest spills to a file).
//
// Containment: every child runs under our launcher (corvane-launch, built beside this library), a child
// subreaper that starts the command in a process group of its own. When the command exits, or when a
// watchdog or a cancellation asks it to stop, the launcher kills that group and then every descendant
// that is left, including those that left the group (setsid, double fork), and reaps them all before it
// reports. run_process returns only after the launcher has exited, so nothing the command started
// outlives the call. The launcher also stops everything when the thread that called run_process ends.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace corvane::platform {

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

}  // namespace corvane::platform
