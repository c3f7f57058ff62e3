// Coverage-guided fuzzing of the model page readers: never crash, never hang, keep every promise of
// model_page_checks.h.
#include <cstdio>
#include <cstdlib>

#include "fuzz/model_page_checks.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view page(reinterpret_cast<const char*>(data), size);
  if (const char* broken = corvane::settings::page_fuzz::broken_promise(page)) {
    std::fprintf(stderr, "broken promise: %s\ninput: %.*s\n", broken, static_cast<int>(size), page.data());
    std::abort();
  }
  return 0;
}
