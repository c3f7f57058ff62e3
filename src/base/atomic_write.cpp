#include "base/atomic_write.h"

#include "base/fd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>

namespace corvane::fs_util {
namespace {

std::atomic<std::uint64_t> g_temp_counter{0};

std::unexpected<IoError> os_error(int err, std::string what) {
  return std::unexpected(IoError::from_errno(err, std::move(what)));
}

}  // namespace

std::filesystem::path atomic_write_temp_path(const std::filesystem::path& target) {
  std::uint64_t n = g_temp_counter.fetch_add(1, std::memory_order_relaxed);
  std::string name = target.stem().string() + ".json.tmp." + std::to_string(::getpid()) + "." + std::to_string(n);
  return target.parent_path() / name;
}

std::expected<void, IoError> atomic_write(const std::filesystem::path& target, std::string_view bytes,
                                          AtomicWriteOptions options) {
  const std::filesystem::path tmp = atomic_write_temp_path(target);
  const mode_t mode = options.secret ? 0600 : 0666;
  Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
  if (fd.get() < 0) return os_error(errno, "create " + tmp.string());

  auto fail = [&](int err, std::string what) {
    if (fd.get() >= 0) fd.close();
    ::unlink(tmp.c_str());
    return os_error(err, std::move(what));
  };

  if (options.secret && ::fchmod(fd.get(), 0600) != 0) return fail(errno, "chmod " + tmp.string());
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    ssize_t w = ::write(fd.get(), p, left);
    if (w < 0) {
      if (errno == EINTR) continue;
      return fail(errno, "write " + tmp.string());
    }
    p += w;
    left -= static_cast<std::size_t>(w);
  }
  if (::fsync(fd.get()) != 0) return fail(errno, "flush " + tmp.string());
  if (fd.close() != 0) return fail(errno, "close " + tmp.string());
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    return fail(errno, "rename " + tmp.string() + " to " + target.string());
  }

  // The rename is durable only once the folder's entry is on disk.
  std::filesystem::path dir = target.parent_path();
  if (dir.empty()) dir = ".";
  Fd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dfd.get() < 0) return os_error(errno, "open folder " + dir.string() + " to flush it after replacing " + target.string());
  if (::fsync(dfd.get()) != 0) {
    return os_error(errno, "flush folder " + dir.string() + " after replacing " + target.string());
  }
  return {};
}

}  // namespace corvane::fs_util
