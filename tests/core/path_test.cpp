#include "core/path.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "testkit/temp_dir.h"

namespace corvane_path_test {

namespace fs = std::filesystem;
namespace path = corvane::core::path;
using corvane::testkit::TempDir;
using corvane::testkit::write_file;

// t/ws is the workspace; t/outside is not.
//   ws/src/main.cpp  ws/sub/  ws/link_in -> src/main.cpp  ws/link_out -> t/outside/secret.txt
//   ws/dangling -> ws/nope  ws/loop1 <-> ws/loop2  ws/fifo (named pipe)  t/x.txt
struct Tree {
  TempDir tmp{"corvane-path"};
  fs::path t = fs::canonical(tmp.path());
  fs::path ws = t / "ws";

  Tree() {
    write_file(ws / "src" / "main.cpp", "int main() {}\n");
    fs::create_directories(ws / "sub");
    write_file(t / "outside" / "secret.txt", "secret");
    write_file(t / "x.txt", "x");
    fs::create_symlink("src/main.cpp", ws / "link_in");
    fs::create_symlink(t / "outside" / "secret.txt", ws / "link_out");
    fs::create_symlink(ws / "nope", ws / "dangling");
    fs::create_symlink("loop2", ws / "loop1");
    fs::create_symlink("loop1", ws / "loop2");
    EXPECT_EQ(::mkfifo((ws / "fifo").c_str(), 0600), 0);
  }

