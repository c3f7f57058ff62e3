#pragma once
// Shared helpers of the Grep tool.
#include <cstddef>
#include <span>
#include <string>
#include <vector>

namespace corvane::tools::grep {

// One file of a count answer: its shown path and how many matches it holds.
struct CountEntry {
  std::string path;
  std::size_t count = 0;
};

// "path:count" per entry, in the given order, the count in plain decimal. The tool joins the lines with
// "\n" for its count mode (and answers "No matches" itself when there is no entry).
std::vector<std::string> count_lines(std::span<const CountEntry> entries);

}  // namespace corvane::tools::grep
