// Store layout, the small helpers the other operations share, and the error texts.
#include <gtest/gtest.h>

#include <chrono>

#include "snapshot/engine.h"
#include "snapshot/git.h"
#include "snapshot/snapshot_fixture.h"

namespace corvane::snapshot {
namespace {

namespace fs = std::filesystem;
using testing::Workspace;

// The key is checked against b3sum, not against our own hashing, so a wrong input text (a trailing
// separator, an unresolved link) or a wrong digest would both show.
std::string b3sum_of(const std::string& text) {
  testkit::TempDir tmp;
  testkit::write_file(tmp / "in", text);
  auto out = testing::sh(tmp.path(), "b3sum --no-names in");
  return out.substr(0, 64);
}

TEST(StoreLayout, KeyIsBlake3OfTheCanonicalPathWhateverTheSpelling) {
  Workspace ws;
  const fs::path canonical = fs::canonical(ws.wt());
  const fs::path link = ws.data() / "link-to-wt";
  fs::create_directory_symlink(ws.wt(), link);
  const std::string want = b3sum_of(canonical.string());
  ASSERT_EQ(want.size(), 64u);

  for (const fs::path& spelling : {ws.wt(), link, ws.wt() / "." , fs::path(ws.wt().string() + "/")}) {
    EXPECT_EQ(ws.engine().store_dir(spelling), ws.data() / "snapshot" / want) << spelling;
  }
  EXPECT_EQ(ws.engine().repo_dir(ws.wt()), ws.data() / "snapshot" / want / "repo");
  EXPECT_EQ(ws.engine().timeline_path(ws.wt()), ws.data() / "snapshot" / want / "timeline.jsonl");

  // A folder that does not exist maps to the hash of its path exactly as given.
  const fs::path gone = ws.data() / "not-there" / "wt";
  EXPECT_EQ(ws.engine().store_dir(gone), ws.data() / "snapshot" / b3sum_of(gone.string()));
  EXPECT_FALSE(fs::exists(ws.data() / "snapshot"));  // computing a layout creates nothing
}

TEST(EngineHelpers, SmallConversions) {
  EXPECT_EQ(git::nul_join({"a b", "-c"}), std::string("a b\0-c\0", 7));
  EXPECT_EQ(git::nul_join({}), "");
  EXPECT_EQ(git::trimmed_stdout("4b825dc642cb6eb9a060e54bf8d69288fbee4904\n"),
            "4b825dc642cb6eb9a060e54bf8d69288fbee4904");
  EXPECT_EQ(git::trimmed_stdout(" \n\t\r\n"), std::nullopt);
  EXPECT_EQ(git::split_nul(std::string("a\0\0b\xff\0", 6)), (std::vector<std::string>{"a", "b\xEF\xBF\xBD"}));
  EXPECT_EQ(engine::git_path("dir/sub/file.txt"), "dir/sub/file.txt");
  EXPECT_TRUE(git::index_env(std::nullopt).empty());
  EXPECT_EQ(git::index_env(fs::path("/s/repo/index.preview")),
            (std::vector<std::pair<std::string, std::string>>{{"GIT_INDEX_FILE", "/s/repo/index.preview"}}));

  using namespace std::chrono;
  EXPECT_EQ(engine::prune_value(nanoseconds(0)), "now");
  EXPECT_EQ(engine::prune_value(milliseconds(500)), "0.seconds.ago");
  EXPECT_EQ(engine::prune_value(seconds(604800)), "604800.seconds.ago");
}

// Rows are stamped by the engine's clock: whole microseconds, rounded down, and 0 before 1970.
TEST(EngineHelpers, RowsAreStampedByTheEnginesClock) {
  using namespace std::chrono;
  struct Case {
    system_clock::time_point at;
    std::int64_t micros;
  };
  const Case cases[] = {
      {system_clock::time_point(nanoseconds(1'500'001'999)), 1'500'001},
      {system_clock::time_point(seconds(-5)), 0},
  };
  for (const auto& c : cases) {
    Workspace ws;
    auto clock = std::make_shared<ManualClock>();
    clock->set_system(c.at);
    SnapshotEngine engine(ws.data(), GitRunner{}, clock);
    ws.write("a.txt", "a\n");
    ASSERT_TRUE(engine.capture(ws.wt(), "agent"));
    auto rows = engine.history(ws.wt());
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ(rows->front().snapshot()->at_micros, c.micros);
  }
}

TEST(EngineHelpers, GitArgsPutTheStoreBeforeTheCommand) {
  Workspace ws;
  const std::string repo = ws.engine().repo_dir(ws.wt()).string();
  const std::string wt = ws.wt().string();
  EXPECT_EQ(ws.engine().git_args(ws.wt(), true, {"write-tree"}),
            (std::vector<std::string>{"-c", "core.quotepath=false", "--git-dir", repo, "--work-tree", wt, "write-tree"}));
  EXPECT_EQ(ws.engine().git_args(ws.wt(), false, {"a", "b"}),
            (std::vector<std::string>{"--git-dir", repo, "--work-tree", wt, "a", "b"}));
}

TEST(EngineHelpers, WorkflowWorktreePaths) {
  struct Case {
    const char* path;
    bool workflow;
    const char* project;
  };
  const Case cases[] = {
      {"/p/.brisklode/worktrees/wf-1", true, "/p"},
      {"/p/.Brisklode/worktrees/wf-1", false, nullptr},
      {"/p/.brisklode/Worktrees/wf-1", false, nullptr},
      {"/p/.brisklode/worktrees", false, nullptr},
      {"/p/wf-1", false, nullptr},
      {"wf-1", false, nullptr},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(engine::is_workflow_worktree(c.path), c.workflow) << c.path;
    auto project = engine::workflow_worktree_project(c.path);
    EXPECT_EQ(project.has_value(), c.project != nullptr) << c.path;
    if (project && c.project) {
      EXPECT_EQ(*project, fs::path(c.project)) << c.path;
    }
  }
}

TEST(EngineHelpers, IsMissingFollowsLinks) {
  Workspace ws;
  ws.write("here.txt", "x");
  fs::create_symlink("here.txt", ws / "good-link");
  fs::create_symlink("nowhere.txt", ws / "dangling-link");
  EXPECT_FALSE(engine::is_missing(ws.wt(), "here.txt"));
  EXPECT_FALSE(engine::is_missing(ws.wt(), "good-link"));
  EXPECT_TRUE(engine::is_missing(ws.wt(), "dangling-link"));
  EXPECT_TRUE(engine::is_missing(ws.wt(), "never.txt"));
}

TEST(EngineHelpers, RemoveFlaggedPaths) {
  Workspace ws;
  ws.write("a.txt", "a");
  ws.write("keep.txt", "k");
  ws.write("dir/inner.txt", "i");
  // Already gone is fine; unflagged entries are left alone.
  ASSERT_TRUE(engine::remove_flagged_paths(ws.wt(), {{"a.txt", true}, {"gone.txt", true}, {"keep.txt", false}}));
  EXPECT_FALSE(ws.exists("a.txt"));
  EXPECT_TRUE(ws.exists("keep.txt"));

  // A folder cannot be deleted as a file: Io, and what came before stays deleted.
  ws.write("b.txt", "b");
  auto r = engine::remove_flagged_paths(ws.wt(), {{"b.txt", true}, {"dir", true}, {"keep.txt", true}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, SnapshotError::Kind::Io);
  EXPECT_FALSE(ws.exists("b.txt"));
  EXPECT_TRUE(ws.exists("keep.txt"));
}

TEST(EngineHelpers, PreparePreviewIndexCopiesTheMainIndexWithItsTime) {
  testkit::TempDir repo;
  // No main index: the path comes back and an existing preview index is left as it was.
  testkit::write_file(repo / "index.preview", "old");
  EXPECT_EQ(engine::prepare_preview_index(repo.path()), repo / "index.preview");
  EXPECT_EQ(testkit::read_file(repo / "index.preview"), "old");

  testkit::write_file(repo / "index", "main");
  const auto stamp = fs::file_time_type::clock::now() - std::chrono::hours(30);
  fs::last_write_time(repo / "index", stamp);
  EXPECT_EQ(engine::prepare_preview_index(repo.path()), repo / "index.preview");
  EXPECT_EQ(testkit::read_file(repo / "index.preview"), "main");
  EXPECT_EQ(fs::last_write_time(repo / "index.preview"), stamp);
}

TEST(SnapshotErrorText, EveryKind) {
  struct Case {
    SnapshotError error;
    const char* text;
  };
  const Case cases[] = {
      {SnapshotError::git("fatal: bad object\n"), "git failed: fatal: bad object\n"},
      {SnapshotError::io(std::make_error_code(std::errc::no_such_file_or_directory)),
       "snapshot io error: No such file or directory"},
      {SnapshotError::path_claimed("agent-7", "src/a.rs"), "`src/a.rs` is being edited by `agent-7`"},
      {SnapshotError::no_such_snapshot("abc"), "no such snapshot: abc"},
      {SnapshotError::outside_workspace("/etc/passwd"), "path is outside the project workspace: /etc/passwd"},
      {SnapshotError::not_tracked(), "not a snapshot-tracked project"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.message(), c.text);
}

}  // namespace
}  // namespace corvane::snapshot
