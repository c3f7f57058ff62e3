#include "router/text.h"

namespace corvane::router::text {

namespace {

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The largest position not above `limit` that does not fall inside a character.
std::size_t boundary_at_or_before(std::string_view text, std::size_t limit) {
  std::size_t p = limit;
  while (p > 0 && p < text.size() && is_continuation(text[p])) --p;
  return p;
}

}  // namespace

std::string truncate_ellipsis(std::string_view text, std::size_t budget) {
  if (text.size() <= budget) return std::string(text);
  constexpr std::string_view kEllipsis = "\xE2\x80\xA6";
  if (budget >= kEllipsis.size()) {
    std::string out(text.substr(0, boundary_at_or_before(text, budget - kEllipsis.size())));
    out += kEllipsis;
    return out;
  }
  return std::string(text.substr(0, boundary_at_or_before(text, budget)));
}

}  // namespace corvane::router::text
