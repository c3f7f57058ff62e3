#include "settings/unicode_text.h"

#include <cstdint>

namespace corvane::settings::unicode_text {
namespace {

bool is_white_space(std::uint32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Decodes one well-formed UTF-8 sequence at `i`; length 0 when the bytes there are ill-formed.
struct Decoded {
  std::uint32_t code_point;
  std::size_t length;
};

Decoded decode_at(std::string_view s, std::size_t i) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = byte(i);
  if (c < 0x80) return {c, 1};
  std::size_t len;
  std::uint32_t cp;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    cp = c & 0x0F;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    cp = c & 0x07;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return {0, 0};
  }
  if (s.size() - i < len) return {0, 0};
  if (byte(i + 1) < lo || byte(i + 1) > hi) return {0, 0};
  cp = (cp << 6) | (byte(i + 1) & 0x3F);
  for (std::size_t k = 2; k < len; ++k) {
    if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) return {0, 0};
    cp = (cp << 6) | (byte(i + k) & 0x3F);
  }
  return {cp, len};
}

// The start of the character that ends just before `end`, if it is a well-formed one.
Decoded decode_before(std::string_view s, std::size_t end, std::size_t& start) {
  for (std::size_t len = 1; len <= 4 && len <= end; ++len) {
    Decoded d = decode_at(s, end - len);
    if (d.length == len) {
      start = end - len;
      return d;
    }
  }
  return {0, 0};
}

}  // namespace

std::string_view trim(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    Decoded d = decode_at(text, begin);
    if (d.length == 0 || !is_white_space(d.code_point)) break;
    begin += d.length;
  }
  std::size_t end = text.size();
  while (end > begin) {
    std::size_t start = end;
    Decoded d = decode_before(text, end, start);
    if (d.length == 0 || start < begin || !is_white_space(d.code_point)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::size_t valid_utf8_prefix(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    Decoded d = decode_at(bytes, i);
    if (d.length == 0) break;
    i += d.length;
  }
  return i;
}

std::string take_chars_lossy(std::string_view bytes, std::size_t count) {
  std::string out;
  std::size_t i = 0;
  for (std::size_t taken = 0; taken < count && i < bytes.size(); ++taken) {
    Decoded d = decode_at(bytes, i);
    if (d.length == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(bytes.substr(i, d.length));
      i += d.length;
    }
  }
  return out;
}

}  // namespace corvane::settings::unicode_text
