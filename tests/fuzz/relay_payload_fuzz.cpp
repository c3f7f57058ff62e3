// Coverage-guided fuzzing of the relay client's end-to-end payload and saved-state readers: never crash,
// never hang, keep every promise of relay_checks.h.
#include <cstdio>
#include <cstdlib>

#include "fuzz/relay_checks.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (const char* broken = corvane::relay::fuzz::broken_payload_promise(text)) {
    std::fprintf(stderr, "broken promise: %s\ninput: %.*s\n", broken, static_cast<int>(size), text.data());
    std::abort();
  }
  return 0;
}
