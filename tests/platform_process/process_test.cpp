#include "platform/process/process.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "testkit/temp_dir.h"

namespace corvane::platform {
namespace {

ProcessSpec sh(std::string script) {
  ProcessSpec spec;
  spec.program = "/bin/sh";
  spec.args = {"-c", std::move(script)};
  return spec;
}

TEST(RunProcess, PassesArgvWithoutShellAndCapturesBothStreams) {
  ProcessSpec spec;
  spec.program = "printf";  // found on PATH
  spec.args = {"%s|%s", "a b", "$HOME;`x`"};
  auto r = run_process(spec);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->exit_code, 0);
  EXPECT_EQ(r->out, "a b|$HOME;`x`");

  auto e = run_process(sh("echo out; echo err >&2; exit 3"));
  ASSERT_TRUE(e);
  EXPECT_EQ(e->exit_code, 3);
  EXPECT_EQ(e->out, "out\n");
  EXPECT_EQ(e->err, "err\n");
}

TEST(RunProcess, EnvironmentOverridesRemovalsAndWorkingFolder) {
  testkit::TempDir dir;
  ::setenv("CORVANE_PROC_TEST_DROP", "inherited", 1);
  auto spec = sh("printf '%s|%s|%s|' \"$A\" \"${CORVANE_PROC_TEST_DROP-unset}\" \"$B\"; pwd");
  spec.env = {{"A", "first"}, {"B", "x"}, {"A", "second"}};
  spec.env_remove = {"CORVANE_PROC_TEST_DROP"};
  spec.cwd = dir.path();
  auto r = run_process(spec);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->out, "second|unset|x|" + std::filesystem::canonical(dir.path()).string() + "\n");
}

TEST(RunProcess, StandardInputIsNullDevicePipeOrEmptyPipe) {
  struct Case {
    const char* name;
    std::optional<std::string> input;
    std::string want;
  };
  const Case cases[] = {
      {"absent", std::nullopt, "0"},
      {"empty", std::string(), "0"},
      {"bytes", std::string("a\0b", 3), "3"},
  };
  for (const auto& c : cases) {
    auto spec = sh("wc -c | tr -d ' \\n'");
    spec.input = c.input;
    auto r = run_process(spec);
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->out, c.want) << c.name;
    EXPECT_FALSE(r->input_error) << c.name;
  }
}

TEST(RunProcess, LargeInputAndOutputTogetherDoNotDeadlock) {
  // 8 MiB each way: far beyond any pipe buffer, so a runner that wrote all input before reading would
  // block for ever.
  std::string big(8 << 20, 'x');
  auto spec = sh("cat; cat >&2 </dev/null; head -c 8388608 /dev/zero >&2");
  spec.input = big;
  auto r = run_process(spec);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->out.size(), big.size());
  EXPECT_EQ(r->err.size(), big.size());
}

TEST(RunProcess, EarlyExitWithUnreadInputReportsTheBrokenInputBesideTheStatus) {
  auto spec = sh("exit 7");
  spec.input = std::string(4 << 20, 'y');
  auto r = run_process(spec);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->exit_code, 7);
  EXPECT_TRUE(r->input_error);
}

TEST(RunProcess, SpawnFailures) {
  ProcessSpec missing;
  missing.program = "corvane-no-such-program-xyz";
  auto a = run_process(missing);
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().kind, ProcessError::Kind::Spawn);
  EXPECT_EQ(a.error().code, std::errc::no_such_file_or_directory);

  auto b_spec = sh("true");
  b_spec.cwd = "/nonexistent/corvane/folder";
  auto b = run_process(b_spec);
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().kind, ProcessError::Kind::Spawn);
}

// A grandchild that would outlive a plain kill of the child: the whole group must go.
TEST(RunProcess, WatchdogKillsTheWholeGroup) {
  testkit::TempDir dir;
  const auto pidfile = dir / "grandchild.pid";
  auto spec = sh("sleep 300 & echo $! > '" + pidfile.string() + "'; wait");
  spec.watchdog = std::chrono::milliseconds(300);
  auto r = run_process(spec);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ProcessError::Kind::TimedOut);
  const pid_t grandchild = std::stoi(testkit::read_file(pidfile));
  // The grandchild was killed; it may linger as a zombie of init for a moment.
  for (int i = 0; i < 200 && ::kill(grandchild, 0) == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::string state;
  if (::kill(grandchild, 0) == 0) {
    std::ifstream in("/proc/" + std::to_string(grandchild) + "/stat");
    std::getline(in, state);
  }
  EXPECT_TRUE(state.empty() || state.find(") Z") != std::string::npos) << state;
}

TEST(RunProcess, CancellationKillsAndReaps) {
  CancelToken token;
  auto spec = sh("sleep 300");
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    token.cancel();
  });
  auto r = run_process(spec, &token);
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ProcessError::Kind::Cancelled);

  // An already cancelled token starts nothing.
  auto again = run_process(sh("true"), &token);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, ProcessError::Kind::Cancelled);
}

