#include "tools/walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>

#include "platform/process/process.h"
#include "tools/glob_pattern.h"

namespace corvane::tools::walk {

namespace {

using glob_pattern::Backslash;

std::optional<std::string> read_small_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The rules found in one directory, or in one exclude file.
struct Level {
  std::string base;  // ends with "/"
  std::vector<Rule> ignore;     // .ignore (outranks .gitignore)
  std::vector<Rule> gitignore;  // .gitignore, info/exclude or the global file
};

// The verdict of the last rule of `rules` that matches: true ignored, false kept (negated).
std::optional<bool> last_match(const std::vector<Rule>& rules, std::string_view relative, bool is_dir) {
  for (auto it = rules.rbegin(); it != rules.rend(); ++it) {
    if (rule_matches(*it, relative, is_dir)) return !it->negated;
  }
  return std::nullopt;
}

std::optional<bool> level_verdict(const Level& level, const std::string& path, bool is_dir) {
  if (path.size() <= level.base.size() || path.compare(0, level.base.size(), level.base) != 0) return std::nullopt;
  const std::string_view relative = std::string_view(path).substr(level.base.size());
  if (auto v = last_match(level.ignore, relative, is_dir)) return v;
  return last_match(level.gitignore, relative, is_dir);
}

std::string with_slash(std::string dir) {
  if (dir.empty() || dir.back() != '/') dir += '/';
  return dir;
}

Level load_level(const std::string& dir) {
  Level level{with_slash(dir), {}, {}};
  if (auto text = read_small_file(level.base + ".ignore")) level.ignore = parse_rules(*text);
  if (auto text = read_small_file(level.base + ".gitignore")) level.gitignore = parse_rules(*text);
  return level;
}

struct Repository {
  std::string top;
  std::filesystem::path exclude_file;
};

// The repository holding `dir`: the nearest directory upward with a ".git" entry.
std::optional<Repository> find_repository(const std::filesystem::path& dir) {
  for (std::filesystem::path d = dir;; d = d.parent_path()) {
    const auto dot_git = d / ".git";
    struct stat st {};
    if (::lstat(dot_git.c_str(), &st) == 0) {
      std::filesystem::path git_dir = dot_git;
      if (S_ISREG(st.st_mode)) {
        // A linked worktree or submodule: "gitdir: <path>".
        auto text = read_small_file(dot_git.string()).value_or("");
        if (text.rfind("gitdir: ", 0) != 0) return std::nullopt;
        text = text.substr(8);
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
        git_dir = std::filesystem::path(text).is_absolute() ? std::filesystem::path(text) : d / text;
        if (auto common = read_small_file((git_dir / "commondir").string())) {
          while (!common->empty() && (common->back() == '\n' || common->back() == '\r')) common->pop_back();
          git_dir = std::filesystem::path(*common).is_absolute() ? std::filesystem::path(*common) : git_dir / *common;
        }
      }
      return Repository{d.string(), git_dir / "info" / "exclude"};
    }
    if (d == d.parent_path() || d.empty()) return std::nullopt;
  }
}

Kind kind_of(mode_t mode) {
  if (S_ISREG(mode)) return Kind::File;
  if (S_ISDIR(mode)) return Kind::Directory;
  if (S_ISLNK(mode)) return Kind::Symlink;
  return Kind::Other;
}

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

struct Frame {
  std::unique_ptr<DIR, DirCloser> dir;
  std::string path;  // ends with "/"
  bool pushed_level = false;
};

class Walker {
 public:
  Walker(const std::filesystem::path& root, const Options& options, const std::function<bool(const Entry&)>& visit)
      : root_(root.string()), options_(options), visit_(visit) {}

  void run() {
    struct stat st {};
    if (::lstat(root_.c_str(), &st) != 0) {
      visit_(Entry{root_, Kind::Unknown, true, errno});
      return;
    }
    // The root is walked even when it is a link to a directory: it was named on purpose.
    Kind root_kind = kind_of(st.st_mode);
    if (root_kind == Kind::Symlink) {
      struct stat target {};
      if (::stat(root_.c_str(), &target) == 0 && S_ISDIR(target.st_mode)) root_kind = Kind::Directory;
    }
    if (!visit_(Entry{root_, root_kind, true, 0})) return;
    if (root_kind != Kind::Directory) return;
    load_outer_levels();
    if (!enter(root_)) return;
    while (!frames_.empty()) {
      if (!step()) return;
    }
  }

