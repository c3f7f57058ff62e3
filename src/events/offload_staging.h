#pragma once
// The staging folder of a scope's offload store (scope folder / offload / .staging): temporary files
// that become blobs only by a rename on the same volume, and the sweep that removes the ones left behind
// by processes that have ended.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <system_error>

namespace corvane {
class Clock;
}

namespace corvane::events::offload {

// A temporary file of another process is an orphan once it is this many whole seconds old.
inline constexpr std::uint64_t STAGING_ORPHAN_AGE_SECS = 300;

// The offload store's I/O error: a kind and a message. InvalidData, InvalidInput and Other are the
// store's own refusals; Os carries the operating system's error unchanged.
struct IoError {
  enum class Kind { InvalidData, Os, InvalidInput, Other };
  Kind kind = Kind::Os;
  std::error_code code;  // set for Os
  std::string detail;

  std::string message() const;
};

// A temporary file created new and open for reading and writing; closed when destroyed.
class StagingFile {
 public:
  StagingFile(std::filesystem::path path, int fd) : path_(std::move(path)), fd_(fd) {}
  StagingFile(StagingFile&& other) noexcept;
  StagingFile& operator=(StagingFile&& other) noexcept;
  StagingFile(const StagingFile&) = delete;
  StagingFile& operator=(const StagingFile&) = delete;
  ~StagingFile();

  const std::filesystem::path& path() const { return path_; }
  int fd() const { return fd_; }
  // Gives up ownership of the descriptor.
  int release();

 private:
  std::filesystem::path path_;
  int fd_ = -1;
};

// scope folder / "offload" / ".staging"; creates nothing.
std::filesystem::path staging_dir(const std::filesystem::path& scope_dir);

// Creates the folder (and parents) if missing, then a new file named
// "<pid>-<counter>-<nanoseconds since the epoch>.tmp". Fails with InvalidData when the clock reads before
// 1970, otherwise with the operating system's error.
std::expected<StagingFile, IoError> create_staging_file(const std::filesystem::path& staging_folder,
                                                        const Clock& clock);
std::expected<StagingFile, IoError> create_staging_file(const std::filesystem::path& staging_folder);

// Removes files of other processes that are at least STAGING_ORPHAN_AGE_SECS old from the scope folder's
// staging folder; returns how many were removed. A missing folder is 0; only a failure to list the
// folder is an error. Files named after the current process are never touched.
std::expected<std::uint64_t, IoError> sweep_staging(const std::filesystem::path& scope_dir, const Clock& clock);
std::expected<std::uint64_t, IoError> sweep_staging(const std::filesystem::path& scope_dir);

}  // namespace corvane::events::offload
