// Coverage-guided fuzzing of the URL reader (agents' URLs, Location headers): never crash, and every
// URL it accepts reads back to itself, with a host fit to be compared and connected to.
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "net/url.h"

namespace {

const char* broken_promise(std::string_view text) {
  using corvane::net::Url;
  static const Url base = *Url::parse("https://base.example:8443/a/b?q#f");
  for (int relative = 0; relative < 2; ++relative) {
    auto url = relative ? Url::parse(text, base) : Url::parse(text);
    if (!url) continue;
    auto again = Url::parse(url->href());
    if (!again) return "a serialised URL does not parse again";
    if (again->href() != url->href()) return "a serialised URL reads back differently";
    if (url->host().empty()) return "a URL without a host";
    if (url->path().empty() || url->path().front() != '/') return "a path without its leading slash";
    if (url->host_kind() == Url::HostKind::domain) {
      for (char c : url->host())
        if ((c >= 'A' && c <= 'Z') || static_cast<unsigned char>(c) <= 0x20 || c == '/' || c == ':' || c == '@' ||
            static_cast<unsigned char>(c) >= 0x7F)
          return "a domain host with a byte unfit for comparison";
    } else if (!url->ip()) {
      return "a literal host without its address";
    }
  }
  return nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (const char* broken = broken_promise(text)) {
    std::fprintf(stderr, "broken promise: %s\ninput: %.*s\n", broken, static_cast<int>(size), text.data());
    std::abort();
  }
  return 0;
}
