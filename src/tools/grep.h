#pragma once
// The Grep tool's search: the regular expression, the line searcher, the collected results and their
// rendering. The tool object (grep_tool.h) reads the arguments and runs `grep::search` on the blocking
// pool.
#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/async/cancellation.h"
#include "core/path_rules.h"
#include "core/tool_set.h"

namespace corvane::tools::grep {

// One file of a count answer: its shown path and how many matches it holds.
struct CountEntry {
  std::string path;
  std::size_t count = 0;
};

// "path:count" per entry, in the given order, the count in plain decimal. The tool joins the lines with
// "\n" for its count mode (and answers "No matches" itself when there is no entry).
std::vector<std::string> count_lines(std::span<const CountEntry> entries);

enum class OutputMode : std::uint8_t { Content, FilesWithMatches, Count };

inline constexpr std::size_t kByteBudget = 51'200;
inline constexpr std::uint64_t kNoEntryCap = std::numeric_limits<std::uint64_t>::max();

struct GrepJob {
  std::string pattern;
  std::filesystem::path root;
  std::string path_text;  // trimmed, or "."; for messages
  std::filesystem::path display_base;
  std::optional<std::string> glob;
  std::optional<std::string> type;
  async::CancellationToken cancel;
  std::uint64_t before = 0;
  std::uint64_t after = 0;
  std::uint64_t head_limit = 100;
  std::optional<core::PathRuleCheck> check;
  bool case_insensitive = false;
  bool multiline = false;
  bool line_numbers = true;
  OutputMode mode = OutputMode::FilesWithMatches;
  // Ignore rules from outside the tree; absent, the walk asks git once.
  std::optional<std::optional<std::filesystem::path>> global_excludes;
};

nlohmann::json input_schema();
// Blocking: the whole search and its answer.
core::ToolResult search(const GrepJob& job);

}  // namespace corvane::tools::grep
