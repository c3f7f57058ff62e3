#pragma once
// UTF-8: the one validator, decoder, lossy reader and encoder. Well-formed means no overlong forms, no
// surrogates, nothing above U+10FFFF, no truncated sequences.
#include <cstddef>
#include <string>
#include <string_view>

namespace corvane::utf8 {

inline constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// One step of decoding at a byte offset.
struct Sequence {
  char32_t code_point = 0;
  std::size_t length = 0;  // bytes of the well-formed sequence there; 0 when it is ill-formed
  std::size_t bad = 0;     // when ill-formed: the maximal ill-formed subpart's length (at least 1)
};

// Decodes the sequence starting at `i`, which must be < s.size().
inline Sequence decode_at(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {b0, 1, 0};
  std::size_t len = 0;
  char32_t cp = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // the allowed range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2, cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3, cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;  // overlong
    if (b0 == 0xED) hi = 0x9F;  // surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4, cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;  // overlong
    if (b0 == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    return {0, 0, 1};
  }
  for (std::size_t k = 1; k < len; ++k) {
    if (i + k >= s.size()) return {0, 0, k};
    const auto c = static_cast<unsigned char>(s[i + k]);
    if (c < (k == 1 ? lo : 0x80) || c > (k == 1 ? hi : 0xBF)) return {0, 0, k};
    cp = (cp << 6) | (c & 0x3F);
  }
  return {cp, len, 0};
}

// The length of the longest well-formed prefix of `bytes`.
std::size_t valid_prefix(std::string_view bytes);
inline bool is_valid(std::string_view bytes) { return valid_prefix(bytes) == bytes.size(); }

// `bytes` with each maximal ill-formed subpart replaced by one U+FFFD (a truncated sequence is one
// U+FFFD; a byte that can start nothing is one U+FFFD each). The by-value form returns valid text
// without copying it.
std::string lossy(std::string bytes);
inline std::string lossy(std::string_view bytes) { return lossy(std::string(bytes)); }
inline std::string lossy(const char* bytes) { return lossy(std::string(bytes)); }

// Appends the encoding of `code_point` (a Unicode scalar value) to `out`.
void encode(char32_t code_point, std::string& out);

// The White_Space property.
bool is_white_space(char32_t code_point);
// `text` without white space at either end; bytes that are not UTF-8 are never white space.
std::string_view trim_white_space(std::string_view text);

}  // namespace corvane::utf8
