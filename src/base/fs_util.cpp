#include "base/fs_util.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

namespace corvane::fs_util {
namespace {

constexpr int kMaxAttempts = 12;

bool retryable(const std::error_code& ec) {
  return ec == std::errc::directory_not_empty || ec == std::errc::permission_denied ||
         ec == std::errc::operation_not_permitted || ec == std::errc::device_or_resource_busy ||
         ec == std::errc::text_file_busy;
}

std::error_code remove_all_once(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return ec;
}

}  // namespace

std::expected<void, IoError> remove_dir_all_retrying(const std::filesystem::path& dir) {
  return remove_dir_all_retrying(dir, RemoveDirHooks{remove_all_once, [](std::chrono::milliseconds d) {
                                                       std::this_thread::sleep_for(d);
                                                     }});
}

std::expected<void, IoError> remove_dir_all_retrying(const std::filesystem::path& dir, const RemoveDirHooks& hooks) {
  for (int attempt = 1;; ++attempt) {
    std::error_code ec = hooks.remove_all(dir);
    if (!ec) return {};
    if (ec == std::errc::no_such_file_or_directory) {
      // An entry inside may have vanished under a concurrent removal; only the folder itself being gone
      // means the work is done.
      std::error_code sec;
      if (!std::filesystem::exists(std::filesystem::symlink_status(dir, sec)) && !sec) return {};
      if (sec == std::errc::no_such_file_or_directory) return {};
    }
    if (attempt >= kMaxAttempts || !retryable(ec)) {
      return std::unexpected(IoError{ec, "remove folder " + dir.string()});
    }
    hooks.sleep(std::chrono::milliseconds(std::min(25 * attempt, 250)));
  }
}

std::expected<void, IoError> ensure_private_dir(const std::filesystem::path& dir) {
  std::filesystem::path prefix;
  for (const auto& part : dir) {
    prefix /= part;
    if (part.empty() || part == "/" || part == "." || part == "..") continue;
    if (::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(IoError::from_errno(errno, "create " + prefix.string()));
  }
  struct stat st;
  if (::lstat(dir.c_str(), &st) != 0) return std::unexpected(IoError::from_errno(errno, "inspect " + dir.string()));
  if (!S_ISDIR(st.st_mode)) return std::unexpected(IoError::from_errno(ENOTDIR, "create " + dir.string()));
  if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), st.st_mode & 0700) != 0) {
    return std::unexpected(IoError::from_errno(errno, "close " + dir.string() + " to other users"));
  }
  return {};
}

std::expected<void, IoError> write_all(int fd, std::string_view bytes, const std::filesystem::path& path) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::from_errno(errno, "write " + path.string()));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace corvane::fs_util
