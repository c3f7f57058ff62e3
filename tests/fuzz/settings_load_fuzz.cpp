// Coverage-guided fuzzing of loading settings.json from a real data folder: never crash, never write,
// keep every promise of settings_load_checks.h.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <system_error>

#include "fuzz/settings_load_checks.h"

namespace {

// The data folder the loads look at: one per process, made on its first input and removed when that
// process exits. afl++ forks the target for every batch of inputs, so a folder belongs to the process
// that made it, never to a parent or a sibling that shares the memory image; scripts/run-fuzz points
// TMPDIR at a folder of its own as well, which catches what a crashing run leaves.
class FuzzDir {
 public:
  FuzzDir() = default;
  FuzzDir(const FuzzDir&) = delete;
  FuzzDir& operator=(const FuzzDir&) = delete;
  ~FuzzDir() {
    std::error_code ec;
    if (owner_ == ::getpid()) std::filesystem::remove_all(dir_, ec);
  }

  const std::filesystem::path& get() {
    if (owner_ != ::getpid()) {
      std::string tmpl = (std::filesystem::temp_directory_path() / "settings-load-fuzz-XXXXXX").string();
      if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
      dir_ = tmpl;
      owner_ = ::getpid();
    }
    return dir_;
  }

 private:
  std::filesystem::path dir_;
  pid_t owner_ = 0;
};

FuzzDir g_dir;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (const char* broken = corvane::settings::fuzz::broken_promise(text, g_dir.get())) {
    std::fprintf(stderr, "broken promise: %s\ninput: %.*s\n", broken, static_cast<int>(size), text.data());
    std::abort();
  }
  return 0;
}
