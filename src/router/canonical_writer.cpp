#include "router/canonical_writer.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

#include <nlohmann/json.hpp>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "base/json/writer.h"
#include "base/utf8.h"

namespace corvane::router {

namespace {

// Hashing mode hands the hasher chunks of this size, large enough for BLAKE3's wide SIMD paths.
constexpr std::size_t kChunk = 64 * 1024;
// Strings are written in segments of this many input bytes, each with room reserved for its worst case
// (every byte written as a six-byte escape), so a long string never needs six times its size at once.
constexpr std::size_t kSegment = 4096;
// Room for the whole-block stores of the string loop past the last byte written.
constexpr std::size_t kSlack = 16;

constexpr std::string_view kInvalidUtf8 = "string is not valid UTF-8";

// The length of the well-formed UTF-8 character at `p` (whose first byte is at least 0x80), or 0.
[[gnu::always_inline]] inline std::size_t utf8_length(const char* p, const char* end) {
  return utf8::decode_at(std::string_view(p, static_cast<std::size_t>(end - p)), 0).length;
}

// The escapes of the bytes below 0x20, '"' and '\\', padded to eight bytes so that one fixed-size copy
// writes any of them; `length` says how many of the bytes count.
struct Escape {
  char bytes[8];
  std::uint8_t length;
};

constexpr std::array<Escape, 128> make_escapes() {
  constexpr char kHex[] = "0123456789abcdef";
  std::array<Escape, 128> table{};
  for (int c = 0; c < 0x20; ++c) {
    table[c] = Escape{{'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF], 0, 0}, 6};
  }
  table['\b'] = Escape{{'\\', 'b'}, 2};
  table['\t'] = Escape{{'\\', 't'}, 2};
  table['\n'] = Escape{{'\\', 'n'}, 2};
  table['\f'] = Escape{{'\\', 'f'}, 2};
  table['\r'] = Escape{{'\\', 'r'}, 2};
  table['"'] = Escape{{'\\', '"'}, 2};
  table['\\'] = Escape{{'\\', '\\'}, 2};
  return table;
}

constexpr std::array<Escape, 128> kEscapes = make_escapes();

#if defined(__x86_64__)
#define CORVANE_WIDE_ESCAPE 1
// Processors with AVX-512 VBMI2 escape 32 bytes per step without a branch per escape: every byte that
// needs a two-byte escape gets its backslash inserted by one compress of the block interleaved with
// backslashes. Chosen once, at run time; others use the SSE2 loop below.
constexpr auto make_escape_letters() {
  std::array<char, 128> t{};
  for (int c = 0; c < 128; ++c) t[c] = c < 0x20 ? 0 : static_cast<char>(c);  // 0: a six-byte escape
  t['\b'] = 'b';
  t['\t'] = 't';
  t['\n'] = 'n';
  t['\f'] = 'f';
  t['\r'] = 'r';
  return t;
}
alignas(64) constexpr std::array<char, 128> kEscapeLetters = make_escape_letters();

// Output byte 2i is a backslash (taken from the second table), 2i+1 the input's byte `half` * 32 + i.
constexpr auto make_interleave(int half) {
  std::array<char, 64> t{};
  for (int i = 0; i < 32; ++i) {
    t[2 * i] = 64;
    t[2 * i + 1] = static_cast<char>(half * 32 + i);
  }
  return t;
}
alignas(64) constexpr std::array<char, 64> kInterleaveLow = make_interleave(0);
alignas(64) constexpr std::array<char, 64> kInterleaveHigh = make_interleave(1);

bool wide_escape_available() {
  static const bool yes = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                          __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512vbmi") &&
                          __builtin_cpu_supports("avx512vbmi2") && __builtin_cpu_supports("bmi2");
  return yes;
}

struct WideStep {
  const char* p;
  char* out;
  bool malformed;
};

// Escapes from `p` while a block of 64 input bytes remains before `end` and `p` is short of `segment_end`;
// stops early (at a block start, with `p` past any character already begun) at a byte that needs a
// six-byte escape, which the caller's loops write. A block may store 128 bytes from `out` on.
[[gnu::target("avx512f,avx512bw,avx512vl,avx512vbmi,avx512vbmi2,bmi2,popcnt")]]
WideStep escape_wide(const char* p, const char* segment_end, const char* end, char* out) {
  const __m512i letters_lo = _mm512_load_si512(kEscapeLetters.data());
  const __m512i letters_hi = _mm512_load_si512(kEscapeLetters.data() + 64);
  const __m512i interleave_lo = _mm512_load_si512(kInterleaveLow.data());
  const __m512i interleave_hi = _mm512_load_si512(kInterleaveHigh.data());
  const __m512i backslashes = _mm512_set1_epi8('\\');
  const __m512i quotes = _mm512_set1_epi8('"');
  const __m512i last_control = _mm512_set1_epi8(0x1F);
  constexpr std::uint64_t kEven = 0x5555555555555555ull;
  // The continuation bytes of a character validated in an earlier block run up to here.
  const char* continued = p;
  bool malformed = false;
  while (p < segment_end && end - p >= 64) {
    const __m512i x = _mm512_loadu_si512(p);
    const __mmask64 controls = _mm512_cmple_epu8_mask(x, last_control);
    const std::uint64_t special = controls | _mm512_cmpeq_epi8_mask(x, quotes) | _mm512_cmpeq_epi8_mask(x, backslashes);
    std::uint64_t high = _mm512_movepi8_mask(x);
    if ((special | high) == 0) {
      _mm512_storeu_si512(out, x);
      p += 64;
      out += 64;
      continue;
    }
    const __m512i mapped = _mm512_mask_mov_epi8(x, special, _mm512_permutex2var_epi8(letters_lo, x, letters_hi));
    if (controls != 0 && _mm512_mask_cmpeq_epi8_mask(controls, mapped, _mm512_setzero_si512()) != 0) break;
    if (continued > p) high &= ~0ull << (continued - p);
    while (high != 0) {
      const int i = __builtin_ctzll(high);
      const auto n = static_cast<int>(utf8_length(p + i, end));
      if (n == 0) {
        malformed = true;
        break;
      }
      continued = p + i + n;
      high = i + n >= 64 ? 0 : high & (~0ull << (i + n));
    }
    if (malformed) break;
    if (special == 0) {
      _mm512_storeu_si512(out, x);
      out += 64;
    } else {
      const auto low_half = static_cast<std::uint32_t>(special);
      const auto high_half = static_cast<std::uint32_t>(special >> 32);
      _mm512_storeu_si512(out, _mm512_maskz_compress_epi8(_pdep_u64(low_half, kEven) | ~kEven,
                                                          _mm512_permutex2var_epi8(mapped, interleave_lo, backslashes)));
      out += 32 + __builtin_popcount(low_half);
      _mm512_storeu_si512(out, _mm512_maskz_compress_epi8(_pdep_u64(high_half, kEven) | ~kEven,
                                                          _mm512_permutex2var_epi8(mapped, interleave_hi, backslashes)));
      out += 32 + __builtin_popcount(high_half);
    }
    p += 64;
  }
  // The rest of a character begun in the last block: already validated, copied as it is.
  if (!malformed && continued > p) {
    const auto k = static_cast<std::size_t>(continued - p);
    std::memcpy(out, p, k);
    out += k;
    p += k;
  }
  return {p, out, malformed};
}
#endif

}  // namespace

CanonicalWriter::CanonicalWriter(Mode mode) : mode_(mode), buf_(std::make_unique_for_overwrite<char[]>(256)), cap_(256) {}

void CanonicalWriter::fail(std::string message) {
  if (failure_.empty()) failure_ = std::move(message);
}

char* CanonicalWriter::reserve(std::size_t n) {
  if (len_ + n + kSlack <= cap_) return buf_.get() + len_;
  if (mode_ == Mode::HashOnly && len_ >= kChunk) {
    // Whole chunks only: BLAKE3 hashes aligned power-of-two runs of its 1 KiB chunks in parallel, while a
    // ragged piece would be finished block by block. What is left is less than a chunk, so the buffer of
    // a hashing writer stays below two chunks and a segment however long the request.
    const std::size_t whole = len_ / kChunk * kChunk;
    hasher_.update(buf_.get(), whole);
    std::memmove(buf_.get(), buf_.get() + whole, len_ - whole);
    len_ -= whole;
    if (len_ + n + kSlack <= cap_) return buf_.get() + len_;
  }
  const std::size_t cap = std::max(cap_ * 2, len_ + n + kSlack);
  auto grown = std::make_unique_for_overwrite<char[]>(cap);
  std::memcpy(grown.get(), buf_.get(), len_);
  buf_ = std::move(grown);
  cap_ = cap;
  return buf_.get() + len_;
}

void CanonicalWriter::raw(std::string_view ascii) {
  if (failed()) return;
  // Long literals only come from generic values, which are written whole here as well.
  std::size_t done = 0;
  while (done < ascii.size()) {
    const std::size_t n = std::min(ascii.size() - done, kChunk);
    std::memcpy(reserve(n), ascii.data() + done, n);
    len_ += n;
    done += n;
  }
}

void CanonicalWriter::u64(std::uint64_t v) {
  if (failed()) return;
  std::string digits;
  json::Writer(digits).u64(v);
  raw(digits);
}

// Writes input bytes from `p` until it reaches `segment_end` (a block or character that straddles it is
// finished, so the returned position may lie past it), checking on the way that the text is UTF-8: on a
// malformed sequence it records the failure and returns `end`. The caller has reserved room for the worst
// case.
const char* CanonicalWriter::write_string_segment(const char* p, const char* segment_end, const char* end) {
  // Locals only: a store through `out` could otherwise alias anything the loop reads back.
  char* out = buf_.get() + len_;
  bool malformed = false;
  // One byte of ASCII, or one whole character from 0x80 on, escaped or validated as it needs.
  auto step = [&] {
    const auto c = static_cast<unsigned char>(*p);
    if (c < 0x80) {
      const Escape& e = kEscapes[c];
      if (e.length != 0) {
        std::memcpy(out, e.bytes, sizeof e.bytes);
        out += e.length;
      } else {
        *out++ = static_cast<char>(c);
      }
      ++p;
      return;
    }
    const std::size_t n = utf8_length(p, end);
    if (n == 0) {
      malformed = true;
      return;
    }
    std::memcpy(out, p, n);
    out += n;
    p += n;
  };
#if defined(__SSE2__)
  // A block of 16 bytes is stored whole; its escapes are then written in one pass over the bits of the
  // bytes that need care, each followed by a fresh store of the rest of the block (which reads up to 16
  // bytes past the block, hence the 32 bytes of input it needs), and its multi-byte characters are
  // validated where they stand. A block costs one unpredictable branch however many such bytes it holds.
  const __m128i quote_byte = _mm_set1_epi8('"');
  const __m128i backslash_byte = _mm_set1_epi8('\\');
  const __m128i last_control = _mm_set1_epi8(0x1F);
  // Unsigned x < 0x20: min(x, 0x1F) == x.
  auto specials = [&](__m128i x) {
    return _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, quote_byte), _mm_cmpeq_epi8(x, backslash_byte)),
                        _mm_cmpeq_epi8(_mm_min_epu8(x, last_control), x));
  };
#if defined(CORVANE_WIDE_ESCAPE)
  if (wide_escape_available()) {
    const WideStep w = escape_wide(p, segment_end, end, out);
    p = w.p;
    out = w.out;
    malformed = w.malformed;
  }
#endif
  while (!malformed && p < segment_end && end - p >= 32) {
    // Most text has long runs of plain ASCII: 64 bytes at a time while there is nothing to do (the high
    // bit of any byte from 0x80 shows in the raw bytes themselves).
    if (end - p >= 64) {
      const auto* v = reinterpret_cast<const __m128i*>(p);
      const __m128i a = _mm_loadu_si128(v), b = _mm_loadu_si128(v + 1), c = _mm_loadu_si128(v + 2),
                    d = _mm_loadu_si128(v + 3);
      const __m128i raw = _mm_or_si128(_mm_or_si128(a, b), _mm_or_si128(c, d));
      const __m128i any = _mm_or_si128(_mm_or_si128(_mm_or_si128(specials(a), specials(b)),
                                                    _mm_or_si128(specials(c), specials(d))),
                                       raw);
      if (_mm_movemask_epi8(any) == 0) {
        auto* o = reinterpret_cast<__m128i*>(out);
        _mm_storeu_si128(o, a);
        _mm_storeu_si128(o + 1, b);
        _mm_storeu_si128(o + 2, c);
        _mm_storeu_si128(o + 3, d);
        p += 64;
        out += 64;
        continue;
      }
    }
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), x);
    // The bytes of the block that need care, in order: escapes, and the first bytes of characters from
    // 0x80 on (their continuation bytes are passed over with them). `out` always stands for input position
    // `from`, and the input from there on is already stored at `out`.
    auto care = static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(specials(x), x)));
    int from = 0;
    while (care != 0) {
      const int i = __builtin_ctz(care);
      const auto c = static_cast<unsigned char>(p[i]);
      out += i - from;
      if (c < 0x80) {
        const Escape& e = kEscapes[c];
        std::memcpy(out, e.bytes, sizeof e.bytes);
        out += e.length;
        from = i + 1;
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + from)));
      } else {
        // Copied again: a character that runs past the block was not all stored with it.
        const auto n = static_cast<int>(utf8_length(p + i, end));
        if (n == 0) {
          malformed = true;
          break;
        }
        std::memcpy(out, p + i, static_cast<std::size_t>(n));
        out += n;
        from = i + n;
      }
      care &= ~0u << from;
    }
    if (malformed) break;
    if (from < 16) out += 16 - from;
    p += std::max(from, 16);
  }
