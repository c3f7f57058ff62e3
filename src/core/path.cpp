#include "core/path.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <vector>

#include "base/ascii.h"
#include "base/utf8.h"

namespace corvane::core::path {

namespace {

using Components = std::vector<std::string>;

std::string os_text(int err) { return std::system_category().message(err); }

PathError empty_error(std::string_view input) { return {PathError::Kind::Empty, std::string(input), {}, {}}; }
PathError not_found(std::string_view input) { return {PathError::Kind::NotFound, std::string(input), {}, {}}; }
PathError outside(std::string_view input, std::string_view root) {
  return {PathError::Kind::OutsideRoot, std::string(input), utf8::lossy(root), {}};
}
PathError unresolvable(std::string_view input, std::string reason) {
  return {PathError::Kind::Unresolvable, std::string(input), {}, std::move(reason)};
}

Components split(std::string_view s) {
  Components out;
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t j = s.find('/', i);
    if (j == std::string_view::npos) j = s.size();
    if (j > i) out.emplace_back(s.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

std::string join_absolute(const Components& comps, std::size_t n) {
  if (n == 0) return "/";
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    out += '/';
    out += comps[i];
  }
  return out;
}

std::string with_slashes(std::string_view input) {
  std::string s(input);
  for (char& c : s)
    if (c == '\\') c = '/';
  return s;
}

bool is_reserved_stem(std::string_view stem) {
  for (std::string_view name : {"aux", "con", "nul", "prn"})
    if (ascii::iequals(stem, name)) return true;
  if (stem.size() < 4) return false;
  std::string_view head = stem.substr(0, 3);
  if (!ascii::iequals(head, "com") && !ascii::iequals(head, "lpt")) return false;
  std::string_view digit = stem.substr(3);
  if (digit.size() == 1) return digit[0] >= '1' && digit[0] <= '9';
  // The superscript digits one, two and three.
  return digit == "\xC2\xB9" || digit == "\xC2\xB2" || digit == "\xC2\xB3";
}

std::optional<std::string> reserved_component(const Components& comps) {
  for (const auto& comp : comps) {
    if (comp == "." || comp == "..") continue;
    std::string_view stem = std::string_view(comp).substr(0, comp.find('.'));
    while (!stem.empty() && stem.front() == ' ') stem.remove_prefix(1);
    while (!stem.empty() && stem.back() == ' ') stem.remove_suffix(1);
    if (is_reserved_stem(stem)) return comp;
  }
  return std::nullopt;
}

bool names_a_foreign_volume(std::string_view input) {
  auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
  if (input.size() >= 2 && letter(input[0]) && input[1] == ':') return true;
  auto sep = [](char c) { return c == '/' || c == '\\'; };
  return input.size() >= 2 && sep(input[0]) && sep(input[1]) && (input[0] == '\\' || input[1] == '\\');
}

std::optional<std::string> canonical(const std::string& p, int& err) {
  char* r = ::realpath(p.c_str(), nullptr);
  if (!r) {
    err = errno;
    return std::nullopt;
  }
  std::string out(r);
  std::free(r);
  return out;
}

bool within(std::string_view path, std::string_view root) {
  if (root == "/") return path.starts_with('/');
  return path.starts_with(root) && (path.size() == root.size() || path[root.size()] == '/');
}

// "a named pipe", ... for the types that are no file to read or write; empty for the others.
std::string_view odd_type(mode_t mode) {
  if (S_ISFIFO(mode)) return "a named pipe";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  return {};
}

std::string odd_type_reason(std::string_view path, std::string_view what) {
  return "`" + utf8::lossy(path) + "` is " + std::string(what) + ", not a regular file or directory";
}

std::optional<Components> below(const std::filesystem::path& path, const std::filesystem::path& root) {
  Components p = split(path.native());
  Components r = split(root.native());
  if (path.native().starts_with('/') != root.native().starts_with('/')) return std::nullopt;
  if (r.size() > p.size()) return std::nullopt;
  for (std::size_t i = 0; i < r.size(); ++i)
    if (p[i] != r[i]) return std::nullopt;
  return Components(p.begin() + static_cast<std::ptrdiff_t>(r.size()), p.end());
}

constexpr std::string_view kSwapped = kLinkSwappedReason;

}  // namespace

std::string PathError::message() const {
  switch (kind) {
    case Kind::Empty: return "path is empty";
    case Kind::OutsideRoot: return "path `" + path + "` resolves outside the workspace root `" + root + "`";
    case Kind::NotFound: return "no such file or directory: `" + path + "`";
    case Kind::Unresolvable: return "could not resolve `" + path + "`: " + reason;
  }
  return {};
}

std::expected<Resolved, PathError> resolve_with_root(const std::filesystem::path& base,
                                                     const std::optional<std::filesystem::path>& root,
                                                     std::string_view input, bool allow_missing) {
  if (utf8::trim_white_space(input).empty()) return std::unexpected(empty_error(input));

  // Checked on the text alone, before any file system access.
  std::string slashed = with_slashes(input);
  if (auto reserved = reserved_component(split(slashed)))
    return std::unexpected(unresolvable(input, "`" + *reserved +
                                                   "` is a reserved Windows device name; it addresses a device, "
                                                   "not a file under the workspace root"));
  if (names_a_foreign_volume(input))
    return std::unexpected(
        unresolvable(input, "drive letters and network (UNC) or device prefixes do not exist on this system"));

  Resolved out;
  int err = 0;
  if (root) {
    auto canon = canonical(root->native(), err);
    if (!canon) return std::unexpected(unresolvable(utf8::lossy(root->native()), "workspace root: " + os_text(err)));
    out.root = *canon;
  }

  std::string candidate;
  if (slashed.starts_with('/')) {
    candidate = slashed;
  } else {
    if (!base.native().starts_with('/'))
      return std::unexpected(
          unresolvable(input, "the base directory `" + utf8::lossy(base.native()) + "` is not an absolute path"));
    candidate = base.native() + "/" + slashed;
  }

  std::string resolved;
  if (auto canon = canonical(candidate, err)) {
    resolved = std::move(*canon);
    if (out.root && !within(resolved, out.root->native())) return std::unexpected(outside(input, out.root->native()));
    struct stat st{};
    if (::stat(resolved.c_str(), &st) == 0) {
      if (auto what = odd_type(st.st_mode); !what.empty())
        return std::unexpected(unresolvable(input, odd_type_reason(resolved, what)));
    }
    out.path = std::move(resolved);
    return out;
  }
  if (!allow_missing) {
    if (err == ENOENT || err == ENOTDIR) return std::unexpected(not_found(input));
    return std::unexpected(unresolvable(input, os_text(err)));
  }

  // The nearest existing ancestor, collecting the missing tail on the way up.
  enum class Step : std::uint8_t { Current, Parent, Name };
  std::vector<std::pair<Step, std::string>> tail;
  Components comps = split(candidate);
  std::string existing;
  for (;;) {
    std::string current = join_absolute(comps, comps.size());
    if (auto canon = canonical(current, err)) {
      existing = std::move(*canon);
      break;
    }
    struct stat st{};
    if (::lstat(current.c_str(), &st) == 0)
      return std::unexpected(unresolvable(
          input, "`" + utf8::lossy(current) +
                     "` exists but does not resolve to a real target (a dangling symlink or reparse point); "
                     "refusing to resolve a write through it"));
    if (comps.empty()) return std::unexpected(unresolvable(input, "the volume root does not exist"));
    const std::string& last = comps.back();
    if (last == ".") {
      tail.emplace_back(Step::Current, "");
    } else if (last == "..") {
      tail.emplace_back(Step::Parent, "");
    } else {
      // As Windows does when it creates a file: "notes. " becomes "notes".
      std::string_view name = last;
      while (!name.empty() && (name.back() == ' ' || name.back() == '.')) name.remove_suffix(1);
      if (name.empty())
        return std::unexpected(unresolvable(input, "a path component normalizes to empty (only dots or spaces)"));
      tail.emplace_back(Step::Name, std::string(name));
    }
    comps.pop_back();
  }
  Components result = split(existing);
  for (auto it = tail.rbegin(); it != tail.rend(); ++it) {
    switch (it->first) {
      case Step::Name: result.push_back(std::move(it->second)); break;
      case Step::Parent:
        if (!result.empty()) result.pop_back();
        break;
      case Step::Current: break;
    }
  }
  resolved = join_absolute(result, result.size());
  if (out.root && !within(resolved, out.root->native())) return std::unexpected(outside(input, out.root->native()));
  out.path = std::move(resolved);
  return out;
}

std::expected<std::filesystem::path, PathError> resolve_in_workspace(const std::filesystem::path& base,
                                                                     const std::optional<std::filesystem::path>& root,
                                                                     std::string_view input, bool allow_missing) {
  auto r = resolve_with_root(base, root, input, allow_missing);
  if (!r) return std::unexpected(std::move(r.error()));
  return std::move(r->path);
}

std::expected<std::filesystem::path, PathError> resolve_unconfined(const std::filesystem::path& base,
                                                                   std::string_view input, bool allow_missing) {
  return resolve_in_workspace(base, std::nullopt, input, allow_missing);
}

std::optional<std::string> relative_slash_path(const std::filesystem::path& path, const std::filesystem::path& root) {
  auto rest = below(path, root);
  if (!rest) return std::nullopt;
  std::string out;
  for (const auto& c : *rest) {
    if (c == "." || c == "..") continue;
    if (!out.empty()) out += '/';
    out += c;
  }
  return utf8::lossy(out);
}

std::string relative_display(const std::filesystem::path& path, const std::filesystem::path& root) {
  auto rest = below(path, root);
  if (!rest) return utf8::lossy(path.native());
  if (rest->empty()) return ".";
  std::string out;
  for (const auto& c : *rest) {
    if (!out.empty()) out += '/';
    out += c;
  }
  return utf8::lossy(out);
}

std::optional<std::string> home_dir() {
  const char* home = std::getenv("HOME");
  if (!home || !*home || !utf8::is_valid(home)) return std::nullopt;
  return std::string(home);
}

std::expected<RootDir, PathError> RootDir::open(const std::filesystem::path& canonical_root) {
  Fd fd(::open(canonical_root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) {
    int err = errno;
    return std::unexpected(unresolvable(utf8::lossy(canonical_root.native()), "workspace root: " + os_text(err)));
  }
  return RootDir(std::move(fd), canonical_root.native());
}

namespace {

constexpr int kAlwaysFlags = O_CLOEXEC | O_NOCTTY;

long sys_openat2(int dirfd, const char* path, const open_how& how) {
#ifdef SYS_openat2
  return ::syscall(SYS_openat2, dirfd, path, &how, sizeof how);
#else
  return ::syscall(437, dirfd, path, &how, sizeof how);
#endif
}

open_how how_for(int flags, mode_t mode, std::uint64_t resolve) {
  open_how how{};
  // O_NONBLOCK: opening a named pipe must not hang waiting for its other end; dropped after the check.
  how.flags = static_cast<std::uint64_t>(flags | kAlwaysFlags | O_NONBLOCK);
  // openat2 refuses O_PATH with any flag but these three (EINVAL), and none of the others means anything there.
  if (flags & O_PATH) how.flags = static_cast<std::uint64_t>((flags & (O_DIRECTORY | O_NOFOLLOW)) | O_PATH | O_CLOEXEC);
  // O_TMPFILE includes O_DIRECTORY's bit: test it whole. openat2 refuses a mode without a creation.
  bool creates = (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE;
  how.mode = creates ? mode : 0;
  how.resolve = resolve;
  return how;
}

// Refuses the odd file types and puts back the caller's blocking mode.
std::expected<Fd, PathError> checked(Fd fd, const std::string& display, int flags) {
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(unresolvable(display, os_text(errno)));
  if (auto what = odd_type(st.st_mode); !what.empty())
    return std::unexpected(unresolvable(display, odd_type_reason(display, what)));
  // F_SETFL sets only the status flags (append, async, direct, noatime, nonblock), all of which the
  // caller's flags state: no F_GETFL needed.
  if (!(flags & O_NONBLOCK) && !(flags & O_PATH)) (void)::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

// A failed open beneath `dirfd`: what the error means for the caller.
PathError open_error(int err, const std::string& display, std::string_view root, int dirfd, const std::string& rel) {
  switch (err) {
    case ENOENT:
    case ENOTDIR: {
      struct stat st{};
      // A directory swapped for a link to a file reads as ENOTDIR: say what happened.
      if (dirfd >= 0 && ::fstatat(dirfd, rel.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
        return unresolvable(display, std::string(kSwapped));
      return not_found(display);
    }
    case ELOOP: return unresolvable(display, std::string(kSwapped));
    case EXDEV: return outside(display, root);
    case ENXIO: {
      // A named pipe without a reader or a socket: name the type rather than "No such device".
      struct stat st{};
      if (dirfd >= 0 && ::fstatat(dirfd, rel.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
        if (auto what = odd_type(st.st_mode); !what.empty()) return unresolvable(display, odd_type_reason(display, what));
      return unresolvable(display, os_text(err));
    }
    default: return unresolvable(display, os_text(err));
  }
}

}  // namespace

std::expected<Fd, PathError> open_resolved(const RootDir& root, const std::filesystem::path& resolved, int flags,
                                           mode_t mode) {
  const std::string& display = resolved.native();
  if (!within(display, root.path()) || !display.starts_with('/')) return std::unexpected(outside(display, root.path()));
  std::string rel = display.substr(root.path() == "/" ? 1 : root.path().size());
  while (rel.starts_with('/')) rel.erase(0, 1);
  if (rel.empty()) rel = ".";
  open_how how = how_for(flags, mode, RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS);
  long fd = sys_openat2(root.fd(), rel.c_str(), how);
  if (fd < 0) {
    int err = errno;
    if (err == ENOSYS) return detail::open_beneath_by_walk(root, display, rel, flags, mode);
    return std::unexpected(open_error(err, display, root.path(), root.fd(), rel));
  }
  return checked(Fd(static_cast<int>(fd)), display, flags);
}

std::expected<Fd, PathError> open_resolved(const std::filesystem::path& canonical_root,
                                           const std::filesystem::path& resolved, int flags, mode_t mode) {
  auto root = RootDir::open(canonical_root);
  if (!root) return std::unexpected(std::move(root.error()));
  return open_resolved(*root, resolved, flags, mode);
}

std::expected<Fd, PathError> open_unconfined(const std::filesystem::path& resolved, int flags, mode_t mode) {
  const std::string& display = resolved.native();
  open_how how = how_for(flags, mode, RESOLVE_NO_MAGICLINKS);
  long fd = sys_openat2(AT_FDCWD, display.c_str(), how);
  if (fd < 0 && errno == ENOSYS) fd = ::open(display.c_str(), static_cast<int>(how.flags), how.mode);
  if (fd < 0) {
    int err = errno;
    // Links are followed here, so ELOOP is a loop or a magic link, not a swap.
    if (err == ELOOP) return std::unexpected(unresolvable(display, os_text(err)));
    return std::unexpected(open_error(err, display, {}, AT_FDCWD, display));
  }
  return checked(Fd(static_cast<int>(fd)), display, flags);
}

std::expected<Fd, PathError> open_or_create_dir(const RootDir& root, const std::filesystem::path& resolved_dir) {
  auto direct = open_resolved(root, resolved_dir, O_PATH | O_DIRECTORY);
  if (direct || direct.error().kind != PathError::Kind::NotFound) return direct;
  const std::string& display = resolved_dir.native();
  std::string rel = display.substr(root.path() == "/" ? 1 : root.path().size());
  Components comps = split(rel);
  std::erase(comps, std::string("."));
  Fd dir(::fcntl(root.fd(), F_DUPFD_CLOEXEC, 0));
  if (!dir.valid()) return std::unexpected(unresolvable(display, os_text(errno)));
  constexpr int kDirFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  for (const std::string& c : comps) {
    if (c == "..") return std::unexpected(outside(display, root.path()));
    Fd next(::openat(dir.get(), c.c_str(), kDirFlags));
    if (!next.valid() && errno == ENOENT) {
      // Another writer may create it first: EEXIST is as good as success.
      if (::mkdirat(dir.get(), c.c_str(), 0777) != 0 && errno != EEXIST)
        return std::unexpected(unresolvable(display, os_text(errno)));
      next = Fd(::openat(dir.get(), c.c_str(), kDirFlags));
    }
    if (!next.valid()) return std::unexpected(open_error(errno, display, root.path(), dir.get(), c));
    dir = std::move(next);
  }
  return dir;
}

std::expected<Fd, PathError> open_child(int dir_fd, const std::string& display, const std::string& name, int flags,
                                        mode_t mode) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos)
    return std::unexpected(unresolvable(display, "not a single file name"));
  open_how how = how_for(flags | O_NOFOLLOW, mode, 0);
  Fd fd(::openat(dir_fd, name.c_str(), static_cast<int>(how.flags), how.mode));
  if (!fd.valid()) {
    int err = errno;
    return std::unexpected(open_error(err, display, {}, dir_fd, name));
  }
  return checked(std::move(fd), display, flags);
}

namespace detail {

std::expected<Fd, PathError> open_beneath_by_walk(const RootDir& root, const std::string& display,
                                                  const std::string& relative, int flags, mode_t mode) {
  Components comps = split(relative);
  std::erase(comps, std::string("."));
  Fd dir(::fcntl(root.fd(), F_DUPFD_CLOEXEC, 0));
  if (!dir.valid()) return std::unexpected(unresolvable(display, os_text(errno)));
  open_how how = how_for(flags, mode, 0);
  if (comps.empty()) {
    Fd fd(::openat(dir.get(), ".", static_cast<int>(how.flags), how.mode));
    if (!fd.valid()) return std::unexpected(open_error(errno, display, root.path(), -1, "."));
    return checked(std::move(fd), display, flags);
  }
  for (std::size_t i = 0; i < comps.size(); ++i) {
    // A resolved path has no "..": one here could only climb out.
    if (comps[i] == "..") return std::unexpected(outside(display, root.path()));
    bool last = i + 1 == comps.size();
    int f = last ? static_cast<int>(how.flags) | O_NOFOLLOW : O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    Fd next(::openat(dir.get(), comps[i].c_str(), f, last ? how.mode : 0));
    if (!next.valid()) return std::unexpected(open_error(errno, display, root.path(), dir.get(), comps[i]));
    if (last) return checked(std::move(next), display, flags);
    dir = std::move(next);
  }
  return std::unexpected(not_found(display));
}

}  // namespace detail

}  // namespace corvane::core::path
