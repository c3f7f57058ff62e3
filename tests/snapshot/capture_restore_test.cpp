// Capture, preview and restore against real git: one table of worktree changes, each captured, previewed
// and restored, whole and scoped.
#include <gtest/gtest.h>

#include <functional>

#include "snapshot/engine.h"
#include "snapshot/snapshot_fixture.h"

namespace corvane::snapshot {
namespace {

namespace fs = std::filesystem;
using testing::TreeState;
using testing::Workspace;

using Step = std::function<void(const Workspace&)>;

struct Expected {
  std::string path;
  ChangeStatus status;
  std::uint64_t added;
  std::uint64_t deleted;
};

struct RoundTrip {
  const char* name;
  Step setup;   // the state of the first capture, T0
  Step change;  // what happens after it
  // The row of the capture after the change; none when that capture records nothing.
  std::optional<std::vector<std::string>> paths;
  std::vector<std::string> deleted;
  // preview(T0) after the change.
  std::vector<Expected> preview;
  // The scoped restore to T0, and whether its paths come back to T0's state (false: restores leave them).
  std::vector<std::string> scope;
  bool scope_reverts;
  // Files that a whole restore to T0 leaves as the change made them (ignored or too large to track).
  std::vector<std::string> survivors;
};

std::string lines(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += "line " + std::to_string(i) + "\n";
  return s;
}

std::string bytes_with_nul(char fill, std::size_t n) {
  std::string s(n, fill);
  s[10] = '\0';  // git looks for a NUL in the first 8000 bytes to call a file binary
  return s;
}

void chmod_x(const Workspace& ws, const std::string& rel) {
  fs::permissions(ws / rel, fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec,
                  fs::perm_options::add);
}

const std::vector<RoundTrip>& round_trips() {
  static const std::vector<RoundTrip> cases = {
      {"modify", [](auto& ws) { ws.write("a.txt", "one\ntwo\n"); },
       [](auto& ws) { ws.write("a.txt", "one\nTWO\nthree\n"); },
       std::vector<std::string>{"a.txt"}, {}, {{"a.txt", ChangeStatus::Modified, 2, 1}}, {"a.txt"}, true, {}},
      {"create", [](auto& ws) { ws.write("a.txt", "a\n"); },
       [](auto& ws) { ws.write("dir/new.txt", lines(3)); },
       std::vector<std::string>{"dir/new.txt"}, {}, {{"dir/new.txt", ChangeStatus::Added, 3, 0}}, {"dir/new.txt"},
       true, {}},
      {"delete",
       [](auto& ws) {
         ws.write("a.txt", "a\n");
         ws.write("b.txt", lines(4));
       },
       [](auto& ws) { ws.remove("b.txt"); },
       std::vector<std::string>{"b.txt"}, {"b.txt"}, {{"b.txt", ChangeStatus::Deleted, 0, 4}}, {"b.txt"}, true, {}},
      {"rename is a deletion plus an addition", [](auto& ws) { ws.write("old.txt", lines(2)); },
       [](auto& ws) { fs::rename(ws / "old.txt", ws / "new.txt"); },
       std::vector<std::string>{"old.txt", "new.txt"}, {"old.txt"},
       {{"new.txt", ChangeStatus::Added, 2, 0}, {"old.txt", ChangeStatus::Deleted, 0, 2}}, {"old.txt"}, true, {}},
      {"binary", [](auto& ws) { ws.write("bin.dat", bytes_with_nul('a', 100)); },
       [](auto& ws) { ws.write("bin.dat", bytes_with_nul('b', 120)); },
       std::vector<std::string>{"bin.dat"}, {}, {{"bin.dat", ChangeStatus::Modified, 0, 0}}, {"bin.dat"}, true, {}},
      {"mode change", [](auto& ws) { ws.write("run.sh", "echo hi\n"); }, [](auto& ws) { chmod_x(ws, "run.sh"); },
       std::vector<std::string>{"run.sh"}, {}, {{"run.sh", ChangeStatus::Modified, 0, 0}}, {"run.sh"}, true, {}},
      {"ignored file",
       [](auto& ws) {
         ws.write(".gitignore", "*.log\n");
         ws.write("a.txt", "a\n");
       },
       [](auto& ws) { ws.write("debug.log", "noise\n"); },
       std::nullopt, {}, {}, {"debug.log"}, false, {"debug.log"}},
      {"tracked file later ignored",
       [](auto& ws) {
         ws.write("a.txt", "a\n");
         ws.write("build.out", "v1\n");
       },
       [](auto& ws) {
         ws.write(".gitignore", "build.out\n");
         ws.write("build.out", "v2\n");
       },
       std::vector<std::string>{".gitignore"}, {}, {{".gitignore", ChangeStatus::Added, 1, 0}}, {".gitignore"}, true,
       {}},
      {"untracked file of exactly 2 MiB", [](auto& ws) { ws.write("a.txt", "a\n"); },
       [](auto& ws) { ws.write("big.bin", bytes_with_nul('z', 2'097'152)); },
       std::vector<std::string>{"big.bin"}, {}, {{"big.bin", ChangeStatus::Added, 0, 0}}, {"big.bin"}, true, {}},
      {"untracked file of 2 MiB + 1", [](auto& ws) { ws.write("a.txt", "a\n"); },
       [](auto& ws) { ws.write("big.bin", bytes_with_nul('z', 2'097'153)); },
       std::nullopt, {}, {}, {"big.bin"}, false, {"big.bin"}},
      {"non-ASCII name with spaces", [](auto& ws) { ws.write("a.txt", "a\n"); },
       [](auto& ws) { ws.write("naïve café/☕ menu.txt", "espresso\n"); },
       std::vector<std::string>{"naïve café/☕ menu.txt"}, {},
       {{"naïve café/☕ menu.txt", ChangeStatus::Added, 1, 0}}, {"naïve café/☕ menu.txt"}, true, {}},
      {"leading dash", [](auto& ws) { ws.write("-rf", "keep me\n"); },
       [](auto& ws) {
         ws.write("-rf", "changed\n");
         ws.write("--all", "new\n");
       },
       std::vector<std::string>{"-rf", "--all"}, {},
       {{"--all", ChangeStatus::Added, 1, 0}, {"-rf", ChangeStatus::Modified, 1, 1}}, {"-rf"}, true, {}},
      {"symlink retargeted",
       [](auto& ws) {
         ws.write("one.txt", "1\n");
         ws.write("two.txt", "2\n");
         fs::create_symlink("one.txt", ws / "link");
       },
       [](auto& ws) {
         fs::remove(ws / "link");
         fs::create_symlink("two.txt", ws / "link");
       },
       std::vector<std::string>{"link"}, {}, {{"link", ChangeStatus::Modified, 1, 1}}, {"link"}, true, {}},
      {"quotes, backslash, tab and a trailing space in names", [](auto& ws) { ws.write("a.txt", "a\n"); },
       [](auto& ws) {
         for (const char* n : {"say \"hi\".txt", "back\\slash.txt", "tab\there.txt", "trail "}) ws.write(n, "x\n");
       },
       std::vector<std::string>{"back\\slash.txt", "say \"hi\".txt", "tab\there.txt", "trail "}, {},
       {{"back\\slash.txt", ChangeStatus::Added, 1, 0},
        {"say \"hi\".txt", ChangeStatus::Added, 1, 0},
        {"tab\there.txt", ChangeStatus::Added, 1, 0},
        {"trail ", ChangeStatus::Added, 1, 0}},
       {"say \"hi\".txt", "trail "}, true, {}},
      {"name that is not UTF-8", [](auto& ws) { ws.write("a.txt", "a\n"); },
       [](auto& ws) { ws.write("bad\xff.txt", "x\n"); },
       // The row is text and records the decoded name; the file itself is found by its bytes.
       std::vector<std::string>{"bad\xEF\xBF\xBD.txt"}, {}, {{"bad\xff.txt", ChangeStatus::Added, 1, 0}},
       {"bad\xff.txt"}, true, {}},
      {"bracketed name is literal",
       [](auto& ws) {
         ws.write("a[1].txt", "x\n");
         ws.write("a1.txt", "x\n");
       },
       [](auto& ws) {
         ws.write("a[1].txt", "y\n");
         ws.write("a1.txt", "y\n");
       },
       std::vector<std::string>{"a1.txt", "a[1].txt"}, {},
       {{"a1.txt", ChangeStatus::Modified, 1, 1}, {"a[1].txt", ChangeStatus::Modified, 1, 1}}, {"a[1].txt"}, true,
       {}},
  };
  return cases;
}

std::vector<Expected> as_expected(const std::vector<ChangedPath>& list) {
  std::vector<Expected> out;
  for (const auto& c : list) out.push_back({c.path, c.status, c.added_lines, c.deleted_lines});
  return out;
}

bool operator==(const Expected& a, const Expected& b) {
  return a.path == b.path && a.status == b.status && a.added == b.added && a.deleted == b.deleted;
}

void PrintTo(const Expected& e, std::ostream* os) {
  *os << "{" << e.path << " " << static_cast<int>(e.status) << " +" << e.added << " -" << e.deleted << "}";
}

class CaptureRestore : public ::testing::TestWithParam<std::size_t> {};

TEST_P(CaptureRestore, CaptureRowPreviewWholeAndScopedRestore) {
  const RoundTrip& c = round_trips()[GetParam()];
  SCOPED_TRACE(c.name);
  Workspace ws;
  c.setup(ws);
  auto t0 = ws.engine().capture(ws.wt(), "setup");
  ASSERT_TRUE(t0) << t0.error().message();
  ASSERT_TRUE(t0->has_value());
  const TreeState base = testing::tree_state(ws.wt());

  c.change(ws);
  const TreeState changed = testing::tree_state(ws.wt());
  auto t1 = ws.engine().capture(ws.wt(), "agent-7");
  ASSERT_TRUE(t1) << t1.error().message();
  auto rows = ws.engine().history(ws.wt());
  ASSERT_TRUE(rows);
  if (!c.paths) {
    EXPECT_FALSE(t1->has_value());
    EXPECT_EQ(rows->size(), 1u);
  } else {
    ASSERT_TRUE(t1->has_value());
    ASSERT_EQ(rows->size(), 2u);
    const SnapshotMeta* row = rows->back().snapshot();
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->tree, **t1);
    EXPECT_EQ(row->paths, *c.paths);
    EXPECT_EQ(row->deleted, c.deleted);
    EXPECT_EQ(row->actor, "agent-7");
  }

