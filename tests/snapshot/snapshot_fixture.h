#pragma once
// Shared fixture of the snapshot tests: a data folder and a worktree in a fresh temporary folder, an
// engine over them, and git run with an environment that the user's own configuration cannot reach.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "platform/process/process.h"
#include "snapshot/engine.h"
#include "testkit/temp_dir.h"

namespace corvane::snapshot::testing {

// Sets HOME, XDG_CONFIG_HOME, GIT_CONFIG_NOSYSTEM and a fixed identity for every git of the test process,
// before any test starts a thread.
void isolate_git_environment();

// Runs a shell command line (for fixtures only); fails the test when it exits non-zero.
std::string sh(const std::filesystem::path& cwd, const std::string& script);

// A file of the worktree as the tests compare it: kind, bytes (or link target) and executable bit.
struct FileState {
  char kind = 'f';  // 'f' file, 'l' symbolic link
  std::string bytes;
  bool exec = false;
  bool operator==(const FileState&) const = default;
};
using TreeState = std::map<std::string, FileState>;
// Every file and link under `root`, by relative path, leaving out ".git".
TreeState tree_state(const std::filesystem::path& root);
std::string describe(const TreeState& state);

class Workspace {
 public:
  Workspace();
  explicit Workspace(GitRunner runner);

  const std::filesystem::path& data() const { return data_; }
  const std::filesystem::path& wt() const { return wt_; }
  SnapshotEngine& engine() { return *engine_; }

  void write(const std::string& rel, std::string_view bytes) const;
  std::string read(const std::string& rel) const;
  bool exists(const std::string& rel) const;
  void remove(const std::string& rel) const;
  std::filesystem::path operator/(const std::string& rel) const { return wt_ / rel; }

 private:
  testkit::TempDir dir_;
  std::filesystem::path data_;
  std::filesystem::path wt_;
  std::unique_ptr<SnapshotEngine> engine_;
};

// A fake git: a shell script that logs its arguments to `log` (one run per line) and then runs `body`
// (with "$@" the original arguments; `exec git "$@"` passes through to the real git).
std::filesystem::path fake_git(const std::filesystem::path& dir, const std::string& body);

}  // namespace corvane::snapshot::testing
