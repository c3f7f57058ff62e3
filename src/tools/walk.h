#pragma once
// The ignore-aware directory walk behind Grep and Glob: single-threaded, depth first, each directory's
// entries in the order the file system lists them, symbolic links never followed.
//
// Ignore rules come from `.gitignore` and `.ignore` in every walked directory and in the directories
// above the root (up to the repository's top, or the file system's root outside a repository), the
// repository's `info/exclude` and the global excludes file. A deeper file outranks a shallower one,
// `.ignore` outranks `.gitignore` beside it, and inside one file the last matching line wins; an
// ignored directory is not entered. Matching is case-sensitive. The root itself is never filtered.
//
//   walk::Options opts;
//   opts.global_excludes = walk::global_excludes_file(root);
//   walk::run(root, opts, [&](const walk::Entry& e) { ...; return true; });  // false stops the walk
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::tools::walk {

enum class Kind : std::uint8_t { File, Directory, Symlink, Other, Unknown };

struct Entry {
  std::string path;  // the full path as walked
  Kind kind = Kind::Unknown;
  bool is_root = false;
  int error = 0;  // an errno when this item is a failure (a directory that could not be listed...)
  bool is_error() const { return error != 0; }
};

// One line of an ignore file (or an override), parsed.
struct Rule {
  std::string pattern;  // without "!", the anchoring "/" and the trailing "/"
  bool negated = false;
  bool dir_only = false;
  bool anchored = false;  // matched against the whole relative path, else against the name alone
};

// The rules of an ignore file's text, in order; comments and blank lines give none.
std::vector<Rule> parse_rules(std::string_view text);
// Whether `rule` matches the entry at `relative` ("/"-separated, below the rules' base).
bool rule_matches(const Rule& rule, std::string_view relative, bool is_dir);

// Grep's `glob`: a pattern in ignore-file syntax, braces spelled out. A plain pattern decides alone for
// files; a "!" pattern only excludes.
struct Override {
  std::vector<Rule> rules;
};
// Error: "invalid glob `G`: REASON".
std::expected<Override, std::string> compile_override(std::string_view glob);

struct Options {
  bool skip_hidden = false;  // names starting with "."
  bool skip_dot_git = true;  // an entry named exactly ".git"
  std::optional<Override> override;
  // When set, a file is kept only if its name matches one of these (directories are still entered).
  std::optional<std::vector<std::string>> file_name_globs;
  std::optional<std::filesystem::path> global_excludes;
};

// Visits the root, then every kept entry; `visit` returning false stops the walk at once.
void run(const std::filesystem::path& root, const Options& options, const std::function<bool(const Entry&)>& visit);

// The global excludes file: `git config --path --get core.excludesFile` run in `dir`, else
// $XDG_CONFIG_HOME/git/ignore, else ~/.config/git/ignore (whether or not the file exists).
std::optional<std::filesystem::path> global_excludes_file(const std::filesystem::path& dir);

}  // namespace corvane::tools::walk
