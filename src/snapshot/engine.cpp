#include "base/fs_util.h"
#include "base/try.h"
#include "snapshot/engine.h"

#include <sys/stat.h>
#include <sys/time.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>

#include "base/hash.h"
#include "platform/process/process.h"
#include "snapshot/git.h"
#include "snapshot/text.h"

namespace corvane::snapshot {

namespace fs = std::filesystem;

namespace engine {

std::string canonical_text(const fs::path& worktree) {
  std::error_code ec;
  fs::path resolved = fs::canonical(worktree, ec);
  if (ec) resolved = worktree;
  return text::utf8_lossy(resolved.native());
}

std::string git_path(const fs::path& path) { return path.generic_string(); }

bool is_missing(const fs::path& base, std::string_view relative) {
  struct stat st;
  return ::stat((base / fs::path(relative)).c_str(), &st) != 0;
}

namespace {

// Opens the folder that holds `relative` inside `worktree` one component at a time, never through a link
// and never upwards, so that what is deleted is always inside the worktree. ENOENT when some component is
// missing, is a link, is not a folder, or is "..": then nothing of that name exists inside the worktree.
std::expected<int, int> open_parent_beneath(const fs::path& worktree, const fs::path& relative) {
  int dir = ::open(worktree.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return std::unexpected(errno);
  const fs::path parent = relative.parent_path();
  for (const auto& part : parent) {
    if (part.empty() || part == ".") continue;
    if (part == ".." || part.is_absolute()) {
      ::close(dir);
      return std::unexpected(ENOENT);
    }
    const int next = ::openat(dir, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    const int err = errno;
    ::close(dir);
    if (next < 0) return std::unexpected(err == ELOOP || err == ENOTDIR ? ENOENT : err);
    dir = next;
  }
  return dir;
}

}  // namespace

std::expected<void, SnapshotError> remove_flagged_paths(const fs::path& worktree,
                                                        const std::vector<std::pair<std::string, bool>>& entries) {
  for (const auto& [rel, flagged] : entries) {
    if (!flagged) continue;
    const fs::path relative(rel);
    const fs::path leaf = relative.filename();
    if (relative.is_absolute() || leaf.empty() || leaf == "." || leaf == "..") continue;
    auto parent = open_parent_beneath(worktree, relative);
    if (!parent) {
      if (parent.error() == ENOENT) continue;
      return std::unexpected(SnapshotError::io({parent.error(), std::generic_category()}));
    }
    // unlinkat removes a link itself, never what it points to.
    const int rc = ::unlinkat(*parent, leaf.c_str(), 0);
    const int err = errno;
    ::close(*parent);
    if (rc != 0 && err != ENOENT) return std::unexpected(SnapshotError::io({err, std::generic_category()}));
  }
  return {};
}

std::expected<void, SnapshotError> ensure_private_folder(const fs::path& folder) {
  if (auto ok = fs_util::ensure_private_dir(folder); !ok) return std::unexpected(SnapshotError::io(ok.error().code));
  return {};
}

fs::path prepare_preview_index(const fs::path& repo) {
  const fs::path main = repo / "index";
  const fs::path preview = repo / "index.preview";
  std::error_code ec;
  fs::copy_file(main, preview, fs::copy_options::overwrite_existing, ec);
  if (ec) return preview;
  struct stat st;
  if (::stat(main.c_str(), &st) != 0) return preview;
  // git trusts index entries by comparing stat data against the index file's own time, so the copy must
  // carry the main index's modification time or every entry would look racily clean or dirty.
  const int fd = ::open(preview.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return preview;
  const timespec times[2] = {{0, UTIME_OMIT}, st.st_mtim};
  ::futimens(fd, times);
  ::close(fd);
  return preview;
}


bool is_workflow_worktree(const fs::path& path) {
  const fs::path parent = path.parent_path();
  if (parent.empty() || parent == path) return false;
  const fs::path grand = parent.parent_path();
  if (grand.empty() || grand == parent) return false;
  return parent.filename() == "worktrees" && grand.filename() == ".brisklode";
}

std::optional<fs::path> workflow_worktree_project(const fs::path& path) {
  if (!is_workflow_worktree(path)) return std::nullopt;
  fs::path project = path.parent_path().parent_path().parent_path();
  if (project.empty()) return std::nullopt;
  return project;
}

std::string prune_value(std::chrono::nanoseconds keep_age) {
  if (keep_age.count() == 0) return "now";
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(keep_age).count()) + ".seconds.ago";
}

}  // namespace engine

namespace git {

std::vector<std::pair<std::string, std::string>> index_env(const std::optional<fs::path>& index) {
  if (!index) return {};
  return {{"GIT_INDEX_FILE", index->string()}};
}

std::string nul_join(const std::vector<std::string>& paths) {
  std::string out;
  for (const auto& p : paths) {
    out += p;
    out += '\0';
  }
  return out;
}

std::expected<GitOutput, SnapshotError> run_git(const GitInvocation& invocation, const GitRunner& runner,
                                                const CancelToken* cancel) {
  platform::ProcessSpec spec;
  spec.program = runner.program;
  spec.args = invocation.args;
  spec.cwd = invocation.cwd;
  spec.input = invocation.input;
  spec.watchdog = runner.watchdog;
  spec.capture_limit = runner.capture_limit;
  // An app started from a git hook or a shell with git settings inherits GIT_* variables; any of them
  // could send these runs elsewhere (GIT_DIR, GIT_INDEX_FILE), make check-ignore refuse
  // (GIT_LITERAL_PATHSPECS) or add configuration (GIT_CONFIG_PARAMETERS, GIT_CONFIG_COUNT).
  spec.env_remove_prefixes = {"GIT_"};
  spec.env = {{"GIT_TERMINAL_PROMPT", "0"}};
  // Without literal pathspecs, "a[1].txt" would also match "a1.txt".
  if (invocation.literal_pathspecs) spec.env.emplace_back("GIT_LITERAL_PATHSPECS", "1");
  if (!invocation.user_config) {
    spec.env.emplace_back("GIT_CONFIG_NOSYSTEM", "1");
    spec.env.emplace_back("GIT_CONFIG_GLOBAL", "/dev/null");
  }
  spec.env.insert(spec.env.end(), invocation.envs.begin(), invocation.envs.end());

  auto result = platform::run_process(spec, cancel);
  if (!result) {
    const auto& e = result.error();
    switch (e.kind) {
      case platform::ProcessError::Kind::TimedOut:
        return std::unexpected(SnapshotError::io(
            e.code, "git did not finish within " + std::to_string(runner.watchdog.count()) + " ms and was killed"));
      case platform::ProcessError::Kind::Cancelled:
        return std::unexpected(SnapshotError::io(std::make_error_code(std::errc::operation_canceled)));
      default:
        return std::unexpected(SnapshotError::io(e.code));
    }
  }
  // Listings must be complete (a path cut off would drop a file from a snapshot), so standard output that
  // spilled comes back whole; standard error is a message, and its first part says enough.
  if (result->err_spill) {
    std::error_code ec;
    fs::remove(*result->err_spill, ec);
  }
  if (result->out_spill) {
    const fs::path spill = *result->out_spill;
    std::ifstream in(spill, std::ios::binary);
    result->out.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    const bool read = !in.bad();
    std::error_code ec;
    fs::remove(spill, ec);
    if (!read) return std::unexpected(SnapshotError::io(std::make_error_code(std::errc::io_error)));
  }
  if (result->exit_code == 0 && result->input_error) {
    return std::unexpected(SnapshotError::io(*result->input_error));
  }
  return GitOutput{result->exit_code, std::move(result->out), std::move(result->err)};
}

std::expected<GitOutput, SnapshotError> check_success(GitOutput output) {
  if (output.exit_code == 0) return output;
  return std::unexpected(SnapshotError::git(text::utf8_lossy(output.err)));
}

std::optional<std::string> trimmed_stdout(std::string_view bytes) {
  const std::string decoded = text::utf8_lossy(bytes);
  std::string_view t = text::trim_unicode(decoded);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

std::vector<std::string> split_nul(std::string_view bytes) { return text::split_nul(bytes); }

}  // namespace git

PreviewIndexGuard::~PreviewIndexGuard() {
  std::error_code ec;
  fs::remove(path_, ec);
}

SnapshotEngine::SnapshotEngine(fs::path data_folder, GitRunner runner, std::shared_ptr<Clock> clock)
    : root_(std::move(data_folder)), runner_(std::move(runner)), clock_(std::move(clock)) {}

fs::path SnapshotEngine::store_dir(const fs::path& worktree) const {
  const std::string canonical = engine::canonical_text(worktree);
  return root_ / "snapshot" / hash::to_hex(hash::blake3(canonical));
}

fs::path SnapshotEngine::repo_dir(const fs::path& worktree) const { return store_dir(worktree) / "repo"; }

fs::path SnapshotEngine::timeline_path(const fs::path& worktree) const {
  return store_dir(worktree) / "timeline.jsonl";
}

std::vector<std::string> SnapshotEngine::git_args(const fs::path& worktree, bool quote,
                                                  const std::vector<std::string>& command) const {
  std::vector<std::string> args;
  args.reserve(command.size() + 6);
  if (quote) {
    args.emplace_back("-c");
    args.emplace_back("core.quotepath=false");
  }
  args.emplace_back("--git-dir");
  args.push_back(repo_dir(worktree).string());
  args.emplace_back("--work-tree");
  args.push_back(worktree.string());
  args.insert(args.end(), command.begin(), command.end());
  return args;
}

std::expected<git::GitOutput, SnapshotError> SnapshotEngine::git(const fs::path& worktree, bool quote,
                                                            const std::vector<std::string>& command,
                                                            const std::optional<fs::path>& scratch_index,
                                                            std::optional<std::string> input,
                                                            const CancelToken* cancel) {
  git::GitInvocation inv;
  inv.args = git_args(worktree, quote, command);
  inv.cwd = worktree;
  inv.envs = git::index_env(scratch_index);
  inv.input = std::move(input);
  return git::run_git(inv, runner_, cancel);
}

}  // namespace corvane::snapshot
