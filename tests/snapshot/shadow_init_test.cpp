// Shadow repository initialisation and the ignore check, against real git.
#include <gtest/gtest.h>

#include <thread>

#include "snapshot/engine.h"
#include "snapshot/store_steps.h"
#include "snapshot/snapshot_fixture.h"

namespace corvane::snapshot {
namespace {

namespace fs = std::filesystem;
using testing::Workspace;

std::string config_of(const fs::path& repo, const std::string& key) {
  return testing::sh(repo, "git --git-dir '" + repo.string() + "' config --get " + key + " || true");
}

TEST(ShadowInit, CreatesStoreMarkerRepositoryAndConfigOnce) {
  Workspace ws;
  auto& engine = ws.engine();
  ASSERT_TRUE(StoreSteps(engine).ensure_init(ws.wt()));
  const fs::path store = engine.store_dir(ws.wt());
  const fs::path repo = engine.repo_dir(ws.wt());
  EXPECT_EQ(testkit::read_file(store / "worktree-root"), fs::canonical(ws.wt()).string());
  EXPECT_TRUE(fs::is_regular_file(repo / "HEAD"));
  EXPECT_EQ(fs::file_size(repo / ".corvane-ready"), 0u);
  for (auto [key, value] : {std::pair{"core.autocrlf", "false\n"}, {"core.longpaths", "true\n"},
                            {"core.symlinks", "true\n"}, {"core.fsmonitor", "false\n"}}) {
    EXPECT_EQ(config_of(repo, key), value) << key;
  }
  // Ready: a second call runs no git at all, so an engine without git still succeeds on it.
  SnapshotEngine no_git(ws.data(), GitRunner{"corvane-no-such-git", std::chrono::minutes(1)});
  EXPECT_TRUE(StoreSteps(no_git).ensure_init(ws.wt()));

  // Reached through a link, the marker holds the resolved path while git works on the path as given.
  const fs::path link = ws.data() / "wt-link";
  fs::create_directory_symlink(ws.wt(), link);
  EXPECT_EQ(engine.store_dir(link), store);
  EXPECT_EQ(engine.git_args(link, false, {})[3], link.string());

  // An existing marker is never rewritten.
  testkit::write_file(store / "worktree-root", "/old/place");
  ASSERT_TRUE(StoreSteps(engine).ensure_init(ws.wt()));
  EXPECT_EQ(testkit::read_file(store / "worktree-root"), "/old/place");
}

// The shadow repositories hold full copies of the user's files: only the user may enter a store.
TEST(ShadowInit, StoresArePrivateAndExistingOnesAreTightened) {
  auto mode_of = [](const fs::path& p) {
    struct stat st {};
    ::lstat(p.c_str(), &st);
    return st.st_mode & 07777;
  };
  Workspace ws;
  ws.write("a.txt", "a\n");
  const fs::path snapshots = ws.data() / "snapshot";
  const fs::path store = ws.engine().store_dir(ws.wt());
  ASSERT_TRUE(ws.engine().capture(ws.wt(), "agent"));
  EXPECT_EQ(mode_of(snapshots), 0700u);
  EXPECT_EQ(mode_of(store), 0700u);

  // A store made by an earlier version, open to everyone, is closed by the next operation on it.
  fs::permissions(snapshots, fs::perms::all);
  fs::permissions(store, fs::perms::all);
  ws.write("a.txt", "b\n");
  ASSERT_TRUE(ws.engine().capture(ws.wt(), "agent"));
  EXPECT_EQ(mode_of(snapshots), 0700u);
  EXPECT_EQ(mode_of(store), 0700u);

  // A fresh data folder that does not exist yet is created private as well.
  SnapshotEngine fresh(ws.data() / "new-data");
  ASSERT_TRUE(StoreSteps(fresh).ensure_init(ws.wt()));
  EXPECT_EQ(mode_of(ws.data() / "new-data"), 0700u);
  EXPECT_EQ(mode_of(fresh.store_dir(ws.wt())), 0700u);
}

TEST(ShadowInit, DeletedReadyMarkerReinitialisesKeepingObjects) {
  Workspace ws;
  ws.write("a.txt", "a\n");
  auto tree = ws.engine().capture(ws.wt(), "agent");
  ASSERT_TRUE(tree && tree->has_value());
  const fs::path repo = ws.engine().repo_dir(ws.wt());
  fs::remove(repo / ".corvane-ready");
  testing::sh(repo, "git --git-dir . config --unset core.fsmonitor");
  ASSERT_TRUE(StoreSteps(ws.engine()).ensure_init(ws.wt()));
  EXPECT_TRUE(fs::exists(repo / ".corvane-ready"));
  EXPECT_EQ(config_of(repo, "core.fsmonitor"), "false\n");
  EXPECT_EQ(testing::sh(repo, "git --git-dir . cat-file -t " + **tree), "tree\n");
}

TEST(ShadowInit, StopsAtTheFirstFailingConfigurationKey) {
  testkit::TempDir tools;
  const auto git = testing::fake_git(tools.path(),
                                     "case \"$*\" in *core.symlinks*) echo 'error: no symlinks' >&2; exit 3;; esac\n"
                                     "exec git \"$@\"");
  Workspace ws(GitRunner{git.string(), std::chrono::minutes(1)});
  auto r = StoreSteps(ws.engine()).ensure_init(ws.wt());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "git failed: error: no symlinks\n");
  const fs::path repo = ws.engine().repo_dir(ws.wt());
  EXPECT_EQ(config_of(repo, "core.longpaths"), "true\n");
  EXPECT_EQ(config_of(repo, "core.fsmonitor"), "");
  EXPECT_FALSE(fs::exists(repo / ".corvane-ready"));
}

TEST(ShadowInit, TwoCapturesAtOnceLeaveOneValidRepository) {
  Workspace ws;
  ws.write("a.txt", "a\n");
  std::expected<std::optional<std::string>, SnapshotError> r1, r2;
  std::thread t1([&] { r1 = ws.engine().capture(ws.wt(), "one"); });
  std::thread t2([&] { r2 = ws.engine().capture(ws.wt(), "two"); });
  t1.join();
  t2.join();
  ASSERT_TRUE(r1) << r1.error().message();
  ASSERT_TRUE(r2) << r2.error().message();
  EXPECT_NE(r1->has_value(), r2->has_value());  // exactly one of them recorded the file
  const fs::path repo = ws.engine().repo_dir(ws.wt());
  EXPECT_EQ(testing::sh(repo, "git --git-dir . fsck --no-dangling >/dev/null && echo ok"), "ok\n");
  EXPECT_EQ(fs::file_size(repo / ".corvane-ready"), 0u);
}

struct IgnoreFixture {
  Workspace ws;
  std::unordered_set<std::string> check(const std::vector<std::string>& paths) {
    auto r = StoreSteps(ws.engine()).check_ignored(ws.wt(), paths);
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : std::unordered_set<std::string>{};
  }
};

TEST(IgnoreCheck, PlainFolderUsesItsIgnoreFilesThroughTheShadowRepository) {
  IgnoreFixture f;
  ASSERT_TRUE(StoreSteps(f.ws.engine()).ensure_init(f.ws.wt()));
  f.ws.write(".gitignore", "build/\n*.log\n");
  EXPECT_EQ(f.check({"build/out.o", "src/a.c", "x.log", "naïve dir/é t.log"}),
            (std::unordered_set<std::string>{"build/out.o", "x.log", "naïve dir/é t.log"}));
  // Nothing ignored: git exits 1, which is an empty answer, not an error.
  EXPECT_TRUE(f.check({"src/a.c"}).empty());
}

TEST(IgnoreCheck, WorktreeWithItsOwnRepositoryUsesItsRules) {
  IgnoreFixture f;
  testing::sh(f.ws.wt(), "git init -q . && printf 'secret.txt\\n' > .git/info/exclude");
  f.ws.write(".gitignore", "*.tmp\n");
  f.ws.write("tracked.tmp", "t");
  testing::sh(f.ws.wt(), "git add -f tracked.tmp");
  // The repository-local exclude file counts; a tracked file matching a pattern is still reported.
  EXPECT_EQ(f.check({"secret.txt", "tracked.tmp", "keep.c"}),
            (std::unordered_set<std::string>{"secret.txt", "tracked.tmp"}));

  // A linked worktree (".git" is a file) uses the main repository's rules.
  testing::sh(f.ws.wt(), "git commit -qm init && git worktree add -q ../linked");
  const fs::path linked = f.ws.wt().parent_path() / "linked";
  auto r = StoreSteps(f.ws.engine()).check_ignored(linked, {"secret.txt", "keep.c"});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, (std::unordered_set<std::string>{"secret.txt"}));
}

TEST(IgnoreCheck, EmptyListStartsNoGitAndFailuresCarryTheExitCode) {
  Workspace no_git(GitRunner{"corvane-no-such-git", std::chrono::minutes(1)});
  auto empty = StoreSteps(no_git.engine()).check_ignored(no_git.wt(), {});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  auto io = StoreSteps(no_git.engine()).check_ignored(no_git.wt(), {"a"});
  ASSERT_FALSE(io);
  EXPECT_EQ(io.error().kind, SnapshotError::Kind::Io);

  testkit::TempDir tools;
  const auto git = testing::fake_git(tools.path(), "cat >/dev/null; echo 'fatal: broken' >&2; exit 128");
  Workspace broken(GitRunner{git.string(), std::chrono::minutes(1)});
  auto r = StoreSteps(broken.engine()).check_ignored(broken.wt(), {"a"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "git failed: check-ignore exited 128: fatal: broken\n");
}

}  // namespace
}  // namespace corvane::snapshot
