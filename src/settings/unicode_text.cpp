#include "settings/unicode_text.h"

#include "base/utf8.h"

namespace corvane::settings::unicode_text {

std::string_view trim(std::string_view text) { return utf8::trim_white_space(text); }

std::size_t valid_utf8_prefix(std::string_view bytes) { return utf8::valid_prefix(bytes); }

std::string take_chars_lossy(std::string_view bytes, std::size_t count) {
  std::string out;
  std::size_t i = 0;
  for (std::size_t taken = 0; taken < count && i < bytes.size(); ++taken) {
    const utf8::Sequence seq = utf8::decode_at(bytes, i);
    if (seq.length == 0) {
      // One U+FFFD per ill-formed byte, so a count of characters is a bound on the bytes read.
      out += utf8::kReplacement;
      ++i;
    } else {
      out.append(bytes.substr(i, seq.length));
      i += seq.length;
    }
  }
  return out;
}

}  // namespace corvane::settings::unicode_text
