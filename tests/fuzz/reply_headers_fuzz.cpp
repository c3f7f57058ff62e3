// Coverage-guided fuzzing of what the router reads from an upstream's reply head: Retry-After values
// (seconds or HTTP dates) and Set-Cookie values through the plan client's cookie jar. Never crash; a wait
// is always 1 to 300 s; a Cookie header that leaves the jar is visible ASCII made only of Cloudflare
// cookies.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "router/cookie_jar.h"
#include "router/http_date.h"
#include "router/upstream_http.h"

namespace {

using namespace corvane::router;

const char* broken_promise(std::string_view text) {
  const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000));
  // Each line is one header value.
  std::vector<std::string_view> lines;
  for (std::size_t start = 0; start <= text.size();) {
    const auto end = text.find('\n', start);
    lines.push_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  for (std::string_view line : lines) {
    if (auto wait = upstream_http::parse_retry_after(line, now)) {
      if (*wait < std::chrono::seconds(1) || *wait > std::chrono::seconds(300)) return "a wait outside 1..300 s";
    }
    (void)http_date::parse(line, now);
  }

  cookie_jar::CookieJar jar(std::make_shared<corvane::ManualClock>(now));
  jar.store(lines, "https://chatgpt.com/backend-api/codex/responses");
  for (std::string_view url : {"https://chatgpt.com/backend-api/codex/x", "https://a.chatgpt.com/", "https://chatgpt.com/"}) {
    auto header = jar.cookies(url);
    if (!header) continue;
    if (header->empty()) return "an empty Cookie header";
    std::string_view rest = *header;
    while (true) {
      const auto semi = rest.find("; ");
      const std::string_view piece = rest.substr(0, semi);
      const auto eq = piece.find('=');
      if (eq == std::string_view::npos) return "a cookie without its \"=\"";
      if (!cookie_jar::is_cloudflare_cookie(piece.substr(0, eq))) return "a foreign cookie let out";
      for (unsigned char c : piece)
        if (c != '\t' && (c < 0x20 || c > 0x7E)) return "a byte outside visible ASCII let out";
      if (semi == std::string_view::npos) break;
      rest.remove_prefix(semi + 2);
    }
  }
  if (jar.cookies("https://openai.com/") || jar.cookies("http://chatgpt.com/")) return "a cookie out of scope";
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
