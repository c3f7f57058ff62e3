#pragma once
// File-system helpers shared by every component.
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <string_view>
#include <system_error>

#include "base/io_error.h"

namespace corvane::fs_util {

// Removes a folder and everything in it, retrying while the removal fails in a way that a moment's wait
// may cure (files still held open by readers or the operating system): the folder is not empty
// (something was created in it meanwhile), access denied (EACCES/EPERM) or busy (EBUSY/ETXTBSY). At most
// 12 attempts; before retry k+1 it sleeps min(25·k, 250) ms, 1,625 ms in all. A folder that does not
// exist counts as removed, on any attempt. Returns the first error that is not retryable, or the 12th.
// Sleeps on the calling thread: from async code, call it on the blocking pool.
std::expected<void, IoError> remove_dir_all_retrying(const std::filesystem::path& dir);

// The same with the removal and the sleep supplied by the caller (tests count attempts and waits).
struct RemoveDirHooks {
  // One attempt; returns the error of the attempt, or no error.
  std::function<std::error_code(const std::filesystem::path&)> remove_all;
  std::function<void(std::chrono::milliseconds)> sleep;
};
std::expected<void, IoError> remove_dir_all_retrying(const std::filesystem::path& dir, const RemoveDirHooks& hooks);

// Writes all of `bytes` to `fd`, retrying short and interrupted writes. The error names `path`.
std::expected<void, IoError> write_all(int fd, std::string_view bytes, const std::filesystem::path& path);

// Durable replace: flushes the open file `fd` (created at `from`) to disk, closes it, renames it to `to`
// (replacing what is there) and flushes `to`'s folder so that the rename itself survives a crash. `fd` is
// closed whatever happens; the first failure is returned and the later steps are skipped.
std::expected<void, IoError> durable_rename(int fd, const std::filesystem::path& from, const std::filesystem::path& to);

// Creates `dir` and its missing ancestors with mode 0700, and closes `dir` itself to everyone but its owner
// when it already exists (a folder made by an earlier version, or by hand). A link or a file in its place is
// refused. For folders that hold full copies of the user's data or secrets.
std::expected<void, IoError> ensure_private_dir(const std::filesystem::path& dir);

}  // namespace corvane::fs_util
