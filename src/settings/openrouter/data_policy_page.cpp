#include "settings/openrouter/data_policy_page.h"

namespace corvane::settings::data_policy {

std::string unescape_page(std::string_view page) {
  std::string once;
  once.reserve(page.size());
  for (std::size_t i = 0; i < page.size(); ++i) {
    once += page[i];
    if (page[i] == '\\' && i + 1 < page.size() && page[i + 1] == '\\') ++i;
  }
  std::string twice;
  twice.reserve(once.size());
  for (std::size_t i = 0; i < once.size(); ++i) {
    if (once[i] == '\\' && i + 1 < once.size() && once[i + 1] == '"') continue;
    twice += once[i];
  }
  return twice;
}

std::optional<std::string_view> object_after(std::string_view text, std::size_t pos) {
  if (pos > text.size()) return std::nullopt;
  const std::size_t open = text.find('{', pos);
  if (open == std::string_view::npos) return std::nullopt;
  std::size_t depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (std::size_t i = open; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '{') {
      ++depth;
    } else if (c == '}') {
      if (--depth == 0) return text.substr(open, i - open + 1);
    }
  }
  return std::nullopt;
}

ObjectFinder::ObjectFinder(std::string_view text, std::size_t from) : text_(text), from_(std::min(from, text.size())) {
  const std::size_t n = text.size();
  // Positions are held in 32 bits; a text too long for them (far beyond any page read) is scanned plainly.
  if (n >= kNone - 2) from_ = n;
  const std::size_t count = n - from_ + 2;
  close_.assign(count, kNone);
  // Rolling values of "the first unescaped quote at or after i, reading from i inside a string".
  std::uint32_t quote_at_1 = kNone;  // for i + 1
  std::uint32_t quote_at_2 = kNone;  // for i + 2
  for (std::size_t i = n; i-- > from_;) {
    const char c = text[i];
    const std::size_t k = i - from_;
    // The object content starting at i: its closing brace, skipping nested objects and strings by the
    // answers already known for later positions.
    std::uint32_t close = kNone;
    if (c == '}') {
      close = static_cast<std::uint32_t>(i);
    } else if (c == '{') {
      const std::uint32_t inner = close_[k + 1];
      if (inner != kNone && inner + 1 < n) close = close_[inner + 1 - from_];
    } else if (c == '"') {
      if (quote_at_1 != kNone && quote_at_1 + 1 < n) close = close_[quote_at_1 + 1 - from_];
    } else {
      close = close_[k + 1];
    }
    close_[k] = close;
    const std::uint32_t quote_here = c == '"' ? static_cast<std::uint32_t>(i) : c == '\\' ? quote_at_2 : quote_at_1;
    quote_at_2 = quote_at_1;
    quote_at_1 = quote_here;
  }
}

std::optional<std::string_view> ObjectFinder::object_after(std::size_t pos) const {
  if (pos < from_ || pos >= text_.size()) return data_policy::object_after(text_, pos);
  if (pos < searched_from_ || pos > brace_) {
    const std::size_t found = text_.find('{', pos);
    brace_ = found == std::string_view::npos ? text_.size() : found;
  }
  searched_from_ = pos;
  const std::size_t open = brace_;
  if (open + 1 >= text_.size()) return std::nullopt;
  const std::uint32_t close = close_[open + 1 - from_];
  if (close == kNone) return std::nullopt;
  return text_.substr(open, close - open + 1);
}

}  // namespace corvane::settings::data_policy
