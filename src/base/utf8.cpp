#include "base/utf8.h"

namespace corvane::utf8 {

std::size_t valid_prefix(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    if (static_cast<unsigned char>(bytes[i]) < 0x80) {
      ++i;
      continue;
    }
    const Sequence seq = decode_at(bytes, i);
    if (seq.length == 0) break;
    i += seq.length;
  }
  return i;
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
