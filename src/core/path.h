#pragma once
// Workspace paths: an agent's free-text path (relative to the session's working directory or
// absolute, with / or \ as separators, maybe naming components that do not exist yet) turned into one
// canonical path of the real file system, optionally confined to a workspace root; and resolved paths
// rendered back as short relative texts.
//
// Resolution returns a name, and a name can be swapped for a symbolic link between the check and the
// use. The file tools therefore open through open_resolved, which refuses to follow any link met on
// the way (the resolved path is canonical, so a link found there is a swap) and to leave the root.
//
//   auto p = path::resolve_in_workspace(cwd, root, "src/main.cpp", /*allow_missing=*/true);
//   if (!p) return tool_error(p.error().message());
//   auto fd = path::open_resolved(workspace, *p, O_WRONLY | O_CREAT | O_TRUNC, 0644);
//
// The grammar of Windows paths is kept where it guards something: reserved device names (CON, NUL,
// COM1...) are refused, trailing dots and spaces are stripped from names about to be created. Drive
// letters, UNC and device prefixes name volumes this system does not have and are refused.
// Nothing here reads the process's current directory: the base is always given.
#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/fd.h"

namespace corvane::core::path {

// Why a path was refused. message() is the text tool results show verbatim.
struct PathError {
  enum class Kind : std::uint8_t {
    Empty,         // the input is empty or only white space
    OutsideRoot,   // the resolved path lies outside the workspace root
    NotFound,      // the path does not exist (and missing components were not allowed)
    Unresolvable,  // anything else, with a reason
  };
  Kind kind = Kind::Empty;
  std::string path;    // the input unchanged (the root's text when the root itself failed)
  std::string root;    // OutsideRoot: the canonical root's display text
  std::string reason;  // Unresolvable: a sentence

  // "path is empty"; "path `P` resolves outside the workspace root `R`"; "no such file or directory:
  // `P`"; "could not resolve `P`: REASON".
  std::string message() const;
  friend bool operator==(const PathError&, const PathError&) = default;
};

// The reason of an Unresolvable error from the opens below when a link was met where the resolved,
// canonical path had none: something swapped it in after resolution.
inline constexpr std::string_view kLinkSwappedReason =
    "a symbolic link appeared in the path after it was resolved; refusing to follow it";

struct Resolved {
  std::filesystem::path path;
  std::optional<std::filesystem::path> root;  // canonical; set when a root was given
};

// Resolves `input` against `base` (an absolute directory). With a root, the result must lie inside
// the canonical root. With `allow_missing`, components at the end may be missing: the nearest
// existing ancestor is canonicalised and the missing names appended (trailing dots and spaces
// stripped). An existing result that is a named pipe, socket or device is refused.
std::expected<Resolved, PathError> resolve_with_root(const std::filesystem::path& base,
                                                     const std::optional<std::filesystem::path>& root,
                                                     std::string_view input, bool allow_missing);
std::expected<std::filesystem::path, PathError> resolve_in_workspace(const std::filesystem::path& base,
                                                                     const std::optional<std::filesystem::path>& root,
                                                                     std::string_view input, bool allow_missing);
std::expected<std::filesystem::path, PathError> resolve_unconfined(const std::filesystem::path& base,
                                                                   std::string_view input, bool allow_missing);

// The name components of `path` below `root`, joined by "/"; "" for the root itself; none when the
// path does not begin with the root (compared component by component).
std::optional<std::string> relative_slash_path(const std::filesystem::path& path, const std::filesystem::path& root);
// The part of `path` below `root`, "." for the root itself, the whole path when it is not below the
// root. Bytes that are not UTF-8 become replacement characters.
std::string relative_display(const std::filesystem::path& path, const std::filesystem::path& root);
// $HOME when it is set, not empty and valid UTF-8.
std::optional<std::string> home_dir();

// An open workspace root, the anchor of confined opens. Not copyable.
class RootDir {
 public:
  // `canonical_root` as resolve_with_root returns it. Error: Unresolvable ("workspace root: ...").
  static std::expected<RootDir, PathError> open(const std::filesystem::path& canonical_root);

  int fd() const { return fd_.get(); }
  const std::string& path() const { return path_; }

 private:
  RootDir(Fd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}
  Fd fd_;
  std::string path_;
};

// Opens `resolved` (a path resolve_with_root returned under this root) with open(2) `flags` and, when
// creating, `mode`, without following any symbolic link and without leaving the root. The result is
// a regular file or a directory: named pipes, sockets and devices are refused (Unresolvable). A link
// met on the way is reported as Unresolvable; a missing file as NotFound; a path outside the root as
// OutsideRoot. O_CLOEXEC and O_NOCTTY are always added.
std::expected<Fd, PathError> open_resolved(const RootDir& root, const std::filesystem::path& resolved, int flags,
                                           mode_t mode = 0);
std::expected<Fd, PathError> open_resolved(const std::filesystem::path& canonical_root,
                                           const std::filesystem::path& resolved, int flags, mode_t mode = 0);
// Opens the directory `resolved_dir` (a path resolve_with_root returned under this root) beneath the
// root as open_resolved does, creating each missing directory on the way (mode 0777 less the umask).
// The O_PATH descriptor pins the directory: names opened in it later cannot be redirected by a link
// swapped in above it. A link met on the way is refused, never followed.
std::expected<Fd, PathError> open_or_create_dir(const RootDir& root, const std::filesystem::path& resolved_dir);
// Opens the single name `name` in the directory `dir_fd` with open(2) `flags` (and `mode` when creating),
// never following a link at it. Named pipes, sockets and devices are refused as open_resolved refuses
// them; `display` names the file in errors.
std::expected<Fd, PathError> open_child(int dir_fd, const std::string& display, const std::string& name, int flags,
                                        mode_t mode = 0);

// The same for a path resolved without a root: links are followed (the path is canonical already),
// /proc's magic links are not, and the same file types are refused.
std::expected<Fd, PathError> open_unconfined(const std::filesystem::path& resolved, int flags, mode_t mode = 0);

namespace detail {
// open_resolved's way on kernels without openat2: one component at a time with O_NOFOLLOW.
std::expected<Fd, PathError> open_beneath_by_walk(const RootDir& root, const std::string& display,
                                                  const std::string& relative, int flags, mode_t mode);
}  // namespace detail

}  // namespace corvane::core::path
