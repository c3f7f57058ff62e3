#include "snapshot/snapshot_fixture.h"

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>

namespace corvane::snapshot::testing {

namespace fs = std::filesystem;

void isolate_git_environment() {
  static std::once_flag once;
  std::call_once(once, [] {
    static testkit::TempDir home("corvane-snapshot-home");
    ::setenv("HOME", home.path().c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home.path() / ".config").c_str(), 1);
    ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
    ::setenv("GIT_AUTHOR_NAME", "Snapshot Test", 1);
    ::setenv("GIT_AUTHOR_EMAIL", "snapshot@test.invalid", 1);
    ::setenv("GIT_COMMITTER_NAME", "Snapshot Test", 1);
    ::setenv("GIT_COMMITTER_EMAIL", "snapshot@test.invalid", 1);
    ::unsetenv("GIT_DIR");
    ::unsetenv("GIT_INDEX_FILE");
    ::unsetenv("GIT_WORK_TREE");
  });
}

namespace {
// Before main, so no thread can be reading the environment yet.
[[maybe_unused]] const bool snapshot_env_ready = (isolate_git_environment(), true);
}  // namespace

std::string sh(const fs::path& cwd, const std::string& script) {
  platform::ProcessSpec spec;
  spec.program = "/bin/sh";
  spec.args = {"-c", script};
  spec.cwd = cwd;
  auto r = platform::run_process(spec);
  if (!r) {
    ADD_FAILURE() << script << ": " << r.error().message();
    return {};
  }
  EXPECT_EQ(r->exit_code, 0) << script << "\n" << r->err;
  return r->out;
}

TreeState tree_state(const fs::path& root) {
  TreeState state;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    if (it->path().filename() == ".git") {
      if (it->is_directory()) it.disable_recursion_pending();
      continue;
    }
    const std::string rel = it->path().lexically_relative(root).generic_string();
    if (it->is_symlink()) {
      state[rel] = {'l', fs::read_symlink(it->path()).string(), false};
    } else if (it->is_regular_file()) {
      struct stat st;
      ::stat(it->path().c_str(), &st);
      state[rel] = {'f', testkit::read_file(it->path()), (st.st_mode & S_IXUSR) != 0};
    }
  }
  return state;
}

std::string describe(const TreeState& state) {
  std::ostringstream out;
  for (const auto& [path, f] : state) {
    out << "  " << path << " " << f.kind << (f.exec ? "x" : "") << " ";
    if (f.bytes.size() > 40) out << f.bytes.size() << " bytes";
    else out << '"' << f.bytes << '"';
    out << "\n";
  }
  return out.str();
}

Workspace::Workspace() : Workspace(GitRunner{}) {}

Workspace::Workspace(GitRunner runner) : dir_("corvane-snapshot") {
  data_ = dir_.path() / "data";
  wt_ = dir_.path() / "wt";
  fs::create_directories(data_);
  fs::create_directories(wt_);
  engine_ = std::make_unique<SnapshotEngine>(data_, std::move(runner));
}

void Workspace::write(const std::string& rel, std::string_view bytes) const { testkit::write_file(wt_ / rel, bytes); }
std::string Workspace::read(const std::string& rel) const { return testkit::read_file(wt_ / rel); }
bool Workspace::exists(const std::string& rel) const {
  std::error_code ec;
  return fs::symlink_status(wt_ / rel, ec).type() != fs::file_type::not_found;
}
void Workspace::remove(const std::string& rel) const { fs::remove(wt_ / rel); }

fs::path fake_git(const fs::path& dir, const std::string& body) {
  const fs::path script = dir / "fake-git";
  const fs::path log = dir / "git-runs.log";
  std::ofstream out(script);
  out << "#!/bin/sh\n"
      << "printf '%s\\n' \"$*\" >> '" << log.string() << "'\n"
      << body << "\n";
  out.close();
  fs::permissions(script, fs::perms::owner_all);
  return script;
}

}  // namespace corvane::snapshot::testing