  // "{ws}" and "{t}" stand for the canonical folders.
  std::string expand(std::string s) const {
    for (auto [key, value] : {std::pair<std::string, std::string>{"{ws}", ws.native()}, {"{t}", t.native()}}) {
      for (std::size_t at; (at = s.find(key)) != std::string::npos;) s.replace(at, key.size(), value);
    }
    return s;
  }
};

std::string shown(const std::expected<fs::path, path::PathError>& r) {
  return r ? "ok " + r->native() : r.error().message();
}

constexpr const char* kDevice = "` is a reserved Windows device name; it addresses a device, not a file under the workspace root";
constexpr const char* kDangling =
    "` exists but does not resolve to a real target (a dangling symlink or reparse point); refusing to resolve a "
    "write through it";

TEST(WorkspacePath, Resolution) {
  Tree tree;
  struct Case {
    std::string input;
    std::string base;  // expanded
    bool confined;     // root {ws}
    bool allow_missing;
    std::string want;  // expanded; "ok PATH" or the error's message
  };
  const std::vector<Case> cases = {
      {"", "{ws}", true, false, "path is empty"},
      {" \t\u3000", "{ws}", true, true, "path is empty"},
      {"logs/CON.txt", "{ws}", true, true, std::string("could not resolve `logs/CON.txt`: `CON.txt") + kDevice},
      {"nul", "{ws}", true, true, std::string("could not resolve `nul`: `nul") + kDevice},
      {"a\\Com1", "{ws}", true, true, std::string("could not resolve `a\\Com1`: `Com1") + kDevice},
      {"lpt\u00b3.txt", "/nonexistent", true, true, std::string("could not resolve `lpt\u00b3.txt`: `lpt\u00b3.txt") + kDevice},
      {"aux .log", "{ws}", true, true, std::string("could not resolve `aux .log`: `aux .log") + kDevice},
      {"com0.txt", "{ws}", true, false, "no such file or directory: `com0.txt`"},
      {"console.txt", "{ws}", true, false, "no such file or directory: `console.txt`"},
      {"con-notes.txt", "{ws}", true, true, "ok {ws}/con-notes.txt"},
      {"src/main.cpp", "{ws}", true, false, "ok {ws}/src/main.cpp"},
      {"src\\main.cpp", "{ws}", true, false, "ok {ws}/src/main.cpp"},
      {"{ws}/src/main.cpp", "/", true, false, "ok {ws}/src/main.cpp"},
      {".", "{ws}", true, false, "ok {ws}"},
      {"outside/secret.txt", "{t}", false, false, "ok {t}/outside/secret.txt"},
      {"outside/secret.txt", "{t}", true, false,
       "path `outside/secret.txt` resolves outside the workspace root `{ws}`"},
      {"../x.txt", "{ws}", true, false, "path `../x.txt` resolves outside the workspace root `{ws}`"},
      {"../y.txt", "{ws}", true, true, "path `../y.txt` resolves outside the workspace root `{ws}`"},
      {"../y.txt", "{ws}", true, false, "no such file or directory: `../y.txt`"},
      {"..\\ws\\sub", "{ws}", true, false, "ok {ws}/sub"},
      {"sub/missing/../../src/main.cpp", "{ws}", true, true, "ok {ws}/src/main.cpp"},
      {"sub/missing/../../src/main.cpp", "{ws}", true, false, "no such file or directory: `sub/missing/../../src/main.cpp`"},
      {"sub/new./file. ", "{ws}", true, true, "ok {ws}/sub/new/file"},
      {"sub/./a/../b", "{ws}", true, true, "ok {ws}/sub/b"},
      {"sub/a/.../b", "{ws}", true, true,
       "could not resolve `sub/a/.../b`: a path component normalizes to empty (only dots or spaces)"},
      {" missing.txt", "{ws}", true, false, "no such file or directory: ` missing.txt`"},
      {"C:\\x", "{ws}", true, true,
       "could not resolve `C:\\x`: drive letters and network (UNC) or device prefixes do not exist on this system"},
      {"\\\\server\\share\\x", "{ws}", true, true,
       "could not resolve `\\\\server\\share\\x`: drive letters and network (UNC) or device prefixes do not exist on "
       "this system"},
      {"link_in", "{ws}", true, false, "ok {ws}/src/main.cpp"},
      {"link_out", "{ws}", true, false, "path `link_out` resolves outside the workspace root `{ws}`"},
      {"link_out", "{ws}", false, false, "ok {t}/outside/secret.txt"},
      {"dangling", "{ws}", true, true, std::string("could not resolve `dangling`: `{ws}/dangling") + kDangling},
      {"dangling/new.txt", "{ws}", true, true, std::string("could not resolve `dangling/new.txt`: `{ws}/dangling") + kDangling},
      {"dangling", "{ws}", true, false, "no such file or directory: `dangling`"},
      {"loop1", "{ws}", true, false, "could not resolve `loop1`: Too many levels of symbolic links"},
      {"loop1", "{ws}", true, true, std::string("could not resolve `loop1`: `{ws}/loop1") + kDangling},
      {"fifo", "{ws}", true, false, "could not resolve `fifo`: `{ws}/fifo` is a named pipe, not a regular file or directory"},
      {"/dev/null", "{ws}", false, false,
       "could not resolve `/dev/null`: `/dev/null` is a character device, not a regular file or directory"},
      {"/dev/null", "{ws}", true, false, "path `/dev/null` resolves outside the workspace root `{ws}`"},
      {"x", "relative/dir", true, true, "could not resolve `x`: the base directory `relative/dir` is not an absolute path"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    std::optional<fs::path> root;
    if (c.confined) root = tree.ws;
    auto r = path::resolve_in_workspace(tree.expand(c.base), root, tree.expand(c.input), c.allow_missing);
    EXPECT_EQ(shown(r), tree.expand(c.want));
  }
}

TEST(WorkspacePath, RootFailuresAreReportedFirstAndTheCanonicalRootIsReturned) {
  Tree tree;
  auto r = path::resolve_with_root(tree.ws, tree.t / "nope", "src/main.cpp", false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            tree.expand("could not resolve `{t}/nope`: workspace root: No such file or directory"));
  // A device name is refused before the root is looked at.
  r = path::resolve_with_root(tree.ws, tree.t / "nope", "prn", false);
  EXPECT_EQ(r.error().kind, path::PathError::Kind::Unresolvable);
  EXPECT_EQ(r.error().path, "prn");

  auto ok = path::resolve_with_root(tree.ws, tree.ws / "sub" / "..", "src/main.cpp", false);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->root, tree.ws);
  EXPECT_EQ(path::resolve_unconfined(tree.ws, "sub", false).value(), tree.ws / "sub");
}

TEST(WorkspacePath, RelativeFormsAndHome) {
  struct Case {
    const char* path;
    const char* root;
    std::optional<std::string> slash;
    std::string display;
  };
  const std::vector<Case> cases = {
      {"/w/a/b.txt", "/w", "a/b.txt", "a/b.txt"},
      {"/w", "/w", "", "."},
      {"/w/", "/w", "", "."},
      {"/wx/a", "/w", std::nullopt, "/wx/a"},
      {"/v/a", "/w", std::nullopt, "/v/a"},
      {"/w/a/./b", "/w", "a/b", "a/./b"},
      {"/w/\xff.txt", "/w", "\xEF\xBF\xBD.txt", "\xEF\xBF\xBD.txt"},
      {"/a", "/", "a", "a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(path::relative_slash_path(c.path, c.root), c.slash);
    EXPECT_EQ(path::relative_display(c.path, c.root), c.display);
  }

  const char* saved = std::getenv("HOME");
  std::string keep = saved ? saved : "";
  ::setenv("HOME", "/home/someone", 1);
  EXPECT_EQ(path::home_dir(), "/home/someone");
  ::setenv("HOME", "", 1);
  EXPECT_EQ(path::home_dir(), std::nullopt);
  ::setenv("HOME", "/home/\xff", 1);
  EXPECT_EQ(path::home_dir(), std::nullopt);
  ::unsetenv("HOME");
  EXPECT_EQ(path::home_dir(), std::nullopt);
  if (saved) ::setenv("HOME", keep.c_str(), 1);
}

using OpenFn = std::expected<corvane::Fd, path::PathError> (*)(const path::RootDir&, const fs::path&, int, mode_t);

std::expected<corvane::Fd, path::PathError> open_by_walk(const path::RootDir& root, const fs::path& p, int flags,
                                                         mode_t mode) {
  std::string rel = p.native().substr(std::min(p.native().size(), root.path().size() + 1));
  if (!p.native().starts_with(root.path())) rel = "../" + rel;
  return path::detail::open_beneath_by_walk(root, p.native(), rel.empty() ? "." : rel, flags, mode);
}

// Both roads, openat2 and the walk kernels without it take, refuse the same things.
TEST(WorkspacePath, OpenResolvedStaysBeneathTheRootAndFollowsNoLink) {
  Tree tree;
  auto root = path::RootDir::open(tree.ws);
  ASSERT_TRUE(root);
  struct Case {
    std::string path;  // expanded
    int flags;
    std::string want;  // "ok" or the error's message, expanded
  };
  const std::vector<Case> cases = {
      {"{ws}/src/main.cpp", O_RDONLY, "ok"},
      {"{ws}/sub", O_RDONLY | O_DIRECTORY, "ok"},
      {"{ws}", O_RDONLY | O_DIRECTORY, "ok"},
      {"{ws}/sub/created.txt", O_WRONLY | O_CREAT | O_EXCL, "ok"},
      {"{ws}/sub/none.txt", O_RDONLY, "no such file or directory: `{ws}/sub/none.txt`"},
      {"{ws}/link_in", O_RDONLY,
       "could not resolve `{ws}/link_in`: a symbolic link appeared in the path after it was resolved; refusing to "
       "follow it"},
      {"{ws}/dangling", O_WRONLY | O_CREAT,
       "could not resolve `{ws}/dangling`: a symbolic link appeared in the path after it was resolved; refusing to "
       "follow it"},
      {"{ws}/fifo", O_RDONLY,
       "could not resolve `{ws}/fifo`: `{ws}/fifo` is a named pipe, not a regular file or directory"},
      {"{ws}/fifo", O_WRONLY,
       "could not resolve `{ws}/fifo`: `{ws}/fifo` is a named pipe, not a regular file or directory"},
  };
  for (OpenFn open : {OpenFn(&path::open_resolved), OpenFn(&open_by_walk)}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.path);
      std::error_code ec;
      fs::remove(tree.ws / "sub" / "created.txt", ec);
      auto fd = open(*root, tree.expand(c.path), c.flags, 0600);
      EXPECT_EQ(fd ? "ok" : fd.error().message(), tree.expand(c.want));
      if (fd) {
        EXPECT_EQ(::fcntl(fd->get(), F_GETFL) & O_NONBLOCK, 0);  // the caller's blocking mode
      }
    }
  }
  auto out = path::open_resolved(*root, tree.t / "outside" / "secret.txt", O_RDONLY);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind, path::PathError::Kind::OutsideRoot);
  out = open_by_walk(*root, tree.t / "outside" / "secret.txt", O_RDONLY, 0);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind, path::PathError::Kind::OutsideRoot);

  auto dev = path::open_unconfined("/dev/null", O_RDONLY);
  ASSERT_FALSE(dev);
  EXPECT_EQ(dev.error().message(), "could not resolve `/dev/null`: `/dev/null` is a character device, not a regular file or directory");
  EXPECT_TRUE(path::open_unconfined(tree.ws / "link_out", O_RDONLY));  // unconfined opens follow links
  EXPECT_FALSE(path::open_unconfined("/proc/self/root/etc/hostname", O_RDONLY));
}

