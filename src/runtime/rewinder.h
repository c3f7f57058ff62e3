#pragma once
// What the rewinder tells about the files an apply restored: each one, in order and one at a time, to
// the file listener it holds weakly, before the rewind completes. And the forward-slash form paths are
// reported in.
#include <asio/awaitable.hpp>

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/compact_string.h"

namespace corvane::runtime::rewinder {

struct RestoredFile {
  CompactString path;
  std::array<std::uint8_t, 16> value{};  // the snapshot engine's description of this file's restore
};

class FileListener {
 public:
  virtual ~FileListener() = default;
  // One restored file; `restored` is always true from notify_restored_files.
  virtual asio::awaitable<void> file_restored(bool restored, std::array<std::uint8_t, 16> value, CompactString path) = 0;
};

// Reports every file in list order, awaiting each report before the next; nothing when the listener is
// gone. Completes when the list is done or the listener gone.
asio::awaitable<void> notify_restored_files(std::weak_ptr<FileListener> listener, std::vector<RestoredFile> files);

// The path's text with every backslash turned into a slash (bytes that are not UTF-8 become U+FFFD).
std::string slash_path(const std::filesystem::path& path);

}  // namespace corvane::runtime::rewinder
