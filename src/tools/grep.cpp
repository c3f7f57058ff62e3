#include "tools/grep.h"

namespace corvane::tools::grep {

std::vector<std::string> count_lines(std::span<const CountEntry> entries) {
  std::vector<std::string> out;
  out.reserve(entries.size());
  for (const auto& e : entries) out.push_back(e.path + ":" + std::to_string(e.count));
  return out;
}

}  // namespace corvane::tools::grep
