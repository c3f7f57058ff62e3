#include "net/http_body.h"

#include <algorithm>

namespace corvane::net::http_body {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// The length of the well-formed sequence starting at `i`, or 0 when none starts there; `bad` then
// gets the length of the maximal ill-formed subpart to replace (at least 1).
std::size_t sequence_at(std::string_view s, std::size_t i, std::size_t& bad) {
  const auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) return 1;
  std::size_t len = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // the allowed range of the second byte
  if (b >= 0xC2 && b <= 0xDF) {
    len = 2;
  } else if (b == 0xE0) {
    len = 3, lo = 0xA0;
  } else if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) {
    len = 3;
  } else if (b == 0xED) {
    len = 3, hi = 0x9F;  // no surrogates
  } else if (b == 0xF0) {
    len = 4, lo = 0x90;
  } else if (b >= 0xF1 && b <= 0xF3) {
    len = 4;
  } else if (b == 0xF4) {
    len = 4, hi = 0x8F;  // nothing past U+10FFFF
  } else {
    bad = 1;
    return 0;
  }
  std::size_t k = 1;
  for (; k < len; ++k) {
    if (i + k >= s.size()) break;
    const auto c = static_cast<unsigned char>(s[i + k]);
    const unsigned char min = (k == 1) ? lo : 0x80;
    const unsigned char max = (k == 1) ? hi : 0xBF;
    if (c < min || c > max) break;
  }
  if (k == len) return len;
  bad = k;
  return 0;
}

}  // namespace

std::string lossy_utf8(std::string bytes) {
  std::string_view s = bytes;
  std::size_t i = 0;
  std::size_t bad = 0;
  // Most replies are valid: find the first fault without copying anything.
  while (i < s.size()) {
    const std::size_t n = sequence_at(s, i, bad);
    if (n == 0) break;
    i += n;
  }
  if (i == s.size()) return bytes;
  std::string out;
  out.reserve(s.size() + 16);
  out.append(s.substr(0, i));
  while (i < s.size()) {
    const std::size_t n = sequence_at(s, i, bad);
    if (n == 0) {
      out.append(kReplacement);
      i += bad;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

bool CappedBuffer::feed(std::string_view chunk) {
  const std::size_t room = cap_ - std::min(cap_, bytes_.size());
  const std::size_t take = std::min(room, chunk.size());
  const std::size_t needed = bytes_.size() + take;
  if (needed > bytes_.capacity()) {
    // Grow geometrically, but never past the cap: the buffer must not cost more than the cap itself.
    bytes_.reserve(std::min(cap_, std::max(needed, bytes_.capacity() * 2)));
  }
  bytes_.append(chunk.substr(0, take));
  return take == chunk.size() && bytes_.size() < cap_;
}

void CappedBuffer::expect(std::size_t expected) { bytes_.reserve(std::min(cap_, expected)); }

std::string CappedBuffer::take_text() && { return lossy_utf8(std::move(bytes_)); }

}  // namespace corvane::net::http_body
