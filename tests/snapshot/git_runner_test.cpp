// How a git run's outcome becomes a value: exit status first, then git's standard error, with start,
// pipe and time-out failures as Io.
#include <gtest/gtest.h>

#include <thread>

#include "platform/process/process.h"
#include "snapshot/engine.h"
#include "snapshot/git.h"
#include "snapshot/snapshot_fixture.h"

namespace corvane::snapshot {
namespace {

namespace fs = std::filesystem;

struct RunnerCase {
  const char* name;
  const char* body;  // the fake git's script
  std::optional<std::string> input;
  // Either an Io text from run_git, or the exit code and check_success's text ("" for success).
  const char* io_text;
  int exit_code;
  const char* checked_text;
};

TEST(GitRunner, OutcomePrecedence) {
  const std::string big(4 << 20, 'p');
  const RunnerCase cases[] = {
      {"fatal message kept with its line end", "echo 'fatal: not a git repository' >&2; exit 128", std::nullopt,
       nullptr, 128, "git failed: fatal: not a git repository\n"},
      {"non-zero exit without a message", "exit 1", std::nullopt, nullptr, 1, "git failed: "},
      {"invalid UTF-8 in stderr is replaced", "printf 'bad \\377 byte' >&2; exit 2", std::nullopt, nullptr, 2,
       "git failed: bad \xEF\xBF\xBD byte"},
      {"non-zero exit beats the broken input pipe", "exit 3", big, nullptr, 3, "git failed: "},
      {"success with unwritten input is Io", "exit 0", big, "snapshot io error: Broken pipe", 0, nullptr},
      {"success reading all input", "cat >/dev/null; echo tree", big, nullptr, 0, ""},
  };
  testkit::TempDir dir;
  for (const auto& c : cases) {
    GitRunner runner{testing::fake_git(dir.path(), c.body).string(), std::chrono::minutes(1)};
    git::GitInvocation inv{{"x"}, dir.path(), {}, c.input};
    auto out = git::run_git(inv, runner);
    if (c.io_text != nullptr) {
      ASSERT_FALSE(out) << c.name;
      EXPECT_EQ(out.error().kind, SnapshotError::Kind::Io) << c.name;
      EXPECT_EQ(out.error().message(), c.io_text) << c.name;
      continue;
    }
    ASSERT_TRUE(out) << c.name << ": " << out.error().message();
    EXPECT_EQ(out->exit_code, c.exit_code) << c.name;
    auto checked = git::check_success(*out);
    if (std::string_view(c.checked_text).empty()) {
      EXPECT_TRUE(checked) << c.name;
    } else {
      ASSERT_FALSE(checked) << c.name;
      EXPECT_EQ(checked.error().kind, SnapshotError::Kind::Git) << c.name;
      EXPECT_EQ(checked.error().message(), c.checked_text) << c.name;
    }
  }
}

TEST(GitRunner, StandardOutputPastTheCaptureLimitComesBackWhole) {
  testkit::TempDir dir;
  GitRunner runner{testing::fake_git(dir.path(), "head -c 70000 /dev/zero | tr '\\0' p").string(), std::chrono::minutes(1),
                   1000};
  auto out = git::run_git(git::GitInvocation{{"ls-files"}, dir.path(), {}, std::nullopt}, runner);
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(out->out, std::string(70000, 'p'));
}

TEST(GitRunner, StartFailuresAreIo) {
  testkit::TempDir dir;
  git::GitInvocation inv{{"--version"}, dir.path(), {}, std::nullopt};
  auto missing = git::run_git(inv, GitRunner{"corvane-no-such-git", std::chrono::minutes(1)});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "snapshot io error: No such file or directory");

  inv.cwd = dir / "no-such-folder";
  auto no_cwd = git::run_git(inv);
  ASSERT_FALSE(no_cwd);
  EXPECT_EQ(no_cwd.error().kind, SnapshotError::Kind::Io);

