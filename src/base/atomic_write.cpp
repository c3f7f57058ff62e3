#include "base/atomic_write.h"

#include "base/fd.h"
#include "base/fs_util.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <string>

namespace corvane::fs_util {
namespace {

std::atomic<std::uint64_t> g_temp_counter{0};

std::unexpected<IoError> os_error(int err, std::string what) {
  return std::unexpected(IoError::from_errno(err, std::move(what)));
}

constexpr std::size_t kRandomBytes = 6;
// Another process may hold a name by chance, or someone may have planted files; a few fresh names
// get past any of that, while a folder that refuses every name still fails quickly.
constexpr int kCreateAttempts = 8;

// Hex of bytes from the kernel's random source, so that no one can know a temporary name in advance.
std::string random_part() {
  std::uint8_t buf[kRandomBytes];
  std::size_t got = 0;
  while (got < sizeof buf) {
    ssize_t r = ::getrandom(buf + got, sizeof buf - got, GRND_NONBLOCK);
    if (r > 0) {
      got += static_cast<std::size_t>(r);
      continue;
    }
    if (r < 0 && errno == EINTR) continue;
    // No entropy yet (early boot): the clock still varies between attempts, and EEXIST brings a retry.
    std::uint64_t t = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    for (std::size_t i = got; i < sizeof buf; ++i) buf[i] = static_cast<std::uint8_t>(t >> (8 * (i % 8)));
    break;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * sizeof buf);
  for (std::uint8_t b : buf) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

// Creates a fresh temporary sibling of `target` and names it in `tmp`; returns the descriptor, or -1
// with errno set. O_EXCL never opens what is already there, a planted symlink included.
int create_temp(const std::filesystem::path& target, mode_t mode, std::filesystem::path& tmp) {
  for (int attempt = 1;; ++attempt) {
    tmp = atomic_write_temp_path(target);
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd >= 0 || errno != EEXIST || attempt == kCreateAttempts) return fd;
  }
}

}  // namespace

std::filesystem::path atomic_write_temp_path(const std::filesystem::path& target) {
  std::uint64_t n = g_temp_counter.fetch_add(1, std::memory_order_relaxed);
  std::string name = target.stem().string() + ".json.tmp." + std::to_string(::getpid()) + "." + std::to_string(n) +
                     "." + random_part();
  return target.parent_path() / name;
}

std::expected<void, IoError> atomic_write(const std::filesystem::path& target, std::string_view bytes,
                                          AtomicWriteOptions options) {
  std::filesystem::path tmp;
  const mode_t mode = options.secret ? 0600 : 0666;
  Fd fd(create_temp(target, mode, tmp));
  if (fd.get() < 0) return os_error(errno, "create " + tmp.string());

  auto fail = [&](int err, std::string what) {
    if (fd.get() >= 0) fd.close();
    ::unlink(tmp.c_str());
    return os_error(err, std::move(what));
  };

  if (options.secret && ::fchmod(fd.get(), 0600) != 0) return fail(errno, "chmod " + tmp.string());
  if (auto written = write_all(fd.get(), bytes, tmp); !written) {
    return fail(written.error().raw_os_error(), "write " + tmp.string());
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
