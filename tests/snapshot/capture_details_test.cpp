// What a capture costs and records, the tree probe, churn, missing snapshots, history and scopes.
#include <gtest/gtest.h>

#include <sstream>

#include "base/log/log.h"
#include "snapshot/engine.h"
#include "snapshot/snapshot_fixture.h"

namespace corvane::snapshot {
namespace {

namespace fs = std::filesystem;
using testing::Workspace;

std::vector<std::string> git_runs(const fs::path& tools) {
  std::vector<std::string> runs;
  std::istringstream in(testkit::read_file(tools / "git-runs.log"));
  for (std::string line; std::getline(in, line);) runs.push_back(line);
  return runs;
}

// Logs every git run, and otherwise is git.
struct LoggedGit {
  testkit::TempDir tools;
  fs::path program = testing::fake_git(tools.path(), "exec git \"$@\"");
  std::vector<std::string> runs() { return git_runs(tools.path()); }
  void forget() { fs::remove(tools / "git-runs.log"); }
};

TEST(CaptureCost, UnchangedTreeRunsOnlyTheTwoListings) {
  LoggedGit git;
  Workspace ws(GitRunner{git.program.string(), std::chrono::minutes(1)});
  ws.write("a.txt", "a\n");
  ASSERT_TRUE(ws.engine().capture(ws.wt(), "agent"));
  git.forget();
  auto again = ws.engine().capture(ws.wt(), "agent");
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->has_value());
  auto runs = git.runs();
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_NE(runs[0].find("diff-files --name-only -z -- ."), std::string::npos) << runs[0];
  EXPECT_NE(runs[1].find("ls-files --others --exclude-standard -z -- ."), std::string::npos) << runs[1];
  EXPECT_EQ(ws.engine().history(ws.wt())->size(), 1u);
}

TEST(CaptureCost, FoldersThatIgnoreThemselvesAndGitFoldersNeverReachASnapshot) {
  Workspace ws;
  ws.write(".brisklode/.gitignore", "*\n");
  ws.write(".brisklode/project_id", "p-1");
  ws.write("nested/.git/config", "[core]\n");
  ws.write("nested/file.txt", "f\n");
  ws.write("src/main.c", "int main;\n");
  auto tree = ws.engine().capture(ws.wt(), "agent");
  ASSERT_TRUE(tree && tree->has_value()) << (tree ? "none" : tree.error().message());
  EXPECT_EQ(ws.engine().history(ws.wt())->back().snapshot()->paths, (std::vector<std::string>{"nested/file.txt", "src/main.c"}));
}

TEST(CaptureCost, TouchedButUnchangedFileStillWritesARowWithTheSameTree) {
  Workspace ws;
  ws.write("a.txt", "a\n");
  auto t0 = ws.engine().capture(ws.wt(), "agent");
  ASSERT_TRUE(t0 && t0->has_value());
  // Same bytes, another size-preserving stat change: git cannot trust its cached stat data.
  fs::last_write_time(ws / "a.txt", fs::last_write_time(ws / "a.txt") + std::chrono::hours(1));
  auto t1 = ws.engine().capture(ws.wt(), "agent");
  ASSERT_TRUE(t1 && t1->has_value());
  EXPECT_EQ(**t1, **t0);
  EXPECT_EQ(ws.engine().history(ws.wt())->size(), 2u);
}

TEST(CaptureCost, OnlyNewlyIgnoredPathsLeaveTheIndexWithoutARow) {
  LoggedGit git;
  Workspace ws(GitRunner{git.program.string(), std::chrono::minutes(1)});
  ws.write(".gitignore", "");
  ws.write("out.bin", "1\n");
  ASSERT_TRUE(ws.engine().capture(ws.wt(), "agent"));
  // Ignored from now on, through the user's global excludes; and modified.
  testkit::write_file(fs::path(std::getenv("XDG_CONFIG_HOME")) / "git" / "ignore", "out.bin\n");
  ws.write("out.bin", "2\n");
  git.forget();
  auto r = ws.engine().capture(ws.wt(), "agent");
  fs::remove(fs::path(std::getenv("XDG_CONFIG_HOME")) / "git" / "ignore");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_FALSE(r->has_value());
  for (const auto& run : git.runs()) {
    EXPECT_EQ(run.find(" add "), std::string::npos) << run;
    EXPECT_EQ(run.find("write-tree"), std::string::npos) << run;
  }
  const fs::path repo = ws.engine().repo_dir(ws.wt());
  EXPECT_EQ(testing::sh(ws.wt(), "git --git-dir '" + repo.string() + "' ls-files"), ".gitignore\n");
  EXPECT_EQ(ws.read("out.bin"), "2\n");
}

TEST(CaptureFailures, UnreadableFileFailsACaptureButOnlyWarnsInAProbe) {
  // git cannot index one path: "add" fails (exit 128 on the main index, 1 with --ignore-errors).
  testkit::TempDir tools;
  const auto program = testing::fake_git(
      tools.path(),
      "case \"$*\" in *\" add --ignore-errors \"*) git \"$@\"; echo 'error: open(\"x\"): Permission denied' >&2; exit 1;;\n"
      "*\" add \"*) echo 'error: open(\"x\"): Permission denied' >&2; echo 'fatal: adding files failed' >&2; exit 128;; esac\n"
      "exec git \"$@\"");
  Workspace ws(GitRunner{program.string(), std::chrono::minutes(1)});
  ws.write("x", "x\n");
  log::Capture logs;
  auto captured = ws.engine().capture(ws.wt(), "agent");
  ASSERT_FALSE(captured);
  EXPECT_EQ(captured.error().message(),
            "git failed: error: open(\"x\"): Permission denied\nfatal: adding files failed\n");
  EXPECT_TRUE(ws.engine().history(ws.wt())->empty());

  auto tree = ws.engine().current_tree(ws.wt());
  ASSERT_TRUE(tree) << tree.error().message();
  EXPECT_EQ(logs.count("corvane_snapshot", "rewind staging skipped a path git could not index"), 1u);
  for (const auto& r : logs.records()) {
    if (r.message == "rewind staging skipped a path git could not index") {
      ASSERT_NE(r.field("stderr"), nullptr);
      EXPECT_EQ(*r.field("stderr"), "error: open(\"x\"): Permission denied");
    }
  }
}

TEST(TreeProbe, LeavesMainIndexAndNoScratchIndexBehind) {
  Workspace ws;
  ws.write("a.txt", "a\n");
  auto t0 = ws.engine().capture(ws.wt(), "agent");
  ASSERT_TRUE(t0 && t0->has_value());
  const fs::path repo = ws.engine().repo_dir(ws.wt());
  const std::string index_before = testkit::read_file(repo / "index");

  auto probe = ws.engine().current_tree(ws.wt());
  ASSERT_TRUE(probe);
  EXPECT_EQ(*probe, **t0);  // unchanged worktree: the captured tree

  ws.write("b.txt", "b\n");
  auto probe2 = ws.engine().current_tree(ws.wt());
  ASSERT_TRUE(probe2);
  EXPECT_NE(*probe2, **t0);
  EXPECT_EQ(testkit::read_file(repo / "index"), index_before);
  EXPECT_FALSE(fs::exists(repo / "index.preview"));
  EXPECT_EQ(ws.engine().history(ws.wt())->size(), 1u);  // a probe records nothing

  // A failing probe cleans up as well.
  testkit::TempDir tools;
  const auto failing = testing::fake_git(
      tools.path(), "case \"$*\" in *write-tree*) echo 'fatal: boom' >&2; exit 128;; esac; exec git \"$@\"");
  SnapshotEngine broken(ws.data(), GitRunner{failing.string(), std::chrono::minutes(1)});
  auto failed = broken.current_tree(ws.wt());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "git failed: fatal: boom\n");
  EXPECT_FALSE(fs::exists(repo / "index.preview"));
  EXPECT_EQ(testkit::read_file(repo / "index"), index_before);
}