  // Through the engine: a capture without a git program.
  testing::Workspace ws(GitRunner{"corvane-no-such-git", std::chrono::minutes(1)});
  ws.write("a.txt", "a");
  auto captured = ws.engine().capture(ws.wt(), "agent");
  ASSERT_FALSE(captured);
  EXPECT_EQ(captured.error().message(), "snapshot io error: No such file or directory");
  EXPECT_TRUE(fs::exists(ws.engine().store_dir(ws.wt()) / "worktree-root"));  // the marker is written first
}

TEST(GitRunner, EveryRunGetsLiteralPathspecsAndNoInheritedIndex) {
  testkit::TempDir dir;
  ::setenv("GIT_INDEX_FILE", "/somewhere/else/index", 1);
  git::GitInvocation inv{{}, dir.path(), {{"EXTRA", "1"}}, std::nullopt};
  auto out = git::run_git(
      inv, GitRunner{testing::fake_git(dir.path(), "echo \"$GIT_LITERAL_PATHSPECS|$GIT_TERMINAL_PROMPT|"
                                                     "${GIT_INDEX_FILE-unset}|$EXTRA\"")
                         .string(),
                     std::chrono::minutes(1)});
  ::unsetenv("GIT_INDEX_FILE");
  ASSERT_TRUE(out);
  EXPECT_EQ(out->out, "1|0|unset|1\n");

  // A scratch index given by the engine does reach git.
  inv.envs = git::index_env(fs::path("/scratch/index.preview"));
  out = git::run_git(inv, GitRunner{testing::fake_git(dir.path(), "echo \"$GIT_INDEX_FILE\"").string(),
                                       std::chrono::minutes(1)});
  ASSERT_TRUE(out);
  EXPECT_EQ(out->out, "/scratch/index.preview\n");
}

// Sets variables for one scope and puts the previous values back; only for tests that start no thread.
class ScopedEnv {
 public:
  explicit ScopedEnv(std::vector<std::pair<std::string, std::string>> vars) {
    for (auto& [name, value] : vars) {
      const char* old = std::getenv(name.c_str());
      saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
      ::setenv(name.c_str(), value.c_str(), 1);
    }
  }
  ~ScopedEnv() {
    for (const auto& [name, old] : saved_) {
      if (old) ::setenv(name.c_str(), old->c_str(), 1);
      else ::unsetenv(name.c_str());
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST(GitRunner, NoInheritedGitVariableReachesGitAndShadowRunsReadNoUserConfig) {
  testkit::TempDir dir;
  ScopedEnv env({{"GIT_CONFIG_PARAMETERS", "'core.fsmonitor'='evil'"},
                 {"GIT_CONFIG_COUNT", "1"},
                 {"GIT_SOMETHING_NEW", "x"},
                 {"GIT_CONFIG_NOSYSTEM", "0"}});
  const auto git = testing::fake_git(
      dir.path(), "echo \"${GIT_CONFIG_PARAMETERS-unset}|${GIT_CONFIG_COUNT-unset}|${GIT_SOMETHING_NEW-unset}|"
                  "${GIT_CONFIG_NOSYSTEM-unset}|${GIT_CONFIG_GLOBAL-unset}\"");
  git::GitInvocation shadow{{}, dir.path(), {}, std::nullopt};
  auto out = git::run_git(shadow, GitRunner{git.string(), std::chrono::minutes(1)});
  ASSERT_TRUE(out);
  EXPECT_EQ(out->out, "unset|unset|unset|1|/dev/null\n");

  git::GitInvocation project = shadow;
  project.user_config = true;
  out = git::run_git(project, GitRunner{git.string(), std::chrono::minutes(1)});
  ASSERT_TRUE(out);
  EXPECT_EQ(out->out, "unset|unset|unset|unset|unset\n");
}

// Inherited git settings must neither break a capture (check-ignore refuses to run with literal
// pathspecs) nor make git start a command of theirs on the worktree.
TEST(GitRunner, CaptureWorksAndRunsNothingUnderHostileInheritedGitVariables) {
  testing::Workspace ws;
  const fs::path ran = ws.data() / "fsmonitor-ran";
  const fs::path hook = ws.data() / "fsmonitor.sh";
  testkit::write_file(hook, "#!/bin/sh\ntouch '" + ran.string() + "'\n");
  fs::permissions(hook, fs::perms::owner_all);
  ws.write("a.txt", "a\n");
  ScopedEnv env({{"GIT_LITERAL_PATHSPECS", "1"},
                 {"GIT_CONFIG_COUNT", "1"},
                 {"GIT_CONFIG_KEY_0", "core.fsmonitor"},
                 {"GIT_CONFIG_VALUE_0", hook.string()},
                 {"GIT_CONFIG_PARAMETERS", "'core.fsmonitor'='" + hook.string() + "'"}});
  auto first = ws.engine().capture(ws.wt(), "agent");
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_TRUE(first->has_value());
  ws.write("a.txt", "changed\n");
  ws.write("b.txt", "new\n");
  auto second = ws.engine().capture(ws.wt(), "agent");
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_TRUE(second->has_value());
  EXPECT_FALSE(fs::exists(ran));
}

TEST(GitRunner, HungGitIsEndedByTheWatchdogAndCancellationKillsIt) {
  testkit::TempDir dir;
  const auto hung = testing::fake_git(dir.path(), "sleep 300").string();
  git::GitInvocation inv{{}, dir.path(), {}, std::nullopt};
  auto timed_out = git::run_git(inv, GitRunner{hung, std::chrono::milliseconds(200)});
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().message(), "snapshot io error: git did not finish within 200 ms and was killed");

  platform::CancelToken token;
  std::thread t([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    token.cancel();
  });
  auto cancelled = git::run_git(inv, GitRunner{hung, std::chrono::minutes(1)}, &token);
  t.join();
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().code, std::errc::operation_canceled);
}

}  // namespace
}  // namespace corvane::snapshot
