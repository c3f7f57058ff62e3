#include "tools/text.h"

#include <fmt/format.h>

#include "base/utf8.h"
#include "events/carried_records.h"

namespace corvane::tools::text {

namespace {

// The byte length of the first `count` characters of `text` (all of it when it is shorter).
std::size_t prefix_bytes(std::string_view text, std::size_t count) {
  std::size_t i = 0;
  for (std::size_t n = 0; n < count && i < text.size(); ++n) {
    const utf8::Sequence s = utf8::decode_at(text, i);
    i += s.length ? s.length : s.bad;
  }
  return i;
}

// `text` cut to `budget` characters with `suffix` appended, or `text` whole when it fits.
std::string clipped(std::string_view text, std::size_t budget, std::string_view suffix) {
  const std::size_t cut = prefix_bytes(text, budget);
  if (cut == text.size()) return std::string(text);
  std::string out(text.substr(0, cut));
  out += suffix;
  return out;
}

}  // namespace

std::size_t char_count(std::string_view text) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < text.size(); ++n) {
    const utf8::Sequence s = utf8::decode_at(text, i);
    i += s.length ? s.length : s.bad;
  }
  return n;
}

std::string first_line_clipped(std::string_view text, std::size_t budget) {
  std::string_view line = text.substr(0, text.find('\n'));
  if (line.size() < text.size() && !line.empty() && line.back() == '\r') line.remove_suffix(1);
  return clipped(utf8::trim_white_space(line), budget, "\u2026");
}

std::string numbered_line(std::uint64_t line_number, std::string_view line, std::size_t budget,
                          std::string_view suffix) {
  return fmt::format("{:>6}\t{}", line_number, clipped(line, budget, suffix));
}

std::vector<std::string> render_citations(std::span<const events::UrlCitation> citations) {
  std::vector<std::string> out;
  out.reserve(citations.size());
  for (const auto& c : citations) {
    out.push_back(c.title.empty() ? fmt::format("- {}", c.url.view())
                                  : fmt::format("- {} \u2014 {}", c.title, c.url.view()));
  }
  return out;
}

}  // namespace corvane::tools::text
