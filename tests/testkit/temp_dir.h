#pragma once
// A fresh folder under the system temporary folder, removed with everything in it on destruction.
#include <filesystem>
#include <string_view>

namespace corvane::testkit {

class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "corvane-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Writes `bytes` to `path`, creating parent folders; fails the test on error.
void write_file(const std::filesystem::path& path, std::string_view bytes);
// Reads a whole file; fails the test on error.
std::string read_file(const std::filesystem::path& path);

}  // namespace corvane::testkit
