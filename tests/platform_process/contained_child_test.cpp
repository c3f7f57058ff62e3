// ContainedChild: a launched command that its holder keeps, ends whole, or releases.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "platform/process/process.h"
#include "testkit/temp_dir.h"

namespace corvane::platform::contained_child_test {
namespace {

using platform::ChildSpec;

ChildSpec sh_child(std::string script) {
  ChildSpec spec;
  spec.program = "/bin/sh";
  spec.args = {"-c", std::move(script)};
  return spec;
}

// Reads `fd` until `lines` line feeds have arrived (or its end).
std::vector<std::string> read_lines(int fd, std::size_t lines) {
  std::vector<std::string> out(1);
  char c;
  while (out.size() <= lines && ::read(fd, &c, 1) == 1) {
    if (c == '\n') out.emplace_back();
    else out.back().push_back(c);
  }
  out.pop_back();
  return out;
}

// Blocks until `pid` has ended (any process, not only a child of ours).
void await_end(pid_t pid) {
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return;  // gone already
  pollfd p{fd, POLLIN, 0};
  while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
  }
  ::close(fd);
}

bool running(pid_t pid) {
  if (::kill(pid, 0) != 0) return false;
  // A zombie of init is ended, merely not collected yet.
  std::FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
  if (f == nullptr) return false;
  char buf[512] = {};
  const auto n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  const std::string stat(buf, n);
  return stat.find(") Z") == std::string::npos;
}

TEST(ContainedChild, ExitCodesAndSignalsAsShellsReportThem) {
  struct Case {
    const char* script;
    int code;
    bool signalled;
  };
  const Case cases[] = {{"exit 0", 0, false}, {"exit 3", 3, false}, {"kill -9 $$", 137, true}, {"kill -TERM $$", 143, true}};
  for (const auto& c : cases) {
    auto child = ContainedChild::spawn(sh_child(c.script));
    ASSERT_TRUE(child) << child.error().message();
    auto exit = child->wait();
    ASSERT_TRUE(exit) << c.script;
    EXPECT_EQ(exit->code(), c.code) << c.script;
    EXPECT_EQ(exit->signalled(), c.signalled) << c.script;
    auto again = child->check_exit();
    ASSERT_TRUE(again && *again);
    EXPECT_EQ((*again)->code(), c.code);
  }
}

TEST(ContainedChild, SpawnFailuresCarryTheOperatingSystemsError) {
  ChildSpec nowhere;
  nowhere.program = "/nonexistent/corvane/bash";
  auto missing = ContainedChild::spawn(nowhere);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, ProcessError::Kind::Spawn);
  EXPECT_EQ(missing.error().code, std::errc::no_such_file_or_directory);

  testkit::TempDir dir;
  testkit::write_file(dir / "not-executable", "#!/bin/sh\n");
  ChildSpec not_exec;
  not_exec.program = (dir / "not-executable").string();
  auto denied = ContainedChild::spawn(not_exec);
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().code, std::errc::permission_denied);
}

// The command holds descriptors 0-2 only, never the application's secrets, and its output ends when it
// does: the launcher keeps no copy of the pipes.
TEST(ContainedChild, CommandSeesOnlyItsStreamsAndNoSecrets) {
  ::setenv("BRISKLODE_SUPABASE_KEY", "secret-value", 1);
  // `ls` lists its own descriptors: what the command passes on, and the folder it reads (3). The shell's
  // own at that moment are no measure: it may hold a pipe end or a saved copy while starting `ls`.
  auto child = ContainedChild::spawn(sh_child("ls /proc/self/fd | tr '\\n' ' '; echo; echo ${BRISKLODE_SUPABASE_KEY-unset}"));
  ::unsetenv("BRISKLODE_SUPABASE_KEY");
  ASSERT_TRUE(child) << child.error().message();
  Fd out = child->take_stdout();
  EXPECT_EQ(read_lines(out.get(), 2), (std::vector<std::string>{"0 1 2 3 ", "unset"}));
  char c;
  EXPECT_EQ(::read(out.get(), &c, 1), 0);  // the end, with the command's
  EXPECT_EQ(child->wait()->code(), 0);
}

TEST(ContainedChild, KillEndsTheTreeAndReleaseEndsOnlyTheCommand) {
  const char* script = "setsid sleep 300 & echo $!; (sleep 300 & echo $!); exec sleep 301";
  {
    auto child = ContainedChild::spawn(sh_child(script));
    ASSERT_TRUE(child) << child.error().message();
    Fd out = child->take_stdout();
    const auto pids = read_lines(out.get(), 2);
    ASSERT_EQ(pids.size(), 2u);
    auto exit = child->kill();
    ASSERT_TRUE(exit);
    EXPECT_EQ(exit->code(), 137);
    EXPECT_TRUE(child->launcher_done());
    for (const auto& p : pids) EXPECT_FALSE(running(std::stoi(p))) << p;
  }
  std::vector<std::string> left;
  pid_t command = 0;
  {
    auto child = ContainedChild::spawn(sh_child(script));
    ASSERT_TRUE(child) << child.error().message();
    command = child->id();
    Fd out = child->take_stdout();
    left = read_lines(out.get(), 2);
    ASSERT_EQ(left.size(), 2u);
  }  // released
  await_end(command);
  for (const auto& p : left) {
    EXPECT_TRUE(running(std::stoi(p))) << p;
    ::kill(std::stoi(p), SIGKILL);
  }
}


// A command that ends at once can have its exit line arrive together with the start line; that exit must
// still be seen, by the blocking wait and by the non-blocking look alike. Repeated, since which read takes
// the exit line is up to the scheduler.
TEST(ContainedChildTest, ACommandThatEndsAtOnceIsSeenToEnd) {
  for (int i = 0; i < 300; ++i) {
    auto waited = platform::ContainedChild::spawn(sh_child("exit 7"));
    ASSERT_TRUE(waited.has_value());
    auto exit = waited->wait();
    ASSERT_TRUE(exit.has_value()) << i;
    EXPECT_EQ(exit->code(), 7) << i;

    auto looked = platform::ContainedChild::spawn(sh_child("exit 5"));
    ASSERT_TRUE(looked.has_value());
    pollfd p{looked->report_fd(), POLLIN, 0};
    std::optional<platform::ChildExit> seen;
    // Poll on the report only while nothing is known yet, as a pump does.
    while (!seen) {
      auto now = looked->check_exit();
      ASSERT_TRUE(now.has_value()) << i;
      seen = *now;
      if (!seen) {
        ASSERT_GE(::poll(&p, 1, -1), 0);
      }
    }
    EXPECT_EQ(seen->code(), 5) << i;
  }
}

}  // namespace
}  // namespace corvane::platform::contained_child_test
