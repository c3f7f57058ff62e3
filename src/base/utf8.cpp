#include "base/utf8.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace corvane::utf8 {

std::size_t valid_prefix(std::string_view bytes) {
  const char* const begin = bytes.data();
  const char* const end = begin + bytes.size();
  const char* p = begin;
  while (p < end) {
#if defined(__SSE2__)
    // Most text is long runs of ASCII: skipped 64, then 16 bytes at a time (a byte from 0x80 on shows its
    // high bit), up to the first byte that needs decoding.
    if (end - p >= 64) {
      const auto* v = reinterpret_cast<const __m128i*>(p);
      const __m128i any = _mm_or_si128(_mm_or_si128(_mm_loadu_si128(v), _mm_loadu_si128(v + 1)),
                                       _mm_or_si128(_mm_loadu_si128(v + 2), _mm_loadu_si128(v + 3)));
      if (_mm_movemask_epi8(any) == 0) {
        p += 64;
        continue;
      }
    }
    if (end - p >= 16) {
      const int high = _mm_movemask_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
      if (high == 0) {
        p += 16;
        continue;
      }
      p += __builtin_ctz(static_cast<unsigned>(high));
    }
#endif
    if (static_cast<unsigned char>(*p) < 0x80) {
      ++p;
      continue;
    }
    const Sequence seq = decode_at(bytes, static_cast<std::size_t>(p - begin));
    if (seq.length == 0) break;
    p += seq.length;
  }
  return static_cast<std::size_t>(p - begin);
}

std::string lossy(std::string bytes) {
  std::string_view s = bytes;
  // Most texts are valid: find the first fault without copying anything.
  std::size_t i = valid_prefix(s);
  if (i == s.size()) return bytes;
  std::string out;
  out.reserve(s.size() + 16);
  out.append(s.substr(0, i));
  while (i < s.size()) {
    const Sequence seq = decode_at(s, i);
    if (seq.length == 0) {
      out.append(kReplacement);
      i += seq.bad;
    } else {
      out.append(s.substr(i, seq.length));
      i += seq.length;
    }
  }
  return out;
}

void encode(char32_t cp, std::string& out) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trim_white_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const Sequence seq = decode_at(text, begin);
    if (seq.length == 0 || !is_white_space(seq.code_point)) break;
    begin += seq.length;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // The well-formed character ending exactly at `end`, if there is one.
    Sequence last;
    std::size_t start = end;
    for (std::size_t len = 1; len <= 4 && len <= end - begin; ++len) {
      const Sequence seq = decode_at(text, end - len);
      if (seq.length == len) {
        last = seq;
        start = end - len;
        break;
      }
    }
    if (last.length == 0 || !is_white_space(last.code_point)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

}  // namespace corvane::utf8
