#include "snapshot/text.h"

#include <cstdint>

namespace corvane::snapshot::text {

namespace {

// Length of the valid UTF-8 sequence at the start of `s`, or 0 when it is invalid. `bad` receives how many
// bytes form the maximal invalid subpart (at least 1) in that case.
std::size_t valid_sequence(std::string_view s, std::size_t& bad) {
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c = b(0);
  bad = 1;
  if (c < 0x80) return 1;
  std::size_t len;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (std::size_t i = 1; i < len; ++i) {
    if (i >= s.size()) return 0;
    const unsigned char t = b(i);
    const unsigned char l = i == 1 ? lo : 0x80, h = i == 1 ? hi : 0xBF;
    if (t < l || t > h) return 0;
    bad = i + 1;
  }
  return len;
}

char32_t decode_at(std::string_view s, std::size_t len) {
  auto b = [&](std::size_t i) { return static_cast<char32_t>(static_cast<unsigned char>(s[i])); };
  switch (len) {
    case 1: return b(0);
    case 2: return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    case 3: return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    default: return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
  }
}

bool is_white(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  std::size_t bad = 0;
  for (std::size_t i = 0; i < bytes.size();) {
    std::size_t n = valid_sequence(bytes.substr(i), bad);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t bad = 0;
  for (std::size_t i = 0; i < bytes.size();) {
    std::size_t n = valid_sequence(bytes.substr(i), bad);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      i += bad;
    } else {
      out.append(bytes.substr(i, n));
      i += n;
    }
  }
  return out;
}

std::string_view trim_unicode(std::string_view s) {
  std::size_t bad = 0;
  while (!s.empty()) {
    std::size_t n = valid_sequence(s, bad);
    if (n == 0 || !is_white(decode_at(s, n))) break;
    s.remove_prefix(n);
  }
  while (!s.empty()) {
    // Step back to the start of the last sequence.
    std::size_t start = s.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 && s.size() - start < 4) --start;
    std::string_view last = s.substr(start);
    std::size_t n = valid_sequence(last, bad);
    if (n != last.size() || !is_white(decode_at(last, n))) break;
    s.remove_suffix(n);
  }
  return s;
}

std::vector<std::string> split_nul(std::string_view bytes) { return split_nul_raw(utf8_lossy(bytes)); }

std::vector<std::string> split_nul_raw(std::string_view bytes) {
  std::vector<std::string> out;
  std::string_view rest = bytes;
  while (!rest.empty()) {
    auto cut = rest.find('\0');
    std::string_view piece = rest.substr(0, cut);
    if (!piece.empty()) out.emplace_back(piece);
    if (cut == std::string_view::npos) break;
    rest.remove_prefix(cut + 1);
  }
  return out;
}

}  // namespace corvane::snapshot::text
