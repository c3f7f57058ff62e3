// The snapshot diff, preview, restore, history and churn.
#include <charconv>
#include <unordered_map>

#include "base/try.h"
#include "snapshot/engine.h"
#include "snapshot/git.h"
#include "snapshot/store_steps.h"
#include "snapshot/text.h"

namespace corvane::snapshot {

namespace fs = std::filesystem;

namespace {

// Lines of git's output: split at line feeds, empty lines skipped.
std::vector<std::string_view> output_lines(std::string_view decoded) {
  std::vector<std::string_view> lines;
  while (!decoded.empty()) {
    auto cut = decoded.find('\n');
    std::string_view line = decoded.substr(0, cut);
    decoded = cut == std::string_view::npos ? std::string_view() : decoded.substr(cut + 1);
    // Only a carriage return is stripped: a name may end in a space, and git prints it bare.
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

std::uint64_t count_field(std::string_view f) {
  if (!f.empty() && f.front() == '+') f.remove_prefix(1);
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(f.data(), f.data() + f.size(), v);
  if (f.empty() || ec != std::errc() || p != f.data() + f.size()) return 0;
  return v;
}

// git prints a path that holds a quote, a backslash or a control character in C-style quotes even with
// core.quotepath=false; such a path is handed back to git and the file system, so it is unquoted here.
// An unquoted path never starts with a quote (git would have quoted that quote).
std::string unquote_git_path(std::string_view p) {
  if (p.size() < 2 || p.front() != '"' || p.back() != '"') return std::string(p);
  std::string out;
  p = p.substr(1, p.size() - 2);
  for (std::size_t i = 0; i < p.size(); ++i) {
    if (p[i] != '\\' || i + 1 == p.size()) {
      out += p[i];
      continue;
    }
    const char c = p[++i];
    switch (c) {
      case 'a': out += '\a'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'v': out += '\v'; break;
      default:
        if (c >= '0' && c <= '3' && i + 2 < p.size() && p[i + 1] >= '0' && p[i + 1] <= '7' && p[i + 2] >= '0' &&
            p[i + 2] <= '7') {
          out += static_cast<char>(((c - '0') << 6) | ((p[i + 1] - '0') << 3) | (p[i + 2] - '0'));
          i += 2;
        } else {
          out += c;  // \" and \\ (and anything else) stand for the character itself
        }
    }
  }
  return out;
}

bool is_within(const fs::path& root, const fs::path& p) {
  auto r = root.begin();
  auto q = p.begin();
  for (; r != root.end(); ++r, ++q) {
    if (r->empty()) continue;  // trailing separator of the root
    if (q == p.end() || *r != *q) return false;
  }
  return true;
}

}  // namespace

std::expected<std::vector<std::string>, SnapshotError> SnapshotEngine::normalise_scope(
    const fs::path& worktree, const std::vector<std::string>& scope) const {
  std::error_code ec;
  fs::path root = fs::weakly_canonical(fs::absolute(worktree, ec), ec);
  if (ec) root = fs::absolute(worktree).lexically_normal();
  std::vector<std::string> out;
  out.reserve(scope.size());
  for (const auto& raw : scope) {
    const fs::path given(raw);
    fs::path full;
    if (given.is_absolute()) {
      // Links are resolved in the folders above the named entry only: a link inside the worktree names
      // the link itself (as its relative spelling does), not wherever it points.
      const fs::path lexical = given.lexically_normal();
      fs::path parent = lexical.parent_path();
      fs::path leaf = lexical.filename();
      if (leaf.empty() || leaf == "." || leaf == "..") {
        parent = lexical;
        leaf.clear();
      }
      std::error_code ec2;
      fs::path resolved = fs::weakly_canonical(parent, ec2);
      if (ec2) resolved = parent;
      full = leaf.empty() ? resolved : resolved / leaf;
    } else {
      full = (root / given).lexically_normal();
    }
    if (!is_within(root, full)) return std::unexpected(SnapshotError::outside_workspace(raw));
    fs::path rel = full.lexically_relative(root);
    std::string g = engine::git_path(rel);
    while (!g.empty() && g.back() == '/') g.pop_back();
    if (g.empty() || g == ".." || g.starts_with("../")) {
      if (g.empty()) g = ".";
      else return std::unexpected(SnapshotError::outside_workspace(raw));
    }
    out.push_back(std::move(g));
  }
  return out;
}

std::expected<bool, SnapshotError> StoreSteps::tree_exists(const fs::path& worktree, const std::string& tree,
                                                           const CancelToken* cancel) {
  // The id later stands alone before "--" in read-tree and checkout: one that looks like an option is
  // never a snapshot of ours and must not reach git as one.
  if (tree.empty() || tree.front() == '-') return false;
  auto ran = TRY(engine_.git(worktree, false, {"cat-file", "-e", tree}, std::nullopt, std::nullopt, cancel));
  return ran.exit_code == 0;
}

std::expected<std::vector<ChangedPath>, SnapshotError> StoreSteps::diff_worktree(
    const fs::path& worktree, const std::string& tree, const std::optional<std::vector<std::string>>& scope,
    const CancelToken* cancel) {
  PreviewIndexGuard scratch(engine::prepare_preview_index(engine_.repo_dir(worktree)));
  auto staged = TRY(stage_worktree(worktree, scratch.path(), cancel));

  std::vector<std::string> pathspecs;
  if (scope) {
    for (const auto& p : *scope) pathspecs.push_back(engine::git_path(fs::path(p)));
  } else {
    pathspecs.emplace_back(".");
  }
  auto run = [&](std::vector<std::string> command) -> std::expected<git::GitOutput, SnapshotError> {
    command.push_back(tree);
    command.emplace_back("--");
    command.insert(command.end(), pathspecs.begin(), pathspecs.end());
    auto ran = TRY(engine_.git(worktree, true, command, scratch.path(), std::nullopt, cancel));
    return git::check_success(std::move(ran));
  };

  auto status_run = TRY(run({"diff", "--no-ext-diff", "--cached", "--name-status", "--no-renames"}));
  std::unordered_map<std::string, ChangeStatus> statuses;
  // Parsed as bytes: the paths go back to git and the file system, so a name that is not UTF-8 must
  // keep its bytes (git prints such bytes bare with core.quotepath=false).
  const std::string& status_text = status_run.out;
  for (auto line : output_lines(status_text)) {
    auto tab = line.find('\t');
    if (tab == std::string_view::npos) continue;
    std::string_view st = line.substr(0, tab);
    ChangeStatus s = st.starts_with('A') ? ChangeStatus::Added
                     : st.starts_with('D') ? ChangeStatus::Deleted
                                           : ChangeStatus::Modified;
    statuses[unquote_git_path(line.substr(tab + 1))] = s;
  }

  auto count_run = TRY(run({"diff", "--no-ext-diff", "--cached", "--no-renames", "--numstat"}));
  std::vector<ChangedPath> changes;
  const std::string& count_text = count_run.out;
  for (auto line : output_lines(count_text)) {
    auto t1 = line.find('\t');
    if (t1 == std::string_view::npos) continue;
    auto t2 = line.find('\t', t1 + 1);
    if (t2 == std::string_view::npos) continue;
    ChangedPath c;
    c.added_lines = count_field(line.substr(0, t1));
    c.deleted_lines = count_field(line.substr(t1 + 1, t2 - t1 - 1));
    c.path = unquote_git_path(line.substr(t2 + 1));
    auto it = statuses.find(c.path);
    c.status = it == statuses.end() ? ChangeStatus::Modified : it->second;
    changes.push_back(std::move(c));
  }
  if (changes.empty()) return changes;

  std::vector<std::string> paths;
  paths.reserve(changes.size());
  for (const auto& c : changes) paths.push_back(engine::git_path(fs::path(c.path)));
  auto ignored = TRY(check_ignored(worktree, paths, cancel));
  if (!ignored.empty()) {
    std::erase_if(changes, [&](const ChangedPath& c) { return ignored.contains(engine::git_path(fs::path(c.path))); });
  }
  return changes;
}

std::expected<SnapshotEngine::TreeOperation, SnapshotError> SnapshotEngine::begin_tree_operation(
    const fs::path& worktree, const std::string& tree, const std::optional<std::vector<std::string>>& scope,
    const CancelToken* cancel) {
  TreeOperation op;
  if (scope) op.scope = TRY(normalise_scope(worktree, *scope));
  op.guard = TRY(lock_store(worktree, cancel));
  if (!TRY(StoreSteps(*this).tree_exists(worktree, tree, cancel))) {
    return std::unexpected(SnapshotError::no_such_snapshot(tree));
  }
  return op;
}

std::expected<std::vector<ChangedPath>, SnapshotError> SnapshotEngine::preview(
    const fs::path& worktree, const std::string& tree, const std::optional<std::vector<std::string>>& scope,
    const CancelToken* cancel) {
  auto op = TRY(begin_tree_operation(worktree, tree, scope, cancel));
  return StoreSteps(*this).diff_worktree(worktree, tree, op.scope, cancel);
}

std::expected<std::vector<ChangedPath>, SnapshotError> SnapshotEngine::restore(
    const fs::path& worktree, const std::string& tree, const std::optional<std::vector<std::string>>& scope_in,
    const CancelToken* cancel) {
  auto op = TRY(begin_tree_operation(worktree, tree, scope_in, cancel));
  const auto& scope = op.scope;
  auto changes = TRY(StoreSteps(*this).diff_worktree(worktree, tree, scope, cancel));

  std::vector<std::pair<std::string, bool>> added;
  added.reserve(changes.size());
  for (const auto& c : changes) added.emplace_back(c.path, c.status == ChangeStatus::Added);

  auto step = [&](const std::vector<std::string>& command) -> std::expected<void, SnapshotError> {
    auto ran = TRY(git(worktree, false, command, std::nullopt, std::nullopt, cancel));
    TRY(git::check_success(std::move(ran)));
    return {};
  };

  // Added paths go before git writes anything: once the tree's files are back, a folder of the worktree
  // may have become a link again, and a path below it would then name a file outside the worktree.
  TRY(engine::remove_flagged_paths(worktree, added));
  if (!scope) {
    TRY(step({"read-tree", tree}));
    TRY(step({"checkout-index", "-a", "-f"}));
    return changes;
  }

  std::vector<std::string> command = {"checkout", tree, "--"};
  const std::size_t fixed = command.size();
  for (const auto& c : changes)
    if (c.status != ChangeStatus::Added) command.push_back(engine::git_path(fs::path(c.path)));
  if (command.size() > fixed) {
    TRY(step(command));
  }
  return changes;
}

std::expected<void, SnapshotError> SnapshotEngine::record_restore(const fs::path& worktree, const RestoreMeta& row,
                                                                  const CancelToken* cancel) {
  auto guard = TRY(lock_store(worktree, cancel));
  return timeline::append_entry(timeline_path(worktree), TimelineEntry{row});
}

std::expected<std::vector<TimelineEntry>, SnapshotError> SnapshotEngine::history(const fs::path& worktree) {
  return timeline::read_entries(timeline_path(worktree));
}

std::expected<std::uint64_t, SnapshotError> SnapshotEngine::churn_since(const fs::path& worktree,
                                                                        const std::string& baseline,
                                                                        const CancelToken* cancel) {
  auto changes = TRY(preview(worktree, baseline, std::nullopt, cancel));
  std::uint64_t total = 0;
  for (const auto& c : changes) total += c.added_lines + c.deleted_lines;
  return total;
}

}  // namespace corvane::snapshot
