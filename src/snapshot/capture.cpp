// Staging of a worktree into an index of its shadow repository, the capture and the tree probe.
#include <sys/stat.h>

#include "base/try.h"
#include "snapshot/engine.h"
#include "snapshot/git.h"
#include "snapshot/store_steps.h"
#include "base/log/log.h"
#include "snapshot/text.h"

namespace corvane::snapshot {

namespace fs = std::filesystem;

std::expected<std::vector<std::string>, SnapshotError> StoreSteps::git_list(
    const fs::path& worktree, const std::vector<std::string>& command, const std::optional<fs::path>& scratch_index,
    const CancelToken* cancel) {
  auto ran = TRY(engine_.git(worktree, true, command, scratch_index, std::nullopt, cancel));
  auto ok = TRY(git::check_success(std::move(ran)));
  // Names keep their bytes: Linux allows names that are not UTF-8, and a decoded name would no longer
  // match the file when it goes back to git (one such file would fail every capture).
  return text::split_nul_raw(ok.out);
}

std::expected<std::vector<std::string>, SnapshotError> StoreSteps::stage_worktree(
    const fs::path& worktree, const std::optional<fs::path>& scratch_index, const CancelToken* cancel) {
  auto changed = git_list(worktree, {"diff-files", "--name-only", "-z", "--", "."}, scratch_index, cancel);
  if (!changed) return changed;
  auto untracked =
      git_list(worktree, {"ls-files", "--others", "--exclude-standard", "-z", "--", "."}, scratch_index, cancel);
  if (!untracked) return untracked;

  std::unordered_set<std::string> untracked_set(untracked->begin(), untracked->end());
  std::vector<std::string> candidates = std::move(*changed);
  candidates.insert(candidates.end(), std::make_move_iterator(untracked->begin()),
                    std::make_move_iterator(untracked->end()));
  if (candidates.empty()) return candidates;

  auto ignored = TRY(check_ignored(worktree, candidates, cancel));
  if (!ignored.empty()) {
    std::vector<std::string> drop(ignored.begin(), ignored.end());
    auto rm = TRY(engine_.git(worktree, false,
                  {"rm", "--cached", "-f", "--ignore-unmatch", "--pathspec-from-file=-", "--pathspec-file-nul"},
                  scratch_index, git::nul_join(drop), cancel));
    TRY(git::check_success(std::move(rm)));
  }

  std::vector<std::string> staged;
  staged.reserve(candidates.size());
  for (auto& c : candidates) {
    if (ignored.contains(c)) continue;
    struct stat st;
    const bool too_large = ::stat((worktree / fs::path(c)).c_str(), &st) == 0 && !S_ISDIR(st.st_mode) &&
                           static_cast<std::uint64_t>(st.st_size) > engine_.large_file_bytes() &&
                           untracked_set.contains(c);
    // stat follows links, so a link to a large file would count as large: a link is never left out.
    if (too_large) {
      struct stat lst;
      if (::lstat((worktree / fs::path(c)).c_str(), &lst) == 0 && S_ISLNK(lst.st_mode)) {
        staged.push_back(std::move(c));
      }
      continue;
    }
    staged.push_back(std::move(c));
  }
  if (staged.empty()) return staged;

  std::vector<std::string> add = {"add"};
  if (scratch_index) add.emplace_back("--ignore-errors");
  for (const char* a : {"--all", "--sparse", "--pathspec-from-file=-", "--pathspec-file-nul"}) add.emplace_back(a);
  auto ran = TRY(engine_.git(worktree, false, add, scratch_index, git::nul_join(staged), cancel));
  if (scratch_index && ran.exit_code == 1) {
    const std::string err = text::utf8_lossy(ran.err);
    log::warn("corvane_snapshot", "rewind staging skipped a path git could not index", {{"stderr", text::trim_unicode(err)}});
    return staged;
  }
  TRY(git::check_success(std::move(ran)));
  return staged;
}

std::expected<std::optional<std::string>, SnapshotError> SnapshotEngine::capture(const fs::path& worktree,
                                                                                 const std::string& actor,
                                                                                 const CancelToken* cancel) {
  auto guard = TRY(lock_store(worktree, cancel));
  StoreSteps steps(*this);
  TRY(steps.ensure_init(worktree, cancel));
  auto staged = TRY(steps.stage_worktree(worktree, std::nullopt, cancel));
  if (staged.empty()) return std::optional<std::string>();

  auto ran = TRY(git(worktree, false, {"write-tree"}, std::nullopt, std::nullopt, cancel));
  auto ok = TRY(git::check_success(std::move(ran)));
  auto tree = git::trimmed_stdout(ok.out);
  if (!tree) return std::optional<std::string>();

  // The row is text: a name that is not UTF-8 is recorded in its decoded form.
  SnapshotMeta row;
  row.tree = *tree;
  for (const auto& p : staged)
    if (engine::is_missing(worktree, p)) row.deleted.push_back(text::utf8_lossy(p));
  row.paths.reserve(staged.size());
  for (const auto& p : staged) row.paths.push_back(text::utf8_lossy(p));
  row.actor = actor;
  row.at_micros = clock_->now_micros();
  TRY(timeline::append_entry(timeline_path(worktree), TimelineEntry{std::move(row)}));
  return std::optional<std::string>(std::move(*tree));
}

std::expected<std::string, SnapshotError> SnapshotEngine::current_tree(const fs::path& worktree,
                                                                       const CancelToken* cancel) {
  auto guard = TRY(lock_store(worktree, cancel));
  StoreSteps steps(*this);
  TRY(steps.ensure_init(worktree, cancel));
  // Declared after the lock guard, so the scratch index is gone before the lock is released.
  PreviewIndexGuard scratch(engine::prepare_preview_index(repo_dir(worktree)));
  auto staged = TRY(steps.stage_worktree(worktree, scratch.path(), cancel));
  auto ran = TRY(git(worktree, false, {"write-tree"}, scratch.path(), std::nullopt, cancel));
  auto ok = TRY(git::check_success(std::move(ran)));
  auto tree = git::trimmed_stdout(ok.out);
  if (!tree) return std::unexpected(SnapshotError::git("write-tree succeeded but printed no tree id"));
  return *tree;
}

}  // namespace corvane::snapshot