TEST(Churn, AddedPlusDeletedLinesBinaryCountsNothing) {
  Workspace ws;
  ws.write("text.txt", "a\nb\nc\n");
  ws.write("bin.dat", std::string("\0\1\2", 3));
  auto baseline = ws.engine().current_tree(ws.wt());
  ASSERT_TRUE(baseline);
  EXPECT_EQ(*ws.engine().churn_since(ws.wt(), *baseline), 0u);

  ws.write("text.txt", "a\nc\nd\ne\nf\n");  // b removed; d, e, f added
  ws.write("bin.dat", std::string("\0\1\2\3\4", 5));
  EXPECT_EQ(*ws.engine().churn_since(ws.wt(), *baseline), 4u);

  auto gone = ws.engine().churn_since(ws.wt(), "0123456789abcdef0123456789abcdef01234567");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().kind, SnapshotError::Kind::NoSuchSnapshot);
}

TEST(MissingSnapshot, UnknownEmptyAndNeverCapturedTrees) {
  Workspace ws;
  ws.write("a.txt", "a\n");
  // Never captured: no store at all.
  auto none = ws.engine().preview(ws.wt(), "4b825dc642cb6eb9a060e54bf8d69288fbee4904", std::nullopt);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "no such snapshot: 4b825dc642cb6eb9a060e54bf8d69288fbee4904");
  EXPECT_TRUE(ws.engine().history(ws.wt())->empty());

  ASSERT_TRUE(ws.engine().capture(ws.wt(), "agent"));
  for (std::string id : {"", "deadbeef", "0123456789abcdef0123456789abcdef01234567", "--help"}) {
    auto p = ws.engine().preview(ws.wt(), id, std::nullopt);
    ASSERT_FALSE(p) << id;
    EXPECT_EQ(p.error().message(), "no such snapshot: " + id);
    auto r = ws.engine().restore(ws.wt(), id, std::nullopt);
    ASSERT_FALSE(r) << id;
    EXPECT_EQ(r.error().kind, SnapshotError::Kind::NoSuchSnapshot);
  }
  EXPECT_EQ(ws.read("a.txt"), "a\n");
}

