#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/fs_util.h"

namespace corvane::fs_util {

std::expected<void, IoError> durable_rename(int fd, const std::filesystem::path& from, const std::filesystem::path& to) {
  auto fail = [fd](int err, std::string context) {
    ::close(fd);
    return std::unexpected(IoError::from_errno(err, std::move(context)));
  };
  if (::fsync(fd) != 0) return fail(errno, "flush " + from.string());
  if (::close(fd) != 0) return std::unexpected(IoError::from_errno(errno, "close " + from.string()));
  if (::rename(from.c_str(), to.c_str()) != 0)
    return std::unexpected(IoError::from_errno(errno, "rename " + from.string() + " to " + to.string()));
  // The content is on disk already; the rename is durable once the folder holding the new name is
  // flushed (a second flush of the file would only cost another journal commit).
  std::filesystem::path dir = to.has_parent_path() ? to.parent_path() : std::filesystem::path(".");
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return std::unexpected(IoError::from_errno(errno, "open folder " + dir.string()));
  int rc = ::fsync(dfd);
  int err = errno;
  ::close(dfd);
  if (rc != 0) return std::unexpected(IoError::from_errno(err, "flush folder " + dir.string()));
  return {};
}

}  // namespace corvane::fs_util