#endif
  while (p < segment_end && !malformed) step();
  len_ = static_cast<std::size_t>(out - buf_.get());
  if (malformed) {
    fail(std::string(kInvalidUtf8));
    return end;
  }
  return p;
}

void CanonicalWriter::string(std::string_view text) {
  if (failed()) return;
  *reserve(1) = '"';
  ++len_;
  const char* p = text.data();
  const char* end = p + text.size();
  while (p < end && !failed()) {
    const char* segment_end = p + std::min<std::size_t>(kSegment, static_cast<std::size_t>(end - p));
    // Every byte may become a six-byte escape, and the block or character that crosses the segment end
    // takes up to 18 bytes more; the whole-block stores past the end are the reservation's own slack. (The
    // wide loop writes at most two bytes per byte read, so its blocks of 64 fit in the same room.)
    reserve(6 * (static_cast<std::size_t>(segment_end - p) + 18) + 8);
    p = write_string_segment(p, segment_end, end);
  }
  if (failed()) return;
  *reserve(1) = '"';
  ++len_;
}

void CanonicalWriter::value(const nlohmann::json& v) {
  if (failed()) return;
  std::string text;
  json::Writer(text).value(v);
  // The kit's writer copies string bytes as they are, so the written text is valid exactly when every
  // string and key in the value is.
  if (!utf8::is_valid(text)) return fail(std::string(kInvalidUtf8));
  raw(text);
}

std::expected<std::string, std::string> CanonicalWriter::take_text() {
  if (failed()) return std::unexpected(failure_);
  return std::string(buf_.get(), len_);
}

std::expected<hash::Digest32, std::string> CanonicalWriter::digest() {
  if (failed()) return std::unexpected(failure_);
  hasher_.update(buf_.get(), len_);
  len_ = 0;
  return hasher_.finalize();
}

}  // namespace corvane::router
