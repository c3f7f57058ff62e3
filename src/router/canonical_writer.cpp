#include "router/canonical_writer.h"

#include <utility>

#include <nlohmann/json.hpp>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/json/writer.h"

namespace corvane::router {

namespace {

// Hashing mode hands the hasher chunks of this size, large enough for BLAKE3's wide SIMD paths.
constexpr std::size_t kChunk = 64 * 1024;
// A run of plain string bytes at least this long goes to the hasher straight from the caller's text.
constexpr std::size_t kDirectRun = 4096;

constexpr std::string_view kInvalidUtf8 = "string is not valid UTF-8";

// The first byte at or after `p` that a string cannot copy blindly: a control, '"', '\\' or any byte of a
// multi-byte character (which must be validated).
const char* next_special(const char* p, const char* end) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i space = _mm_set1_epi8(0x20);
  while (end - p >= 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // A signed compare below 0x20 takes the controls and every byte from 0x80 at once.
    const __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, quote), _mm_cmpeq_epi8(x, backslash)),
                                     _mm_cmplt_epi8(x, space));
    const int mask = _mm_movemask_epi8(hit);
    if (mask != 0) return p + __builtin_ctz(static_cast<unsigned>(mask));
    p += 16;
  }
#endif
  for (; p < end; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') return p;
  }
  return end;
}

// The length of the well-formed UTF-8 character at `p` (whose first byte is at least 0x80), or 0: no
// overlong forms, no surrogates, nothing above U+10FFFF, no truncated sequence.
std::size_t utf8_length(const char* p, const char* end) {
  const auto* s = reinterpret_cast<const unsigned char*>(p);
  const auto avail = static_cast<std::size_t>(end - p);
  std::size_t len;
  unsigned char lo = 0x80, hi = 0xBF;
  const unsigned char c = s[0];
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
  if (avail < len || s[1] < lo || s[1] > hi) return 0;
  for (std::size_t i = 2; i < len; ++i) {
    if ((s[i] & 0xC0) != 0x80) return 0;
  }
  return len;
}

bool valid_utf8(std::string_view text) {
  const char* p = text.data();
  const char* end = p + text.size();
  while (p < end) {
    p = next_special(p, end);
    if (p == end) break;
    if (static_cast<unsigned char>(*p) < 0x80) {
      ++p;
      continue;
    }
    const std::size_t n = utf8_length(p, end);
    if (n == 0) return false;
    p += n;
  }
  return true;
}

}  // namespace

CanonicalWriter::CanonicalWriter(Mode mode) : mode_(mode) { buf_.reserve(mode == Mode::HashOnly ? kChunk + 256 : 128); }

void CanonicalWriter::fail(std::string message) {
  if (failure_.empty()) failure_ = std::move(message);
}

void CanonicalWriter::flush_if_large() {
  if (mode_ == Mode::HashOnly && buf_.size() >= kChunk) {
    hasher_.update(buf_);
    buf_.clear();
  }
}

void CanonicalWriter::append(const char* begin, const char* end) {
  const auto n = static_cast<std::size_t>(end - begin);
  if (mode_ == Mode::HashOnly && n >= kDirectRun) {
    hasher_.update(buf_);
    buf_.clear();
    hasher_.update(begin, n);
    return;
  }
  buf_.append(begin, n);
  flush_if_large();
}

void CanonicalWriter::raw(std::string_view ascii) {
  if (failed()) return;
  buf_.append(ascii);
  flush_if_large();
}

void CanonicalWriter::u64(std::uint64_t v) {
  if (failed()) return;
  json::Writer(buf_).u64(v);
  flush_if_large();
}

void CanonicalWriter::string(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  if (failed()) return;
  buf_ += '"';
  const char* p = text.data();
  const char* end = p + text.size();
  const char* run = p;
  while (p < end) {
    p = next_special(p, end);
    if (p == end) break;
    const auto c = static_cast<unsigned char>(*p);
    if (c >= 0x80) {
      const std::size_t n = utf8_length(p, end);
      if (n == 0) return fail(std::string(kInvalidUtf8));
      p += n;
      continue;
    }
    append(run, p);
    switch (c) {
      case '"': buf_.append("\\\""); break;
      case '\\': buf_.append("\\\\"); break;
      case '\b': buf_.append("\\b"); break;
      case '\t': buf_.append("\\t"); break;
      case '\n': buf_.append("\\n"); break;
      case '\f': buf_.append("\\f"); break;
      case '\r': buf_.append("\\r"); break;
      default: {
        const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        buf_.append(esc, 6);
      }
    }
    run = ++p;
  }
  append(run, end);
  buf_ += '"';
  flush_if_large();
}

void CanonicalWriter::value(const nlohmann::json& v) {
  if (failed()) return;
  std::string text;
  json::Writer(text).value(v);
  // The kit's writer copies string bytes as they are, so the written text is valid exactly when every
  // string and key in the value is.
  if (!valid_utf8(text)) return fail(std::string(kInvalidUtf8));
  append(text.data(), text.data() + text.size());
}

std::expected<std::string, std::string> CanonicalWriter::take_text() {
  if (failed()) return std::unexpected(failure_);
  return std::move(buf_);
}

std::expected<hash::Digest32, std::string> CanonicalWriter::digest() {
  if (failed()) return std::unexpected(failure_);
  hasher_.update(buf_);
  buf_.clear();
  return hasher_.finalize();
}

}  // namespace corvane::router
