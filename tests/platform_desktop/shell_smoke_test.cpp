// Runs brisklode-shell-smoke in the real window (under the test run's Xvfb) and holds it to its own
// verdict line.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <regex>

#include "platform/process/process.h"

namespace {

bool have_display() { return std::getenv("DISPLAY") && *std::getenv("DISPLAY"); }

TEST(ShellSmoke, EveryCheckPassesInTheRealWindow) {
  if (!have_display()) {
    if (std::getenv("CI")) FAIL() << "no display: the desktop tests run under xvfb-run in scripts/run-tests";
    GTEST_SKIP() << "no display";
  }
  corvane::platform::ProcessSpec spec;
  spec.program = SHELL_SMOKE_PATH;
  spec.args = {"--no-gpu"};
  // GTK and WebKit keep process-lifetime allocations that the leak checker would report.
  spec.env = {{"ASAN_OPTIONS", "detect_leaks=0"}};
  auto out = corvane::platform::run_process(spec);
  ASSERT_TRUE(out) << out.error().message();
  std::smatch last;
  std::regex verdict(R"((\d+) passed, (\d+) failed\n$)");
  ASSERT_TRUE(std::regex_search(out->out, last, verdict)) << out->out << out->err;
  EXPECT_EQ(last[2].str(), "0") << out->out;
  EXPECT_GE(std::stoi(last[1].str()), 26) << out->out;
  EXPECT_EQ(out->exit_code, 0) << out->out << out->err;
}

}  // namespace

namespace {

TEST(ShellSmoke, SigtermRaisesTheExitEventOnceAndEndsCleanly) {
  if (!have_display()) {
    if (std::getenv("CI")) FAIL() << "no display: the desktop tests run under xvfb-run in scripts/run-tests";
    GTEST_SKIP() << "no display";
  }
  char tmpl[] = "/tmp/brisklode-sigterm-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  std::string instance = std::string(tmpl) + "/instance";
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::close(out[0]);
    ::close(out[1]);
    ::setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
    ::execl(SHELL_SMOKE_PATH, SHELL_SMOKE_PATH, "--serve", "--no-gpu", "--instance-dir", instance.c_str(), nullptr);
    ::_exit(127);
  }
  ::close(out[1]);
  std::string got;
  char buf[256];
  for (ssize_t n; got.find("page loaded\n") == std::string::npos && (n = ::read(out[0], buf, sizeof buf)) > 0;) {
    got.append(buf, static_cast<std::size_t>(n));
  }
  ASSERT_NE(got.find("page loaded\n"), std::string::npos) << got;
  ::kill(pid, SIGTERM);
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  std::filesystem::remove_all(tmpl);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  auto first = got.find("exit event\n");
  ASSERT_NE(first, std::string::npos) << got;
  EXPECT_EQ(got.find("exit event\n", first + 1), std::string::npos) << got;
}

}  // namespace
