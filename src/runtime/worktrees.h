#pragma once
// Where a workflow's isolated git worktree lies inside its project.
#include <filesystem>
#include <optional>
#include <string_view>

namespace corvane::runtime::worktrees {

// With a name: root / ".brisklode" / "worktrees" / name. Without one: the root itself.
std::filesystem::path worktree_path(const std::filesystem::path& project_root, std::optional<std::string_view> name);

// True when `name` is one normal path component: not empty, not "." or "..", no separator, no NUL. A name
// from a log that fails this must not be joined under a project root.
bool is_plain_name(std::string_view name);

}  // namespace corvane::runtime::worktrees
