// A restore touches nothing outside its worktree, whatever links the snapshot or the worktree hold.
#include <gtest/gtest.h>

#include "snapshot/engine.h"
#include "snapshot/snapshot_fixture.h"

namespace corvane::snapshot {
namespace {

namespace fs = std::filesystem;
using testing::Workspace;

// The snapshot holds a link "d" to a folder outside; the worktree has since replaced it with a real folder
// "d/" holding a file of the same name as one outside. Restoring brings the link back and deletes the
// added "d/victim.txt": if the deletion ran after the link was back, it would delete the file outside.
TEST(RestoreContainment, AddedFileBehindARestoredLinkIsDeletedInsideTheWorktree) {
  for (const bool scoped : {false, true}) {
    SCOPED_TRACE(scoped ? "scoped" : "whole");
    Workspace ws;
    testkit::TempDir outside;
    testkit::write_file(outside / "victim.txt", "precious\n");
    ws.write("a.txt", "a\n");
    fs::create_symlink(outside.path(), ws / "d");
    auto t0 = ws.engine().capture(ws.wt(), "setup");
    ASSERT_TRUE(t0 && t0->has_value()) << (t0 ? "no tree" : t0.error().message());

    fs::remove(ws / "d");
    ws.write("d/victim.txt", "inside\n");
    ASSERT_TRUE(ws.engine().capture(ws.wt(), "agent"));

    const auto scope = scoped ? std::optional<std::vector<std::string>>({"d", "d/victim.txt"}) : std::nullopt;
    auto restored = ws.engine().restore(ws.wt(), **t0, scope);
    ASSERT_TRUE(restored) << restored.error().message();
    EXPECT_EQ(testkit::read_file(outside / "victim.txt"), "precious\n");
    EXPECT_TRUE(fs::is_symlink(ws / "d"));
    EXPECT_EQ(fs::read_symlink(ws / "d"), outside.path());
  }
}

TEST(EngineHelpers, RemoveFlaggedPathsNeverFollowsLinks) {
  Workspace ws;
  testkit::TempDir outside;
  testkit::write_file(outside / "victim.txt", "precious");
  testkit::write_file(outside / "target.txt", "target");
  fs::create_symlink(outside.path(), ws / "linked-dir");
  fs::create_symlink(outside / "target.txt", ws / "file-link");
  ws.write("real/inner.txt", "x");
  fs::create_symlink(outside.path(), ws / "real" / "nested-link");

  struct Case {
    const char* path;
    const char* why;
  };
  const Case cases[] = {
      {"linked-dir/victim.txt", "a link among the parents: the file is not in the worktree"},
      {"real/nested-link/victim.txt", "a link deeper among the parents"},
      {"real/../linked-dir/victim.txt", "a parent step cannot lead out"},
      {"../outside-of-worktree.txt", "a parent step at the top"},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(engine::remove_flagged_paths(ws.wt(), {{c.path, true}})) << c.why;
    EXPECT_EQ(testkit::read_file(outside / "victim.txt"), "precious") << c.why;
  }
  // A link that is itself the entry goes, its target stays.
  ASSERT_TRUE(engine::remove_flagged_paths(ws.wt(), {{"file-link", true}, {"real/inner.txt", true}}));
  EXPECT_FALSE(ws.exists("file-link"));
  EXPECT_FALSE(ws.exists("real/inner.txt"));
  EXPECT_EQ(testkit::read_file(outside / "target.txt"), "target");
}

}  // namespace
}  // namespace corvane::snapshot