 private:
  void load_outer_levels() {
    std::error_code ec;
    const std::filesystem::path root = std::filesystem::path(root_);
    const auto repo = find_repository(root);
    // Exclude files rank below every ignore file; they are asked last.
    if (options_.global_excludes) {
      if (auto text = read_small_file(options_.global_excludes->string())) {
        outer_.push_back(Level{with_slash(repo ? repo->top : root_), {}, parse_rules(*text)});
      }
    }
    if (repo) {
      if (auto text = read_small_file(repo->exclude_file.string())) {
        outer_.push_back(Level{with_slash(repo->top), {}, parse_rules(*text)});
      }
    }
    // Directories above the root, outermost first.
    std::vector<std::string> above;
    for (std::filesystem::path d = root.parent_path();; d = d.parent_path()) {
      above.push_back(d.string());
      if (repo && d.string() == repo->top) break;
      if (d == d.parent_path() || d.empty()) break;
    }
    if (root == root.parent_path()) above.clear();
    for (auto it = above.rbegin(); it != above.rend(); ++it) levels_.push_back(load_level(*it));
  }

  bool enter(const std::string& dir) {
    std::unique_ptr<DIR, DirCloser> handle(::opendir(dir.c_str()));
    if (!handle) return visit_(Entry{dir, Kind::Directory, dir == root_, errno});
    levels_.push_back(load_level(dir));
    frames_.push_back(Frame{std::move(handle), with_slash(dir), true});
    return true;
  }

  // Whether the ignore rules exclude `path`; the deepest level that has an opinion decides.
  bool ignored(const std::string& path, bool is_dir) const {
    for (auto it = levels_.rbegin(); it != levels_.rend(); ++it) {
      if (auto v = level_verdict(*it, path, is_dir)) return *v;
    }
    for (auto it = outer_.rbegin(); it != outer_.rend(); ++it) {
      if (auto v = level_verdict(*it, path, is_dir)) return *v;
    }
    return false;
  }

  // The override's say: true keep, false drop, nullopt leave to the other rules.
  std::optional<bool> override_verdict(std::string_view relative, bool is_dir) const {
    if (!options_.override) return std::nullopt;
    bool has_plain = false;
    const auto& rules = options_.override->rules;
    for (auto it = rules.rbegin(); it != rules.rend(); ++it) {
      if (rule_matches(*it, relative, is_dir)) return !it->negated;
    }
    for (const auto& r : rules) has_plain = has_plain || !r.negated;
    if (has_plain && !is_dir) return false;
    return std::nullopt;
  }

  bool type_keeps(std::string_view name) const {
    if (!options_.file_name_globs) return true;
    for (const auto& g : *options_.file_name_globs) {
      if (glob_pattern::matches(g, name, Backslash::Escape)) return true;
    }
    return false;
  }

  bool step() {
    Frame& frame = frames_.back();
    errno = 0;
    const dirent* ent = ::readdir(frame.dir.get());
    if (ent == nullptr) {
      const int err = errno;
      const std::string path = frame.path;
      frames_.pop_back();
      levels_.pop_back();
      if (err != 0) return visit_(Entry{path, Kind::Directory, false, err});
      return true;
    }
    const std::string_view name = ent->d_name;
    if (name == "." || name == "..") return true;
    if (options_.skip_dot_git && name == ".git") return true;
    if (options_.skip_hidden && name.front() == '.') return true;
    std::string path = frame.path;
    path += name;
    Kind kind = Kind::Unknown;
    switch (ent->d_type) {
      case DT_REG: kind = Kind::File; break;
      case DT_DIR: kind = Kind::Directory; break;
      case DT_LNK: kind = Kind::Symlink; break;
      case DT_UNKNOWN: {
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) return visit_(Entry{std::move(path), Kind::Unknown, false, errno});
        kind = kind_of(st.st_mode);
        break;
      }
      default: kind = Kind::Other; break;
    }
    const bool is_dir = kind == Kind::Directory;
    const std::string_view relative = std::string_view(path).substr(root_.size() + (root_.back() == '/' ? 0 : 1));
    const auto forced = override_verdict(relative, is_dir);
    if (forced == false) return true;
    if (!forced) {
      if (ignored(path, is_dir)) return true;
      if (!is_dir && !type_keeps(name)) return true;
    }
    if (!visit_(Entry{path, kind, false, 0})) return false;
    if (is_dir) return enter(path);
    return true;
  }