// A thread swaps a checked directory for a link to a folder outside, back and forth, while the
// writer opens the resolved path inside it again and again: nothing may land outside.
TEST(WorkspacePath, SwappingADirectoryForALinkNeverLetsAWriteOut) {
  Tree tree;
  fs::create_directories(tree.ws / "dir");
  fs::create_directories(tree.t / "escape");
  fs::create_symlink(tree.t / "escape", tree.ws / "swap");
  auto resolved = path::resolve_in_workspace(tree.ws, tree.ws, "dir/f.txt", true);
  ASSERT_TRUE(resolved);
  auto root = path::RootDir::open(tree.ws);
  ASSERT_TRUE(root);

  std::atomic<bool> stop{false};
  std::atomic<int> swaps{0};
  std::thread swapper([&] {
    while (!stop.load())
      if (::renameat2(AT_FDCWD, (tree.ws / "dir").c_str(), AT_FDCWD, (tree.ws / "swap").c_str(), RENAME_EXCHANGE) == 0)
        ++swaps;
  });
  int written = 0;
  for (int i = 0; i < 10000; ++i) {
    auto fd = path::open_resolved(*root, *resolved, O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (fd && ::write(fd->get(), "x", 1) == 1) ++written;
  }
  stop.store(true);
  swapper.join();
  EXPECT_FALSE(fs::exists(tree.t / "escape" / "f.txt"));
  EXPECT_GT(swaps.load(), 0);
  // Both the real folder and the swapped-in name were seen, so the race was real.
  EXPECT_GT(written, 0);
  std::size_t landed = 0;
  for (auto& d : {tree.ws / "dir" / "f.txt", tree.ws / "swap" / "f.txt"}) {
    std::error_code ec;
    if (fs::is_regular_file(fs::symlink_status(d, ec))) landed += fs::file_size(d);
  }
  EXPECT_EQ(landed, static_cast<std::size_t>(written));
}

// The pinned-directory road of the file tools: O_PATH opens, directories created beneath the root
// without following a link, and single names opened in a pinned directory.
TEST(WorkspacePath, PinnedDirectoriesAndTheirChildren) {
  Tree tree;
  auto root = path::RootDir::open(tree.ws);
  ASSERT_TRUE(root);
  EXPECT_TRUE(path::open_resolved(*root, tree.ws / "sub", O_PATH | O_DIRECTORY)) << "O_PATH goes through openat2";

  auto made = path::open_or_create_dir(*root, tree.ws / "a" / "b" / "c");
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_TRUE(fs::is_directory(tree.ws / "a" / "b" / "c"));
  EXPECT_TRUE(path::open_or_create_dir(*root, tree.ws / "a" / "b" / "c")) << "an existing directory is no error";

  fs::create_directory_symlink(tree.t / "outside", tree.ws / "via");
  auto through = path::open_or_create_dir(*root, tree.ws / "via" / "new");
  ASSERT_FALSE(through);
  EXPECT_EQ(through.error().reason, path::kLinkSwappedReason);
  EXPECT_FALSE(fs::exists(tree.t / "outside" / "new"));
  EXPECT_EQ(path::open_or_create_dir(*root, tree.t / "elsewhere").error().kind, path::PathError::Kind::OutsideRoot);

  struct Case {
    std::string name;
    int flags;
    std::string want;  // "ok" or the error's reason
  };
  const std::vector<Case> cases = {
      {"main.cpp", O_RDONLY, "ok"},
      {"new.txt", O_WRONLY | O_CREAT | O_EXCL, "ok"},
      {"none.txt", O_RDONLY, "not found"},
      {"../link_out", O_RDONLY, "not a single file name"},
      {"..", O_RDONLY, "not a single file name"},
  };
  auto src = path::open_resolved(*root, tree.ws / "src", O_PATH | O_DIRECTORY);
  ASSERT_TRUE(src);
  for (const auto& c : cases) {
    auto fd = path::open_child(src->get(), c.name, c.name, c.flags, 0600);
    const std::string got = fd ? "ok"
                               : fd.error().kind == path::PathError::Kind::NotFound ? "not found"
                                                                                    : fd.error().reason;
    EXPECT_EQ(got, c.want) << c.name;
  }
  auto ws = path::open_resolved(*root, tree.ws, O_PATH | O_DIRECTORY);
  ASSERT_TRUE(ws);
  EXPECT_EQ(path::open_child(ws->get(), "link_in", "link_in", O_RDONLY).error().reason, path::kLinkSwappedReason);
  EXPECT_NE(path::open_child(ws->get(), "fifo", "fifo", O_RDONLY).error().reason.find("named pipe"), std::string::npos);
}

}  // namespace corvane_path_test
