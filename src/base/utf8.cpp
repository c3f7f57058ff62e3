#include "base/utf8.h"

#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace corvane::utf8 {
namespace {

// Byte by byte from `from`, which must start a character (or be the end), skipping ASCII runs 64 and 16
// bytes at a time: the path for short texts, for processors without AVX2, and for finding the exact end
// of the well-formed prefix once the vector check has seen a fault.
std::size_t walk_prefix(std::string_view bytes, std::size_t from) {
  const char* const begin = bytes.data();
  const char* const end = begin + bytes.size();
  const char* p = begin + from;
  while (p < end) {
#if defined(__SSE2__)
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
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    // Short texts (names, scopes, kinds) and the tails of longer ones: eight bytes per step.
    if (end - p >= 8) {
      std::uint64_t word;
      std::memcpy(&word, p, 8);
      const std::uint64_t high = word & 0x8080808080808080ULL;
      if (high == 0) {
        p += 8;
        continue;
      }
      p += __builtin_ctzll(high) / 8;  // the lowest set bit is the first high byte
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

#if defined(__x86_64__)
// Text with a non-ASCII character every few dozen bytes (accented prose, JSON with escapes undone) sends
// the walk above back to byte steps all the time. This checks 64 bytes per step without branching on
// the bytes: each byte is classified by table look-ups on its own high nibble and on both nibbles of the
// byte before it, which finds every ill-formed pair (a lone or surplus continuation, a lead byte cut
// short, overlong forms, surrogates, values past U+10FFFF); the third and fourth bytes of a sequence are
// checked by whether the byte two or three back leads a sequence that long.
#pragma GCC push_options
#pragma GCC target("avx2")
namespace avx2 {

// Bits of the look-ups: the pair (previous byte, this byte) is ill-formed when a bit is set in all three.
constexpr char kTooShort = 0x01;     // a lead byte followed by ASCII or by another lead byte
constexpr char kTooLong = 0x02;      // ASCII followed by a continuation byte
constexpr char kOverlong3 = 0x04;    // E0 80..9F
constexpr char kTooLarge = 0x08;     // F4 90..BF, F5..FF 90..BF
constexpr char kSurrogate = 0x10;    // ED A0..BF
constexpr char kOverlong2 = 0x20;    // C0..C1 80..BF
constexpr char kLarge1000 = 0x40;    // F5..FF 80..8F; shares its bit with
constexpr char kOverlong4 = 0x40;    // F0 80..8F
constexpr char kTwoConts = static_cast<char>(0x80);  // a continuation after a continuation
constexpr char kCarry = kTooShort | kTooLong | kTwoConts;  // decided by the high nibbles alone

inline __m256i table(char b0, char b1, char b2, char b3, char b4, char b5, char b6, char b7, char b8, char b9,
                     char b10, char b11, char b12, char b13, char b14, char b15) {
  return _mm256_broadcastsi128_si256(
      _mm_setr_epi8(b0, b1, b2, b3, b4, b5, b6, b7, b8, b9, b10, b11, b12, b13, b14, b15));
}

inline __m256i high_nibbles(__m256i v) { return _mm256_and_si256(_mm256_srli_epi16(v, 4), _mm256_set1_epi8(0x0F)); }

// The bytes of `input` moved up by N, the last N bytes of `prev` moved in at the bottom.
template <int N>
inline __m256i earlier(__m256i input, __m256i prev) {
  return _mm256_alignr_epi8(input, _mm256_permute2x128_si256(prev, input, 0x21), 16 - N);
}

struct Tables {
  __m256i first_high, first_low, second_high;
};

inline Tables tables() {
  constexpr char h = kTooShort | kTooLarge | kLarge1000 | kOverlong4;
  constexpr char l = kCarry | kTooLarge | kLarge1000;
  constexpr char c8 = kTooLong | kOverlong2 | kTwoConts | kOverlong3 | kLarge1000 | kOverlong4;
  constexpr char c9 = kTooLong | kOverlong2 | kTwoConts | kOverlong3 | kTooLarge;
  constexpr char cab = kTooLong | kOverlong2 | kTwoConts | kSurrogate | kTooLarge;
  return {
      table(kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong,  //
            kTwoConts, kTwoConts, kTwoConts, kTwoConts,                                      //
            kTooShort | kOverlong2, kTooShort, kTooShort | kOverlong3 | kSurrogate, h),
      table(kCarry | kOverlong3 | kOverlong2 | kOverlong4, kCarry | kOverlong2, kCarry, kCarry,  //
            kCarry | kTooLarge, l, l, l, l, l, l, l, l, l | kSurrogate, l, l),
      table(kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort,  //
            c8, c9, cab, cab, kTooShort, kTooShort, kTooShort, kTooShort),
  };
}

// Non-zero where `input` (after `prev`) is ill-formed.
inline __m256i faults(const Tables& t, __m256i input, __m256i prev) {
  const __m256i prev1 = earlier<1>(input, prev);
  const __m256i pairs = _mm256_and_si256(
      _mm256_and_si256(_mm256_shuffle_epi8(t.first_high, high_nibbles(prev1)),
                       _mm256_shuffle_epi8(t.first_low, _mm256_and_si256(prev1, _mm256_set1_epi8(0x0F)))),
      _mm256_shuffle_epi8(t.second_high, high_nibbles(input)));
  // The high bit where the byte two back leads three or more bytes, or the byte three back leads four:
  // exactly there a continuation after a continuation is required rather than refused.
  const __m256i third = _mm256_subs_epu8(earlier<2>(input, prev), _mm256_set1_epi8(static_cast<char>(0xE0 - 0x80)));
  const __m256i fourth = _mm256_subs_epu8(earlier<3>(input, prev), _mm256_set1_epi8(static_cast<char>(0xF0 - 0x80)));
  const __m256i required = _mm256_and_si256(_mm256_or_si256(third, fourth), _mm256_set1_epi8(static_cast<char>(0x80)));
  return _mm256_xor_si256(required, pairs);
}

// Non-zero when the last three bytes start a sequence that needs bytes beyond them.
inline __m256i unfinished(__m256i input) {
  const __m256i limits = _mm256_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
                                          -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, static_cast<char>(0xF0 - 1),
                                          static_cast<char>(0xE0 - 1), static_cast<char>(0xC0 - 1));
  return _mm256_subs_epu8(input, limits);
}

// Where every byte at or above 0x80 is a two-byte lead (C2..DF) or a continuation (80..BF): 0xFF.
inline __m256i lead2(__m256i v) {
  return _mm256_and_si256(_mm256_cmpgt_epi8(v, _mm256_set1_epi8(static_cast<char>(0xC1))),
                          _mm256_cmpgt_epi8(_mm256_set1_epi8(static_cast<char>(0xE0)), v));
}
inline __m256i continuation(__m256i v) { return _mm256_cmpgt_epi8(_mm256_set1_epi8(static_cast<char>(0xC0)), v); }

// Text in the Latin, Greek or Cyrillic scripts mixes ASCII with two-byte characters only, which a few
// compares settle at half the look-ups' cost: when every byte at or above 0x80 is a two-byte lead or a
// continuation, and nothing but such a lead is left open before the block, the block is well-formed
// exactly when the continuations are the bytes right after the leads (a lead that ends the block is
// followed up by the next block's check). False sends the block to the look-ups, which decide it.
inline bool two_byte_only(__m256i a, __m256i b, __m256i prev) {
  const __m256i lp = lead2(prev), la = lead2(a), lb = lead2(b);
  const __m256i ca = continuation(a), cb = continuation(b);
  const __m256i misplaced = _mm256_or_si256(_mm256_xor_si256(ca, earlier<1>(la, lp)), _mm256_xor_si256(cb, earlier<1>(lb, la)));
  const __m256i other = _mm256_or_si256(_mm256_andnot_si256(_mm256_or_si256(la, ca), a),
                                        _mm256_andnot_si256(_mm256_or_si256(lb, cb), b));
  const __m256i open_before = _mm256_andnot_si256(lp, unfinished(prev));
  return _mm256_testz_si256(_mm256_or_si256(misplaced, other), _mm256_set1_epi8(static_cast<char>(0x80))) &&
         _mm256_testz_si256(open_before, open_before);
}

std::size_t valid_prefix(std::string_view bytes) {
  const char* const begin = bytes.data();
  const char* const end = begin + bytes.size();
  const Tables t = tables();
  __m256i prev = _mm256_setzero_si256();  // the 32 bytes before the block; zeros (ASCII) before the text
  __m256i open = _mm256_setzero_si256();  // unfinished(prev)
  // Every byte before `clean` is well-formed and a character starts there: where the walk resumes to
  // find the exact end once a fault has been seen.
  const char* clean = begin;
  const char* p = begin;
  alignas(32) char tail[64];
  for (;;) {
    const char* block = p;
    const bool last = end - p < 64;
    if (last) {
      if (p == end) break;
      if (end - begin >= 96) {
        // The last 64 bytes, after the 32 real bytes before them: the bytes checked twice get the same
        // answer, as a byte's check depends only on it and the three before it.
        block = end - 64;
        prev = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(block - 32));
      } else {
        std::memset(tail, 0, sizeof tail);  // zeros are ASCII: they end any sequence left open
        std::memcpy(tail, p, static_cast<std::size_t>(end - p));
        block = tail;
      }
    }
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(block));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(block + 32));
    if (_mm256_movemask_epi8(_mm256_or_si256(a, b)) == 0) {
      // ASCII after a sequence left open is a fault (at the end of the text too, through `open`).
      if (!_mm256_testz_si256(open, open)) return walk_prefix(bytes, static_cast<std::size_t>(clean - begin));
    } else {
      if (!two_byte_only(a, b, prev)) {
        const __m256i f = _mm256_or_si256(faults(t, a, prev), faults(t, b, a));
        if (!_mm256_testz_si256(f, f)) return walk_prefix(bytes, static_cast<std::size_t>(clean - begin));
      }
      open = unfinished(b);
    }
    prev = b;
    if (last) break;
    p += 64;
    if (_mm256_testz_si256(open, open)) clean = p;
  }
  // A sequence still open at the end of the text is cut short (a padded tail ends in zeros, so this is
  // only the case for a text that ends on a block boundary or with the last 64 real bytes).
  if (!_mm256_testz_si256(open, open)) return walk_prefix(bytes, static_cast<std::size_t>(clean - begin));
  return bytes.size();
}

}  // namespace avx2
#pragma GCC pop_options

