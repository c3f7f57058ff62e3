// Garbage collection of snapshot stores: pruning old trees and the stores of removed workflow worktrees.
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <unordered_set>

#include "base/try.h"
#include "snapshot/engine.h"
#include "snapshot/git.h"
#include "snapshot/store_steps.h"
#include "base/log/log.h"
#include "snapshot/text.h"

namespace corvane::snapshot {

namespace fs = std::filesystem;

namespace {

bool exists_following_links(const fs::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0;
}

bool is_existing_dir(const fs::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Compares part by part, so "a//b/" and "a/b" are the same path.
bool same_parts(const fs::path& a, const fs::path& b) {
  std::vector<std::string> pa, pb;
  for (const auto& part : a) if (!part.empty() && part != ".") pa.push_back(part.string());
  for (const auto& part : b) if (!part.empty() && part != ".") pb.push_back(part.string());
  return pa == pb;
}

}  // namespace

std::expected<void, SnapshotError> SnapshotEngine::gc(const fs::path& worktree, std::chrono::nanoseconds keep_age,
                                                      const CancelToken* cancel) {
  auto guard = TRY(lock_store(worktree, cancel));
  if (!exists_following_links(repo_dir(worktree) / "HEAD")) return {};

  auto ran = TRY(git(worktree, false, {"gc", "--prune=" + engine::prune_value(keep_age)}, std::nullopt, std::nullopt,
                 cancel));
  TRY(git::check_success(std::move(ran)));

  const fs::path timeline = timeline_path(worktree);
  auto rows = TRY(timeline::read_rows(timeline));
  std::vector<std::string> ids;
  std::unordered_set<std::string> seen;
  for (const auto& row : rows) {
    if (!row.entry) continue;
    const std::string& id = row.entry->tree_id();
    if (seen.insert(id).second) ids.push_back(id);
  }
  std::unordered_map<std::string, bool> present;
  if (!ids.empty()) {
    present = TRY(StoreSteps(*this).object_presence(worktree, ids, cancel));
  }
  return timeline::rewrite_rows(timeline, rows, present);
}

std::expected<std::unordered_map<std::string, bool>, SnapshotError> StoreSteps::object_presence(
    const fs::path& worktree, const std::vector<std::string>& ids, const CancelToken* cancel) {
  std::string input;
  for (const auto& id : ids) {
    input += id;
    input += '\n';
  }
  auto ran = TRY(engine_.git(worktree, false, {"cat-file", "--batch-check"}, std::nullopt, std::move(input), cancel));
  auto ok = TRY(git::check_success(std::move(ran)));
  std::unordered_map<std::string, bool> present;
  const std::string decoded = text::utf8_lossy(ok.out);
  std::string_view rest = decoded;
  while (!rest.empty()) {
    auto cut = rest.find('\n');
    if (cut == std::string_view::npos && rest.empty()) break;
    std::string_view line = rest.substr(0, cut);
    rest = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    auto sp = line.find(' ');
    if (sp == std::string_view::npos) {
      log::warn("corvane_snapshot", "skipping an unparseable cat-file --batch-check line", {{"line", line}});
      continue;
    }
    std::string_view answer = line.substr(sp + 1);
    answer = answer.substr(0, answer.find(' '));
    present[std::string(line.substr(0, sp))] = answer != "missing";
  }
  return present;
}

std::expected<std::vector<StoreListing>, SnapshotError> SnapshotEngine::list_stores() const {
  std::vector<StoreListing> out;
  const fs::path folder = root_ / "snapshot";
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return out;
    return std::unexpected(SnapshotError::io(ec));
  }
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) {
      log::warn("corvane_snapshot", "could not inspect a snapshot directory entry; skipping it", {{"error", ec.message()}});
      break;
    }
    std::error_code sec;
    const auto st = it->symlink_status(sec);
    if (sec) {
      log::warn("corvane_snapshot", "could not inspect a snapshot directory entry; skipping it", {{"error", sec.message()}});
      continue;
    }
    if (st.type() != fs::file_type::directory) continue;
    const fs::path marker = it->path() / "worktree-root";
    std::ifstream in(marker, std::ios::binary);
    if (!in) {
      if (errno == ENOENT) continue;
      const std::string err = std::error_code(errno, std::generic_category()).message();
      log::warn("corvane_snapshot", "could not read a snapshot store's worktree marker; skipping it",
                {{"snapshot", it->path().string()}, {"error", err}});
      continue;
    }
    std::ostringstream ss;
    ss << in.rdbuf();
    std::string content = ss.str();
    if (!text::is_valid_utf8(content)) {
      log::warn("corvane_snapshot", "could not read a snapshot store's worktree marker; skipping it",
                {{"snapshot", it->path().string()}, {"error", "stream did not contain valid UTF-8"}});
      continue;
    }
    out.push_back({it->path(), std::move(content)});
  }
  return out;
}

std::expected<std::vector<fs::path>, SnapshotError> SnapshotEngine::live_workflow_worktrees() const {
  auto stores = TRY(list_stores());
  std::vector<fs::path> out;
  for (const auto& s : stores) {
    const fs::path wt(s.worktree_root);
    if (!engine::is_workflow_worktree(wt) || !is_existing_dir(wt)) continue;
    if (!same_parts(store_dir(wt), s.store_dir)) continue;
    out.push_back(wt);
  }
  return out;
}

std::expected<bool, SnapshotError> SnapshotEngine::worktree_registered(const fs::path& project_root,
                                                                       const fs::path& worktree,
                                                                       const CancelToken* cancel) {
  git::GitInvocation inv;
  inv.args = {"worktree", "list", "--porcelain", "-z"};
  inv.cwd = project_root;
  inv.user_config = true;
  auto ran = TRY(git::run_git(inv, runner_, cancel));
  auto ok = TRY(git::check_success(std::move(ran)));
  const fs::path want = worktree;
  for (const auto& piece : text::split_nul(ok.out)) {
    if (piece.size() <= 8 || !piece.starts_with("worktree ")) continue;
    if (same_parts(fs::path(piece.substr(9)), want)) return true;
  }
  return false;
}

std::expected<std::size_t, SnapshotError> SnapshotEngine::prune_removed_worktree_stores(const CancelToken* cancel) {
  auto stores = TRY(list_stores());
  std::size_t removed = 0;
  std::optional<SnapshotError> first_error;
  for (const auto& s : stores) {
    const fs::path wt(s.worktree_root);
    if (!engine::is_workflow_worktree(wt) || exists_following_links(wt)) continue;
    if (!same_parts(store_dir(wt), s.store_dir)) continue;

    auto guard = TRY(lock_store(wt, cancel));
    if (exists_following_links(wt)) continue;
    auto project = engine::workflow_worktree_project(wt);
    if (!project || !is_existing_dir(*project)) continue;
    auto registered = worktree_registered(*project, wt, cancel);
    if (!registered) {
      if (!first_error) first_error = registered.error();
      continue;
    }
    if (*registered) continue;
    if (exists_following_links(wt)) continue;
    std::error_code ec;
    fs::remove_all(s.store_dir, ec);
    if (ec) {
      if (!first_error) first_error = SnapshotError::io(ec);
      continue;
    }
    ++removed;
  }
  if (first_error) return std::unexpected(*first_error);
  return removed;
}

}  // namespace corvane::snapshot