  std::string root_;
  const Options& options_;
  const std::function<bool(const Entry&)>& visit_;
  std::vector<Level> outer_;   // the global file, then info/exclude
  std::vector<Level> levels_;  // directories above the root, then the walked ones
  std::vector<Frame> frames_;
};

}  // namespace

std::vector<Rule> parse_rules(std::string_view text) {
  std::vector<Rule> rules;
  std::size_t start = 0;
  while (start <= text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line.front() == '#') {
      if (end == text.size()) break;
      continue;
    }
    // Trailing spaces go unless escaped.
    while (!line.empty() && line.back() == ' ') {
      if (line.size() >= 2 && line[line.size() - 2] == '\\') break;
      line.remove_suffix(1);
    }
    Rule rule;
    if (line.front() == '!') {
      rule.negated = true;
      line.remove_prefix(1);
    } else if (line.size() >= 2 && line[0] == '\\' && (line[1] == '!' || line[1] == '#')) {
      line.remove_prefix(1);
    }
    if (!line.empty() && line.back() == '/' && !(line.size() >= 2 && line[line.size() - 2] == '\\')) {
      rule.dir_only = true;
      line.remove_suffix(1);
    }
    if (line.find('/') != std::string_view::npos) {
      rule.anchored = true;
      if (line.front() == '/') line.remove_prefix(1);
    }
    if (!line.empty()) {
      rule.pattern = std::string(line);
      rules.push_back(std::move(rule));
    }
    if (end == text.size()) break;
  }
  return rules;
}

bool rule_matches(const Rule& rule, std::string_view relative, bool is_dir) {
  if (rule.dir_only && !is_dir) return false;
  if (rule.anchored) return glob_pattern::matches(rule.pattern, relative, Backslash::Escape);
  const auto slash = relative.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? relative : relative.substr(slash + 1);
  return glob_pattern::matches(rule.pattern, name, Backslash::Escape);
}

std::expected<Override, std::string> compile_override(std::string_view glob) {
  auto alternatives = glob_pattern::expand(glob, Backslash::Escape);
  if (!alternatives) return std::unexpected("invalid glob `" + std::string(glob) + "`: " + alternatives.error());
  Override out;
  for (const auto& alt : *alternatives) {
    // "!" stays with each alternative: "!*.{a,b}" excludes both.
    auto rules = parse_rules(alt);
    for (auto& r : rules) out.rules.push_back(std::move(r));
  }
  if (out.rules.empty()) return std::unexpected("invalid glob `" + std::string(glob) + "`");
  return out;
}

void run(const std::filesystem::path& root, const Options& options, const std::function<bool(const Entry&)>& visit) {
  Walker(root, options, visit).run();
}

std::optional<std::filesystem::path> global_excludes_file(const std::filesystem::path& dir) {
  platform::ProcessSpec spec;
  spec.program = "git";
  spec.args = {"config", "--path", "--get", "core.excludesFile"};
  spec.cwd = dir;
  spec.capture_limit = 64 * 1024;
  if (auto out = platform::run_process(spec); out && out->exit_code == 0 && out->signal == 0) {
    std::string text = out->out;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    if (!text.empty()) {
      std::filesystem::path p(text);
      return p.is_absolute() ? p : dir / p;
    }
  }
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && *xdg != '\0') {
    return std::filesystem::path(xdg) / "git" / "ignore";
  }
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    return std::filesystem::path(home) / ".config" / "git" / "ignore";
  }
  return std::nullopt;
}

}  // namespace corvane::tools::walk
