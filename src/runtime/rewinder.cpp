#include "runtime/rewinder.h"

#include <algorithm>
#include <utility>

#include "base/utf8.h"

namespace corvane::runtime::rewinder {

asio::awaitable<void> notify_restored_files(std::weak_ptr<FileListener> listener, std::vector<RestoredFile> files) {
  auto l = listener.lock();
  if (!l) co_return;
  for (RestoredFile& f : files) {
    auto op = l->file_restored(true, f.value, std::move(f.path));
    co_await std::move(op);
  }
}

std::string slash_path(const std::filesystem::path& path) {
  std::string text = utf8::lossy(path.native());
  std::replace(text.begin(), text.end(), '\\', '/');
  return text;
}

}  // namespace corvane::runtime::rewinder
