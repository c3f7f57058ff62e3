#include "events/offload_staging.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <string_view>

#include "base/clock.h"
#include "base/log/log.h"
#include "base/utf8.h"

namespace corvane::events::offload {

namespace {

constexpr std::string_view kTarget = "corvane_events::offload";

std::atomic<std::uint64_t> g_staging_counter{0};

IoError os_error(int err, std::string_view what, const std::filesystem::path& path) {
  std::error_code ec(err, std::generic_category());
  return IoError{IoError::Kind::Os, ec, fmt::format("{} {}: {}", what, path.string(), ec.message())};
}

std::string u128_to_string(unsigned __int128 v) {
  if (v == 0) return "0";
  char buf[40];
  int i = sizeof buf;
  while (v > 0) {
    buf[--i] = static_cast<char>('0' + static_cast<int>(v % 10));
    v /= 10;
  }
  return std::string(buf + i, sizeof buf - i);
}

// Whether the name says the file belongs to this process: its text before the first '-' is a decimal
// unsigned 32-bit number (an optional '+' allowed) equal to our pid.
bool owned_by(std::string_view name, std::uint32_t pid) {
  if (!utf8::is_valid(name)) return false;
  std::string_view head = name.substr(0, name.find('-'));
  if (!head.empty() && head.front() == '+') head.remove_prefix(1);
  if (head.empty()) return false;
  for (char c : head)
    if (c < '0' || c > '9') return false;
  std::uint32_t v = 0;
  auto [end, ec] = std::from_chars(head.data(), head.data() + head.size(), v);
  return ec == std::errc{} && end == head.data() + head.size() && v == pid;
}

}  // namespace

std::string IoError::message() const { return detail; }

StagingFile::StagingFile(StagingFile&& other) noexcept
    : path_(std::move(other.path_)), fd_(std::exchange(other.fd_, -1)) {}

StagingFile& StagingFile::operator=(StagingFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    path_ = std::move(other.path_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

StagingFile::~StagingFile() {
  if (fd_ >= 0) ::close(fd_);
}

int StagingFile::release() { return std::exchange(fd_, -1); }

std::filesystem::path staging_dir(const std::filesystem::path& scope_dir) {
  return scope_dir / "offload" / ".staging";
}

std::expected<StagingFile, IoError> create_staging_file(const std::filesystem::path& staging_folder,
                                                        const Clock& clock) {
  std::error_code ec;
  std::filesystem::create_directories(staging_folder, ec);
  if (ec) return std::unexpected(os_error(ec.value(), "cannot create staging folder", staging_folder));

  auto since_epoch = clock.now_system().time_since_epoch();
  if (since_epoch.count() < 0) {
    return std::unexpected(IoError{IoError::Kind::InvalidData, {},
                                   "system clock before unix epoch \xE2\x80\x94 refusing staging-file create"});
  }
  auto nanos = static_cast<unsigned __int128>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count());
  std::uint64_t counter = g_staging_counter.fetch_add(1, std::memory_order_relaxed);
  std::string name = fmt::format("{}-{}-{}.tmp", static_cast<std::uint32_t>(::getpid()), counter,
                                 u128_to_string(nanos));
  std::filesystem::path path = staging_folder / name;
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(os_error(errno, "cannot create staging file", path));
  return StagingFile(std::move(path), fd);
}

std::expected<StagingFile, IoError> create_staging_file(const std::filesystem::path& staging_folder) {
  return create_staging_file(staging_folder, *Clock::system());
}

std::expected<std::uint64_t, IoError> sweep_staging(const std::filesystem::path& scope_dir, const Clock& clock) {
  const std::filesystem::path dir = staging_dir(scope_dir);
  struct stat dir_st {};
  if (::stat(dir.c_str(), &dir_st) != 0) return 0;

  const auto now = clock.now_system();
  const auto pid = static_cast<std::uint32_t>(::getpid());

  DIR* d = ::opendir(dir.c_str());
  if (!d) return std::unexpected(os_error(errno, "cannot list staging folder", dir));
  std::uint64_t removed = 0;
  for (;;) {
    errno = 0;
    dirent* ent = ::readdir(d);
    if (!ent) {
      int err = errno;
      ::closedir(d);
      if (err != 0) return std::unexpected(os_error(err, "cannot list staging folder", dir));
      break;
    }
    std::string_view name = ent->d_name;
    if (name == "." || name == "..") continue;
    if (owned_by(name, pid)) continue;

    const std::filesystem::path path = dir / std::string(name);
    struct stat st {};
    if (::fstatat(::dirfd(d), ent->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      std::error_code ec(errno, std::generic_category());
      log::debug(kTarget, "sweep_staging: skipping unreadable directory entry", {{"err", ec.message()}});
      continue;
    }
    const auto mtime = std::chrono::system_clock::time_point(std::chrono::duration_cast<
        std::chrono::system_clock::duration>(std::chrono::seconds(st.st_mtim.tv_sec) +
                                             std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    if (mtime > now) {
      auto ahead = std::chrono::duration_cast<std::chrono::nanoseconds>(mtime - now);
      log::debug(kTarget, "sweep_staging: skipping (file timestamp in the future \xE2\x80\x94 clock skew)",
                 {{"path", path.string()},
                  {"err", fmt::format("modified {:.3f}s in the future", static_cast<double>(ahead.count()) / 1e9)}});
      continue;
    }
    const auto age = std::chrono::duration_cast<std::chrono::seconds>(now - mtime);
    if (static_cast<std::uint64_t>(age.count()) < STAGING_ORPHAN_AGE_SECS) continue;
    if (::unlinkat(::dirfd(d), ent->d_name, 0) != 0) {
      std::error_code ec(errno, std::generic_category());
      log::debug(kTarget, "sweep_staging: skipping (remove_file failed)",
                 {{"path", path.string()}, {"err", ec.message()}});
      continue;
    }
    ++removed;
  }
  return removed;
}

std::expected<std::uint64_t, IoError> sweep_staging(const std::filesystem::path& scope_dir) {
  return sweep_staging(scope_dir, *Clock::system());
}

}  // namespace corvane::events::offload
