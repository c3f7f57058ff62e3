// Garbage collection: pruning trees and timeline rows, and deleting the stores of removed worktrees.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "base/log/log.h"
#include "snapshot/engine.h"
#include "snapshot/store_steps.h"
#include "snapshot/snapshot_fixture.h"

namespace corvane::snapshot {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Workspace;

constexpr std::string_view kUnknownRow = R"({"type":"bookmark","tree":"whatever"})";

std::string object_type(Workspace& ws, const std::string& id) {
  return testing::sh(ws.wt(), "git --git-dir '" + ws.engine().repo_dir(ws.wt()).string() + "' cat-file -t " + id +
                                  " 2>/dev/null || echo missing");
}

struct GcFixture {
  Workspace ws;
  std::string t0, t1;
  GcFixture() {
    ws.write("a.txt", "first\n");
    t0 = **ws.engine().capture(ws.wt(), "agent");
    ws.write("a.txt", "second\n");
    t1 = **ws.engine().capture(ws.wt(), "agent");
    EXPECT_TRUE(ws.engine().record_restore(ws.wt(), RestoreMeta{t0, {}, "operator", 1}));
    std::ofstream(ws.engine().timeline_path(ws.wt()), std::ios::app) << kUnknownRow << "\n";
  }
  std::vector<std::string> lines() {
    std::vector<std::string> out;
    std::istringstream in(testkit::read_file(ws.engine().timeline_path(ws.wt())));
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }
};

TEST(StoreGc, KeepAgeZeroPrunesUnreferencedTreesAndTheirRows) {
  GcFixture f;
  const auto before = f.lines();
  ASSERT_EQ(before.size(), 4u);
  ASSERT_TRUE(f.ws.engine().gc(f.ws.wt(), 0s));
  // The last captured tree lives on in the main index; the older one had nothing holding it.
  EXPECT_EQ(object_type(f.ws, f.t0), "missing\n");
  EXPECT_EQ(object_type(f.ws, f.t1), "tree\n");
  // Its snapshot row and the restore row pointing at it are gone; the rest keep their text and order.
  EXPECT_EQ(f.lines(), (std::vector<std::string>{before[1], std::string(kUnknownRow)}));
  auto restored = f.ws.engine().preview(f.ws.wt(), f.t0, std::nullopt);
  ASSERT_FALSE(restored);
  EXPECT_EQ(restored.error().kind, SnapshotError::Kind::NoSuchSnapshot);
}

TEST(StoreGc, AWeekOfKeepAgeKeepsEverything) {
  GcFixture f;
  const auto before = f.lines();
  ASSERT_TRUE(f.ws.engine().gc(f.ws.wt(), 604800s));
  EXPECT_EQ(object_type(f.ws, f.t0), "tree\n");
  EXPECT_EQ(f.lines(), before);
}

TEST(StoreGc, UninitialisedStoreAndUnknownOnlyTimeline) {
  testkit::TempDir tools;
  const auto git = testing::fake_git(tools.path(), "exec git \"$@\"");
  Workspace ws(GitRunner{git.string(), std::chrono::minutes(1)});
  // No store at all: nothing runs, nothing is created.
  ASSERT_TRUE(ws.engine().gc(ws.wt(), 0s));
  EXPECT_FALSE(fs::exists(tools / "git-runs.log"));
  EXPECT_FALSE(fs::exists(ws.engine().store_dir(ws.wt())));

  ASSERT_TRUE(StoreSteps(ws.engine()).ensure_init(ws.wt()));
  testkit::write_file(ws.engine().timeline_path(ws.wt()), std::string(kUnknownRow) + "\n\n{torn\n");
  fs::remove(tools / "git-runs.log");
  ASSERT_TRUE(ws.engine().gc(ws.wt(), 0s));
  EXPECT_EQ(testkit::read_file(tools / "git-runs.log").find("cat-file"), std::string::npos);
  EXPECT_EQ(testkit::read_file(ws.engine().timeline_path(ws.wt())), std::string(kUnknownRow) + "\n");
}

TEST(StoreGc, CatFileAnswersAreReadStrictly) {
  testkit::TempDir tools;
  // "aaa": present; "bbb": missing; "ccc" comes without a space; "ddd " has a trailing space only.
  const auto git = testing::fake_git(tools.path(),
                                     "cat >/dev/null; printf 'aaa tree 30\\nbbb missing\\r\\nccc\\nddd \\n'");
  Workspace ws(GitRunner{git.string(), std::chrono::minutes(1)});
  log::Capture logs;
  auto map = StoreSteps(ws.engine()).object_presence(ws.wt(), {"aaa", "bbb", "ccc", "ddd"});
  ASSERT_TRUE(map) << map.error().message();
  EXPECT_EQ(*map, (std::unordered_map<std::string, bool>{{"aaa", true}, {"bbb", false}, {"ddd", true}}));
  EXPECT_EQ(logs.count("corvane_snapshot", "skipping an unparseable cat-file --batch-check line"), 1u);
}

// Stores of workflow worktrees: which the sweep deletes.
struct PruneCase {
  const char* name;
  const char* marker_folder;  // ".brisklode" or a misspelling
  bool remove_worktree;
  bool unregister;            // git worktree prune after the removal
  bool remove_project;
  bool foreign_store_dir;     // the store's folder is not the one its marker hashes to
  bool deleted;
};

TEST(PruneRemovedWorktreeStores, OnlyRemovedAndUnregisteredWorkflowWorktreesLoseTheirStore) {
  const PruneCase cases[] = {
      {"removed and unregistered", ".brisklode", true, true, false, false, true},
      {"live worktree", ".brisklode", false, false, false, false, false},
      {"removed but still listed by git", ".brisklode", true, false, false, false, false},
      {"project folder gone", ".brisklode", true, true, true, false, false},
      {"marker names another store", ".brisklode", true, true, false, true, false},
      {"marker folder in other letter case", ".Brisklode", true, true, false, false, false},
  };
  testkit::TempDir top;
  const fs::path data = top / "data";
  SnapshotEngine engine(data);
  std::vector<fs::path> stores;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    const fs::path project = top / ("project" + std::to_string(i));
    fs::create_directories(project);
    const fs::path wt = project / c.marker_folder / "worktrees" / "wf";
    testing::sh(project, "git init -q . && echo x > x && git add x && git commit -qm init && git worktree add -q '" +
                             wt.string() + "'");
    auto captured = engine.capture(wt, "agent");
    ASSERT_TRUE(captured && captured->has_value()) << c.name;
    fs::path store = engine.store_dir(wt);
    if (c.foreign_store_dir) {
      const fs::path moved = data / "snapshot" / std::string(64, 'f');
      fs::rename(store, moved);
      store = moved;
    }
    stores.push_back(store);
    if (c.remove_worktree) fs::remove_all(wt);
    if (c.unregister) testing::sh(project, "git worktree prune");
    if (c.remove_project) fs::remove_all(project);
  }
  // The project checkout itself has a store too, and is never a candidate.
  const fs::path checkout = top / "project0";
  ASSERT_TRUE(engine.capture(checkout, "agent"));

  auto live = engine.live_workflow_worktrees();
  ASSERT_TRUE(live);
  EXPECT_EQ(*live, std::vector<fs::path>{fs::canonical(top.path()) / "project1" / ".brisklode" / "worktrees" / "wf"});

  auto removed = engine.prune_removed_worktree_stores();
  ASSERT_TRUE(removed) << removed.error().message();
  EXPECT_EQ(*removed, 1u);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(!fs::exists(stores[i]), cases[i].deleted) << cases[i].name;
  }
  EXPECT_TRUE(fs::exists(engine.store_dir(checkout)));
}

TEST(PruneRemovedWorktreeStores, NoSnapshotFolderAtAll) {
  testkit::TempDir top;
  SnapshotEngine engine(top / "data");
  EXPECT_TRUE(engine.list_stores()->empty());
  EXPECT_TRUE(engine.live_workflow_worktrees()->empty());
  EXPECT_EQ(*engine.prune_removed_worktree_stores(), 0u);
}

}  // namespace
}  // namespace corvane::snapshot