// Reads the pid that a child writes into a FIFO, so the test knows the descendant exists before it acts.
pid_t read_pid_from(const std::filesystem::path& fifo) {
  std::ifstream in(fifo);
  pid_t pid = 0;
  in >> pid;
  return pid;
}

bool gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// Descendants that leave the command's process group (setsid, a double fork) are still ended, and reaped
// (not even a zombie is left), by the time run_process returns: after a normal exit and after a kill.
TEST(RunProcess, DescendantsThatLeftTheGroupAreGoneWhenTheRunEnds) {
  struct Case {
    const char* name;
    const char* spawn;  // starts a long-lived descendant and writes its pid to "$1"
    bool cancel;
  };
  const Case cases[] = {
      {"setsid grandchild, normal exit", "setsid sleep 300 & echo $! > \"$1\"", false},
      {"double fork into a new session, normal exit", "(setsid sleep 300 & echo $! > \"$1\")", false},
      {"setsid grandchild, cancelled", "setsid sleep 300 & echo $! > \"$1\"; sleep 300", true},
      {"double fork into a new session, cancelled", "(setsid sleep 300 & echo $! > \"$1\"); sleep 300", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::TempDir dir;
    const auto fifo = dir / "pid";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    ProcessSpec spec;
    spec.program = "/bin/sh";
    spec.args = {"-c", c.spawn, "sh", fifo.string()};
    CancelToken token;
    pid_t descendant = 0;
    std::thread watcher([&] {
      descendant = read_pid_from(fifo);
      if (c.cancel) token.cancel();
    });
    auto r = run_process(spec, &token);
    // A run that ended before anything wrote the pid must not leave the watcher waiting for a writer.
    if (int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK); fd >= 0) ::close(fd);
    watcher.join();
    if (c.cancel) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind, ProcessError::Kind::Cancelled);
    } else {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(r->exit_code, 0);
    }
    ASSERT_GT(descendant, 0);
    EXPECT_TRUE(gone(descendant)) << "pid " << descendant;
    if (!gone(descendant)) ::kill(descendant, SIGKILL);
  }
}

// A background job that keeps the output pipe open must not keep the run waiting: the group is killed
// once the command itself has exited.
TEST(RunProcess, GroupIsKilledAfterANormalExit) {
  auto r = run_process(sh("sleep 300 & echo started"));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->exit_code, 0);
  EXPECT_EQ(r->out, "started\n");
}

TEST(RunProcess, OutputPastTheCaptureLimitSpillsToAPrivateFile) {
  testkit::TempDir dir;
  auto spec = sh("head -c 5000 /dev/zero | tr '\\0' o; printf 'short' >&2");
  spec.capture_limit = 1000;
  spec.spill_dir = dir.path();
  auto r = run_process(spec);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->out, std::string(1000, 'o'));
  ASSERT_TRUE(r->out_spill);
  EXPECT_EQ(r->out_spill->parent_path(), dir.path());
  EXPECT_EQ(testkit::read_file(*r->out_spill), std::string(4000, 'o'));
  struct stat st {};
  ASSERT_EQ(::stat(r->out_spill->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(r->err, "short");
  EXPECT_FALSE(r->err_spill);

  // A spill that cannot be made fails the run instead of shortening the output.
  spec.spill_dir = dir / "no-such-folder";
  auto failed = run_process(spec);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, ProcessError::Kind::Io);
}

TEST(RunProcess, CommandThatCannotBeExecutedIsASpawnFailure) {
  testkit::TempDir dir;
  testkit::write_file(dir / "not-executable", "#!/bin/sh\n");
  ProcessSpec spec;
  spec.program = (dir / "not-executable").string();
  auto r = run_process(spec);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ProcessError::Kind::Spawn);
  EXPECT_EQ(r.error().code, std::errc::permission_denied);
}

TEST(RunProcess, ChildSeesNoInheritedDescriptorsAndDefaultSigpipe) {
  // fd 3 and above are closed in the child whatever the parent has open.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);  // deliberately without O_CLOEXEC
  auto r = run_process(sh("ls /proc/self/fd | sort -n | tr '\\n' ' '; grep SigIgn /proc/self/status"));
  ::close(fds[0]);
  ::close(fds[1]);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out.substr(0, r->out.find("SigIgn")), "0 1 2 3 ");  // 3 is ls's own directory handle
  // SIGPIPE (bit 13) is not ignored in the child even though the parent ignores it.
  const auto mask = std::stoull(r->out.substr(r->out.find(':') + 1), nullptr, 16);
  EXPECT_EQ(mask & (1ULL << (SIGPIPE - 1)), 0u);
}

}  // namespace
}  // namespace corvane::platform
