// Coverage-guided fuzzing of loading settings.json from a real data folder: never crash, never write,
// keep every promise of settings_load_checks.h.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "fuzz/settings_load_checks.h"

namespace {

const std::filesystem::path& fuzz_dir() {
  static const std::filesystem::path dir = [] {
    std::string tmpl = (std::filesystem::temp_directory_path() / "settings-load-fuzz-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    return std::filesystem::path(tmpl);
  }();
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (const char* broken = corvane::settings::fuzz::broken_promise(text, fuzz_dir())) {
    std::fprintf(stderr, "broken promise: %s\ninput: %.*s\n", broken, static_cast<int>(size), text.data());
    std::abort();
  }
  return 0;
}