#pragma GCC push_options
#pragma GCC target("avx2,bmi2,avx512f,avx512bw")
namespace avx512 {

// Latin, Greek and Cyrillic text (ASCII and two-byte characters) 64 bytes a step on bit masks: each
// block's bytes at or above 0x80 must be two-byte leads (C2..DF) and continuations (80..BF), and the
// continuations exactly the bytes after the leads. At the first block that holds anything else, or for
// the last bytes, the look-ups take over from the last point where no sequence was open, which they can
// check on its own.
std::size_t valid_prefix(std::string_view bytes) {
  const char* const begin = bytes.data();
  const char* const end = begin + bytes.size();
  const __m512i below_c0 = _mm512_set1_epi8(static_cast<char>(0xC0));
  const __m512i c2 = _mm512_set1_epi8(static_cast<char>(0xC2));
  const __m512i span = _mm512_set1_epi8(0xDF - 0xC2 + 1);
  const char* p = begin;
  std::uint64_t carry = 0;  // 1 when the byte before p leads a two-byte character
  while (p < end) {
    // The last bytes are loaded alone, zeros after them: ASCII, so a lead that ends the text fails here.
    const auto n = end - p >= 64 ? 64 : static_cast<unsigned>(end - p);
    const __m512i v = n == 64 ? _mm512_loadu_si512(p) : _mm512_maskz_loadu_epi8(_bzhi_u64(~0ULL, n), p);
    const std::uint64_t high = _mm512_movepi8_mask(v);
    const std::uint64_t cont = _mm512_cmplt_epi8_mask(v, below_c0);  // signed: 80..BF are below C0
    const std::uint64_t lead = _mm512_cmplt_epu8_mask(_mm512_sub_epi8(v, c2), span);
    if ((cont | lead) != high || cont != ((lead << 1) | carry)) break;
    carry = lead >> 63;
    p += n;
  }
  if (carry != 0) --p;  // the lead goes with the bytes after it
  const auto done = static_cast<std::size_t>(p - begin);
  return done + avx2::valid_prefix(bytes.substr(done));
}

}  // namespace avx512
#pragma GCC pop_options

bool cpu_has_avx2() {
  __builtin_cpu_init();  // may run before libgcc's own initialiser has
  return __builtin_cpu_supports("avx2");
}
const bool kHasAvx2 = cpu_has_avx2();
const bool kHasAvx512 = kHasAvx2 && __builtin_cpu_supports("bmi2") && __builtin_cpu_supports("avx512f") &&
                        __builtin_cpu_supports("avx512bw");
#endif

}  // namespace

std::size_t valid_prefix(std::string_view bytes) {
#if defined(__x86_64__)
  if (bytes.size() >= 64 && kHasAvx512) return avx512::valid_prefix(bytes);
  if (bytes.size() >= 32 && kHasAvx2) return avx2::valid_prefix(bytes);
#endif
  return walk_prefix(bytes, 0);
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
