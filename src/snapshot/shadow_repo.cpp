// Shadow repository initialisation and the ignore check.
#include <sys/stat.h>

#include <fstream>

#include "base/try.h"
#include "snapshot/engine.h"
#include "snapshot/git.h"
#include "snapshot/store_steps.h"
#include "snapshot/text.h"

namespace corvane::snapshot {

namespace fs = std::filesystem;

namespace {

constexpr std::pair<const char*, const char*> kShadowConfig[] = {
    {"core.autocrlf", "false"},
    {"core.longpaths", "true"},
    {"core.symlinks", "true"},
    {"core.fsmonitor", "false"},
};

SnapshotError errno_error() { return SnapshotError::io({errno, std::generic_category()}); }

}  // namespace

std::expected<void, SnapshotError> StoreSteps::ensure_worktree_marker(const fs::path& worktree) {
  const fs::path store = engine_.store_dir(worktree);
  // The shadow repository holds full copies of the user's files.
  TRY(engine::ensure_private_folder(store.parent_path()));
  TRY(engine::ensure_private_folder(store));
  const fs::path marker = store / "worktree-root";
  struct stat st;
  if (::stat(marker.c_str(), &st) == 0) {
    if (S_ISREG(st.st_mode)) return {};
  } else if (errno != ENOENT) {
    return std::unexpected(errno_error());
  }
  std::ofstream out(marker, std::ios::binary | std::ios::trunc);
  if (!out) return std::unexpected(SnapshotError::io(std::make_error_code(std::errc::is_a_directory),
                                                     "cannot write " + marker.string()));
  out << engine::canonical_text(worktree);
  out.close();
  if (!out) return std::unexpected(SnapshotError::io(std::make_error_code(std::errc::io_error)));
  return {};
}

std::expected<void, SnapshotError> StoreSteps::ensure_init(const fs::path& worktree, const CancelToken* cancel) {
  const fs::path repo = engine_.repo_dir(worktree);
  TRY(ensure_worktree_marker(worktree));
  const fs::path ready = repo / ".corvane-ready";
  struct stat st;
  if (::stat(ready.c_str(), &st) == 0) return {};

  std::error_code ec;
  fs::create_directories(repo, ec);
  if (ec) return std::unexpected(SnapshotError::io(ec));

  git::GitInvocation init;
  init.args = {"init"};
  init.cwd = worktree;
  init.envs = {{"GIT_DIR", repo.string()}, {"GIT_WORK_TREE", worktree.string()}};
  auto ran = TRY(git::run_git(init, engine_.runner(), cancel));
  TRY(git::check_success(std::move(ran)));

  for (const auto& [key, value] : kShadowConfig) {
    git::GitInvocation cfg;
    cfg.args = {"--git-dir", repo.string(), "config", key, value};
    cfg.cwd = worktree;
    auto r = TRY(git::run_git(cfg, engine_.runner(), cancel));
    TRY(git::check_success(std::move(r)));
  }

  std::ofstream marker(ready, std::ios::binary | std::ios::trunc);
  if (!marker) return std::unexpected(errno_error());
  return {};
}

std::expected<std::unordered_set<std::string>, SnapshotError> StoreSteps::check_ignored(
    const fs::path& worktree, const std::vector<std::string>& paths, const CancelToken* cancel) {
  std::unordered_set<std::string> ignored;
  if (paths.empty()) return ignored;

  struct stat st;
  const bool own_repo = ::stat((worktree / ".git").c_str(), &st) == 0;
  git::GitInvocation inv;
  if (own_repo) {
    inv.args = {"-c", "core.quotepath=false", "-C", worktree.string(), "check-ignore", "--no-index", "--stdin", "-z"};
  } else {
    inv.args = {"-c",          "core.quotepath=false", "--git-dir",  engine_.repo_dir(worktree).string(),
                "--work-tree", worktree.string(),      "check-ignore", "--no-index",
                "--stdin",     "-z"};
  }
  inv.cwd = worktree;
  inv.user_config = own_repo;
  inv.input = git::nul_join(paths);
  // check-ignore reads paths, not pathspecs, and refuses to run with GIT_LITERAL_PATHSPECS set.
  inv.literal_pathspecs = false;
  auto out = TRY(git::run_git(inv, engine_.runner(), cancel));
  if (out.exit_code != 0 && out.exit_code != 1) {
    return std::unexpected(SnapshotError::git("check-ignore exited " + std::to_string(out.exit_code) + ": " +
                                              text::utf8_lossy(out.err)));
  }
  // Raw bytes, so that the answer matches the names it was asked about.
  for (auto& p : text::split_nul_raw(out.out)) ignored.insert(std::move(p));
  return ignored;
}

}  // namespace corvane::snapshot
