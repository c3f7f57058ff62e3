#pragma once
// How the snapshot engine runs git: the invocation, the output, and the helpers that turn a run into a
// value. Private to the snapshot component.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "snapshot/engine.h"

namespace corvane::snapshot::git {

// One git run.
struct GitInvocation {
  std::vector<std::string> args;
  std::filesystem::path cwd;
  std::vector<std::pair<std::string, std::string>> envs;  // added to the inherited environment, in order
  std::optional<std::string> input;                        // absent: /dev/null
  // GIT_LITERAL_PATHSPECS=1 for the run. Only commands that take paths rather than pathspecs, and that
  // refuse the variable (check-ignore), turn it off.
  bool literal_pathspecs = true;
  // Runs in the project's own repository read the user's system and global git configuration (its
  // excludes decide what the project ignores). Runs on a shadow store read neither: a configuration there
  // could name commands (core.fsmonitor, hooks paths) that git would start on the user's files.
  bool user_config = false;
};

struct GitOutput {
  int exit_code = 0;  // -1 when git was ended by a signal
  std::string out;
  std::string err;
};

// GIT_INDEX_FILE for a scratch index; nothing for the main index.
std::vector<std::pair<std::string, std::string>> index_env(const std::optional<std::filesystem::path>& index);
// Each path's bytes followed by one NUL.
std::string nul_join(const std::vector<std::string>& paths);
// Runs git to its end. No inherited GIT_* variable reaches git (they could point it at another
// repository or index, change how paths are read, or add configuration); every run gets
// GIT_TERMINAL_PROMPT=0, GIT_LITERAL_PATHSPECS=1 unless the invocation turns it off, and, unless it asks
// for the user's configuration, GIT_CONFIG_NOSYSTEM=1 and an empty global configuration. Start, pipe and
// wait failures are Io, as are a cancellation and the watchdog; a non-zero exit is not a failure here.
std::expected<GitOutput, SnapshotError> run_git(const GitInvocation& invocation, const GitRunner& runner = {},
                                                const CancelToken* cancel = nullptr);
// The output when git exited 0, else Git with git's standard error (lossy UTF-8, untrimmed).
std::expected<GitOutput, SnapshotError> check_success(GitOutput output);
// Standard output as trimmed text; none when nothing is left.
std::optional<std::string> trimmed_stdout(std::string_view bytes);
// Lossy UTF-8 decode, split at NULs, empty pieces dropped.
std::vector<std::string> split_nul(std::string_view bytes);

}  // namespace corvane::snapshot::git