  auto preview = ws.engine().preview(ws.wt(), **t0, std::nullopt);
  ASSERT_TRUE(preview) << preview.error().message();
  EXPECT_EQ(as_expected(*preview), c.preview);
  EXPECT_EQ(testing::tree_state(ws.wt()), changed) << "a preview changes nothing";

  // Scoped: only the scope's paths move.
  auto scoped = ws.engine().restore(ws.wt(), **t0, c.scope);
  ASSERT_TRUE(scoped) << scoped.error().message();
  TreeState want = changed;
  if (c.scope_reverts) {
    for (const auto& p : c.scope) {
      want.erase(p);
      if (auto it = base.find(p); it != base.end()) want[p] = it->second;
    }
  }
  EXPECT_EQ(testing::tree_state(ws.wt()), want) << "after the scoped restore:\n" << testing::describe(testing::tree_state(ws.wt()));

  // Whole: back to T0, except what snapshots never hold.
  auto whole = ws.engine().restore(ws.wt(), **t0, std::nullopt);
  ASSERT_TRUE(whole) << whole.error().message();
  want = base;
  for (const auto& p : c.survivors) want[p] = changed.at(p);
  EXPECT_EQ(testing::tree_state(ws.wt()), want) << "after the whole restore:\n" << testing::describe(testing::tree_state(ws.wt()));
  auto after = ws.engine().preview(ws.wt(), **t0, std::nullopt);
  ASSERT_TRUE(after);
  EXPECT_TRUE(after->empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, CaptureRestore, ::testing::Range<std::size_t>(0, round_trips().size()),
                         [](const auto& info) {
                           std::string n;
                           for (char ch : std::string(round_trips()[info.param].name))
                             n += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                           return n;
                         });

}  // namespace
}  // namespace corvane::snapshot