TEST(History, RowsComeBackOldestFirst) {
  Workspace ws;
  std::vector<std::string> trees;
  for (int i = 0; i < 3; ++i) {
    ws.write("f" + std::to_string(i), "x\n");
    auto t = ws.engine().capture(ws.wt(), "agent-" + std::to_string(i));
    ASSERT_TRUE(t && t->has_value());
    trees.push_back(**t);
  }
  ASSERT_TRUE(ws.engine().record_restore(ws.wt(), RestoreMeta{trees[0], {"f1"}, "operator", 99}));
  auto rows = ws.engine().history(ws.wt());
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 4u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ((*rows)[i].snapshot()->tree, trees[i]);
    EXPECT_EQ((*rows)[i].snapshot()->actor, "agent-" + std::to_string(i));
    EXPECT_EQ((*rows)[i].snapshot()->paths, std::vector<std::string>{"f" + std::to_string(i)});
  }
  EXPECT_EQ((*rows)[3], (TimelineEntry{RestoreMeta{trees[0], {"f1"}, "operator", 99}}));
}

TEST(Scope, NormalisedOnceAndRefusedOutsideTheWorktree) {
  Workspace ws;
  ws.write("dir/a.txt", "a\n");
  const fs::path link = ws.data() / "wt-link";
  fs::create_directory_symlink(ws.wt(), link);
  fs::create_directory_symlink(ws.data(), ws / "out-link");
  struct Case {
    std::string given;
    std::optional<std::string> normal;  // none: refused
  };
  const std::vector<Case> cases = {
      {"dir/a.txt", "dir/a.txt"},
      {"./dir//sub/../a.txt", "dir/a.txt"},
      {"dir/", "dir"},
      {".", "."},
      {(ws.wt() / "dir" / "a.txt").string(), "dir/a.txt"},
      {(link / "dir" / "a.txt").string(), "dir/a.txt"},
      {(ws.wt() / "out-link").string(), "out-link"},  // the link itself, not where it points
      {(ws.wt() / "out-link" / "..").string(), "."},  // ".." is taken by name, as git would
      {"../outside.txt", std::nullopt},
      {"dir/../../wt/dir/a.txt", "dir/a.txt"},  // leaves and comes back: inside
      {"dir/../../other/a.txt", std::nullopt},
      {"/etc/passwd", std::nullopt},
      {(ws.data() / "x").string(), std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = ws.engine().normalise_scope(link, {c.given});
    if (!c.normal) {
      ASSERT_FALSE(r) << c.given;
      EXPECT_EQ(r.error().message(), "path is outside the project workspace: " + c.given);
      continue;
    }
    ASSERT_TRUE(r) << c.given << ": " << r.error().message();
    EXPECT_EQ(*r, std::vector<std::string>{*c.normal}) << c.given;
  }
  // Refused before anything runs, whatever the tree.
  ws.write("x.txt", "x\n");
  auto t = ws.engine().capture(ws.wt(), "agent");
  ASSERT_TRUE(t && t->has_value());
  ws.write("x.txt", "changed\n");
  auto refused = ws.engine().restore(ws.wt(), **t, std::vector<std::string>{"x.txt", "../x.txt"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, SnapshotError::Kind::OutsideWorkspace);
  EXPECT_EQ(ws.read("x.txt"), "changed\n");
}

TEST(OwnRepository, TheWorktreesGitIndexIsNeverTouched) {
  Workspace ws;
  testing::sh(ws.wt(), "git init -q . && echo a > a.txt && echo b > b.txt && git add a.txt b.txt && git commit -qm init");
  ws.write("a.txt", "changed\n");
  ws.write("new.txt", "n\n");
  const std::string index_before = ws.read(".git/index");
  const std::string status_before = testing::sh(ws.wt(), "git status --porcelain");

  auto t0 = ws.engine().capture(ws.wt(), "agent");
  ASSERT_TRUE(t0 && t0->has_value());
  ws.write("b.txt", "edited\n");
  ASSERT_TRUE(ws.engine().capture(ws.wt(), "agent"));
  ASSERT_TRUE(ws.engine().preview(ws.wt(), **t0, std::nullopt));
  ASSERT_TRUE(ws.engine().restore(ws.wt(), **t0, std::vector<std::string>{"b.txt"}));
  ASSERT_TRUE(ws.engine().restore(ws.wt(), **t0, std::nullopt));
  ASSERT_TRUE(ws.engine().current_tree(ws.wt()));

  EXPECT_EQ(ws.read(".git/index"), index_before);
  EXPECT_EQ(testing::sh(ws.wt(), "git status --porcelain"), status_before);
  // And the shadow repository never recorded the project's own ".git".
  const fs::path repo = ws.engine().repo_dir(ws.wt());
  EXPECT_EQ(testing::sh(ws.wt(), "git --git-dir '" + repo.string() + "' ls-tree -r --name-only " + **t0),
            "a.txt\nb.txt\nnew.txt\n");
}

TEST(RestoreDetails, WholeRestoreToTheCurrentTreeChangesNothingAndScopedAddedOnlyRunsNoCheckout) {
  LoggedGit git;
  Workspace ws(GitRunner{git.program.string(), std::chrono::minutes(1)});
  ws.write("a.txt", "a\n");
  auto t0 = ws.engine().capture(ws.wt(), "agent");
  ASSERT_TRUE(t0 && t0->has_value());
  git.forget();
  auto same = ws.engine().restore(ws.wt(), **t0, std::nullopt);
  ASSERT_TRUE(same);
  EXPECT_TRUE(same->empty());
  bool read_tree = false, checkout_index = false;
  for (const auto& r : git.runs()) {
    read_tree |= r.find("read-tree") != std::string::npos;
    checkout_index |= r.find("checkout-index -a -f") != std::string::npos;
  }
  EXPECT_TRUE(read_tree && checkout_index);

  ws.write("new1.txt", "1\n");
  ws.write("new2.txt", "2\n");
  git.forget();
  auto scoped = ws.engine().restore(ws.wt(), **t0, std::vector<std::string>{"new1.txt"});
  ASSERT_TRUE(scoped);
  ASSERT_EQ(scoped->size(), 1u);
  EXPECT_FALSE(ws.exists("new1.txt"));
  EXPECT_TRUE(ws.exists("new2.txt"));
  for (const auto& r : git.runs()) EXPECT_EQ(r.find(" checkout "), std::string::npos) << r;
}

}  // namespace
}  // namespace corvane::snapshot
