#include "base/fs_util.h"

#include <algorithm>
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

}  // namespace corvane::fs_util
