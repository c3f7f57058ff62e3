#include "runtime/worktrees.h"

namespace corvane::runtime::worktrees {

std::filesystem::path worktree_path(const std::filesystem::path& project_root, std::optional<std::string_view> name) {
  if (!name) return project_root;
  return project_root / ".brisklode" / "worktrees" / *name;
}

bool is_plain_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  return name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

}  // namespace corvane::runtime::worktrees
