// Runs brisklode-shell-smoke in the real window (under the test run's Xvfb) and holds it to its own
// verdict line.
#include <gtest/gtest.h>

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
