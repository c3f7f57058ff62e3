#include "net/sse_decoder.h"

#include <cstring>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "base/utf8.h"
#include "net/client.h"

namespace corvane::net {

namespace {
constexpr auto npos = std::string::npos;
constexpr std::string_view kBom = "\xEF\xBB\xBF";

// Line ends are searched for CR and LF in one pass, since a stream may use either (a search for each
// would read every byte twice); 32 bytes per compare where the processor has AVX2.
#if defined(__x86_64__)
__attribute__((target("avx2"))) inline __m256i line_ends_at(const char* at) {
  const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at));
  return _mm256_or_si256(_mm256_cmpeq_epi8(v, _mm256_set1_epi8('\n')), _mm256_cmpeq_epi8(v, _mm256_set1_epi8('\r')));
}

__attribute__((target("avx2"))) const char* skip_to_line_end_avx2(const char* p, const char* end) {
  while (end - p >= 128) {
    const __m256i any = _mm256_or_si256(_mm256_or_si256(line_ends_at(p), line_ends_at(p + 32)),
                                        _mm256_or_si256(line_ends_at(p + 64), line_ends_at(p + 96)));
    if (!_mm256_testz_si256(any, any)) break;
    p += 128;
  }
  while (end - p >= 32) {
    if (const auto hits = static_cast<unsigned>(_mm256_movemask_epi8(line_ends_at(p))); hits != 0) {
      return p + __builtin_ctz(hits);
    }
    p += 32;
  }
  return p;
}

bool cpu_has_avx2() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2");
}
const bool kHasAvx2 = cpu_has_avx2();
#endif

// `p` moved on to the first CR or LF in [p, end), or to within the last few bytes when there is none;
// the caller looks at those one by one.
const char* skip_to_line_end(const char* p, const char* end) {
#if defined(__x86_64__)
  if (kHasAvx2) return skip_to_line_end_avx2(p, end);
#endif
#if defined(__SSE2__)
  const __m128i lf = _mm_set1_epi8('\n');
  const __m128i cr = _mm_set1_epi8('\r');
  auto ends = [&](const char* at) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
    return _mm_or_si128(_mm_cmpeq_epi8(v, lf), _mm_cmpeq_epi8(v, cr));
  };
  while (end - p >= 64) {
    const __m128i any = _mm_or_si128(_mm_or_si128(ends(p), ends(p + 16)), _mm_or_si128(ends(p + 32), ends(p + 48)));
    if (_mm_movemask_epi8(any) != 0) break;
    p += 64;
  }
  while (end - p >= 16) {
    if (const auto hits = static_cast<unsigned>(_mm_movemask_epi8(ends(p))); hits != 0) return p + __builtin_ctz(hits);
    p += 16;
  }
#endif
  return p;
}

#if defined(__x86_64__)
// With AVX-512 the search also checks the bytes it passes for UTF-8, in the same pass: reading the bytes
// is most of the cost of either, and a line then needs no second reading. Only ASCII and two-byte
// characters are settled this way (bit masks: every byte at or above 0x80 a lead C2..DF or a
// continuation 80..BF, the continuations exactly the bytes after the leads); anything else, or a
// character cut by the end of the bytes, leaves the bytes unverified for the full check.
struct Scan {
  const char* end;  // the first CR or LF, or the end of the bytes
  bool verified;    // the bytes before `end` are well-formed UTF-8 ending on a character boundary
};

__attribute__((target("avx512f,avx512bw,bmi2"))) Scan scan_avx512(const char* p, const char* const end) {
  const __m512i lf = _mm512_set1_epi8('\n');
  const __m512i cr = _mm512_set1_epi8('\r');
  const __m512i below_c0 = _mm512_set1_epi8(static_cast<char>(0xC0));
  const __m512i c2 = _mm512_set1_epi8(static_cast<char>(0xC2));
  const __m512i span = _mm512_set1_epi8(0xDF - 0xC2 + 1);
  std::uint64_t carry = 0;  // 1 when the byte before the block leads a two-byte character
  bool verified = true;
  // Long lines: two blocks a step while neither holds a line end and both check out, one branch for all.
  while (verified && end - p >= 128) {
    const __m512i v1 = _mm512_loadu_si512(p);
    const __m512i v2 = _mm512_loadu_si512(p + 64);
    const std::uint64_t hits = _mm512_cmpeq_epi8_mask(v1, lf) | _mm512_cmpeq_epi8_mask(v1, cr) |
                               _mm512_cmpeq_epi8_mask(v2, lf) | _mm512_cmpeq_epi8_mask(v2, cr);
    const std::uint64_t cont1 = _mm512_cmplt_epi8_mask(v1, below_c0);
    const std::uint64_t cont2 = _mm512_cmplt_epi8_mask(v2, below_c0);
    const std::uint64_t lead1 = _mm512_cmplt_epu8_mask(_mm512_sub_epi8(v1, c2), span);
    const std::uint64_t lead2 = _mm512_cmplt_epu8_mask(_mm512_sub_epi8(v2, c2), span);
    const std::uint64_t odd = ((cont1 | lead1) ^ _mm512_movepi8_mask(v1)) | ((cont2 | lead2) ^ _mm512_movepi8_mask(v2)) |
                              (cont1 ^ ((lead1 << 1) | carry)) | (cont2 ^ ((lead2 << 1) | (lead1 >> 63)));
    if ((hits | odd) != 0) break;  // the block by block walk below settles both
    carry = lead2 >> 63;
    p += 128;
  }
  while (p < end) {
    // The last bytes are loaded alone, zeros after them: ASCII, so a lead that ends them is unverified.
    const auto n = end - p >= 64 ? 64u : static_cast<unsigned>(end - p);
    const __m512i v = n == 64 ? _mm512_loadu_si512(p) : _mm512_maskz_loadu_epi8(_bzhi_u64(~0ULL, n), p);
    const std::uint64_t hits = _mm512_cmpeq_epi8_mask(v, lf) | _mm512_cmpeq_epi8_mask(v, cr);
    if (verified) {
      // Up to and including the line end, which as ASCII must not follow a lead.
      const std::uint64_t in = hits != 0 ? hits ^ (hits - 1) : ~0ULL;
      const std::uint64_t high = _mm512_movepi8_mask(v);
      const std::uint64_t cont = _mm512_cmplt_epi8_mask(v, below_c0);  // signed: 80..BF are below C0
      const std::uint64_t lead = _mm512_cmplt_epu8_mask(_mm512_sub_epi8(v, c2), span);
      verified = ((cont | lead) & in) == (high & in) && (cont & in) == (((lead << 1) | carry) & in);
      carry = lead >> 63;
    }
    if (hits != 0) return {p + __builtin_ctzll(hits), verified};
    p += n;
  }
  return {end, verified && carry == 0};
}

bool cpu_has_avx512() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("bmi2");
}
const bool kHasAvx512 = cpu_has_avx512();
#endif

struct LineEnd {
  std::size_t at;  // the offset of the first CR or LF at or after `from`, or npos
  bool verified;   // the bytes from `from` to there (or to the end) are known to be well-formed UTF-8
};

LineEnd find_line_end(std::string_view s, std::size_t from) {
  const char* const begin = s.data();
  const char* const end = begin + s.size();
  const char* p = begin + from;
  if (p < end && (*p == '\n' || *p == '\r')) return {from, true};  // the blank line that ends each event
#if defined(__x86_64__)
  if (kHasAvx512) {
    const Scan scan = scan_avx512(p, end);
    return {scan.end == end ? npos : static_cast<std::size_t>(scan.end - begin), scan.verified};
  }
#endif
  for (p = skip_to_line_end(p, end); p < end; ++p) {
    if (*p == '\n' || *p == '\r') return {static_cast<std::size_t>(p - begin), false};
  }
  return {npos, false};
}

}  // namespace

std::string SseError::message() const {
  switch (kind) {
    case Kind::utf8:
      return "UTF8 error: " + detail;
    case Kind::too_long:
      return "Parse error: " + detail;
    case Kind::transport:
      return transport ? transport->message() : detail;
  }
  return detail;
}

void SseDecoder::feed(std::string chunk) {
  if (!bom_checked_) {
    // The mark may arrive split over chunks: hold the first bytes until it is decided.
    bom_hold_ += chunk;
    if (bom_hold_.size() < kBom.size() && kBom.starts_with(bom_hold_)) {
      chunk_.clear();
      pos_ = 0;
      return;
    }
    chunk = std::move(bom_hold_);
    bom_hold_.clear();
    bom_checked_ = true;
    const std::size_t from = chunk.starts_with(kBom) ? kBom.size() : 0;
    set_chunk(std::move(chunk), from);
    return;
  }
  set_chunk(std::move(chunk), 0);
}

void SseDecoder::set_chunk(std::string chunk, std::size_t from) {
  // The pending event's data may point into the chunk about to be replaced.
  if (has_data_ && !data_owned_) own_data();
  if (pos_ < chunk_.size()) {
    // Bytes of the previous chunk not yet worked through stay in front of the new ones.
    std::string rest = chunk_.substr(pos_);
    rest.append(chunk, from);
    chunk = std::move(rest);
    from = 0;
  }
  chunk_ = std::move(chunk);
  pos_ = from;
}

void SseDecoder::finish() {
  if (!bom_checked_) {
    bom_checked_ = true;
    set_chunk(std::move(bom_hold_), 0);  // a lone start of the mark: plain bytes after all
    bom_hold_.clear();
  }
  finished_ = true;
}

SseStep SseDecoder::fail(SseError::Kind kind, std::string detail) {
  failed_ = SseError{kind, std::move(detail), std::nullopt};
  SseStep out;
  out.kind = SseStep::Kind::failed;
  out.error = *failed_;
  return out;
}

SseStep SseDecoder::next() {
  SseStep out;
  if (failed_) {
    out.kind = SseStep::Kind::failed;
    out.error = *failed_;
    return out;
  }
  if (ended_) {
    out.kind = SseStep::Kind::end;
    return out;
  }
  if (reset_pending_) {
    type_.clear();
    data_.clear();
    data_owned_ = false;
    reset_pending_ = false;
  }
  for (;;) {
    const std::size_t n = chunk_.size();
    if (pos_ >= n) {
      if (!finished_) {
        out.kind = SseStep::Kind::need_more;
        return out;
      }
      if (!partial_.empty()) {
        // Not empty, so it cannot end an event.
        take_line(partial_, false, partial_verified_, out);
        partial_.clear();
        if (failed_) return out;
      }
      if (dispatch(out)) return out;
      ended_ = true;
      out.kind = SseStep::Kind::end;
      return out;
    }
    if (skip_lf_) {
      skip_lf_ = false;
      if (chunk_[pos_] == '\n') {
        ++pos_;
        continue;
      }
    }
    const auto [end, verified] = find_line_end(chunk_, pos_);
    if (end == npos) {
      partial_verified_ = (partial_.empty() || partial_verified_) && verified;
      partial_.append(chunk_, pos_, n - pos_);
      pos_ = n;
      if (partial_.size() > max_buffer_)
        return fail(SseError::Kind::too_long, "line exceeds " + std::to_string(max_buffer_) + " bytes");
      continue;
    }
    std::string_view line(chunk_.data() + pos_, end - pos_);
    const bool in_chunk = partial_.empty();
    if (!in_chunk) {
      partial_.append(line);
      line = partial_;
    }
    if (line.size() > max_buffer_)
      return fail(SseError::Kind::too_long, "line exceeds " + std::to_string(max_buffer_) + " bytes");
    const bool cr = chunk_[end] == '\r';
    pos_ = end + 1;
    if (cr) {
      if (pos_ < n) {
        if (chunk_[pos_] == '\n') ++pos_;
      } else {
        skip_lf_ = true;
      }
    }
    const bool complete = take_line(line, in_chunk, verified && (in_chunk || partial_verified_), out);
    partial_.clear();
    if (failed_ || complete) return out;
  }
}

bool SseDecoder::take_line(std::string_view line, bool in_chunk, bool verified, SseStep& out) {
  if (line.empty()) return dispatch(out);
  if (const auto valid = verified ? line.size() : utf8::valid_prefix(line); valid != line.size()) {
    out = fail(SseError::Kind::utf8, "invalid UTF-8 at byte " + std::to_string(valid) + " of a line");
    return false;
  }
  if (line.front() == ':') return false;
  std::string_view field = line;
  std::string_view value;
  if (const auto colon = line.find(':'); colon != npos) {
    field = line.substr(0, colon);
    value = line.substr(colon + 1);
    if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  }
  if (field == "data") {
    if (!has_data_ && in_chunk) {
      data_view_ = value;
      data_owned_ = false;
    } else if (!has_data_) {
      // A line that spanned chunks is already a copy: its buffer becomes the data's, and the spent
      // data buffer goes on collecting partial lines.
      // ("data" alone has no value inside the line.)
      const std::size_t at = value.empty() ? line.size() : static_cast<std::size_t>(value.data() - line.data());
      const std::size_t size = value.size();
      data_.swap(partial_);
      data_view_ = std::string_view(data_).substr(at, size);
      data_owned_ = true;
    } else {
      own_data();
      data_ += '\n';
      data_ += value;
      data_view_ = data_;
    }
    has_data_ = true;
    if (data_view_.size() > max_buffer_) {
      out = fail(SseError::Kind::too_long, "event data exceeds " + std::to_string(max_buffer_) + " bytes");
      return false;
    }
  } else if (field == "event") {
    type_.assign(value);
  } else if (field == "id") {
    if (value.find('\0') == npos) last_id_.assign(value);
  }
  // "retry" sets a reconnection delay, which nobody here reconnects with; other fields are ignored.
  return false;
}

void SseDecoder::own_data() {
  if (!data_owned_) {
    data_.assign(data_view_);
  } else if (data_view_.data() != data_.data()) {
    data_.erase(0, static_cast<std::size_t>(data_view_.data() - data_.data()));
  }
  data_owned_ = true;
  data_view_ = data_;
}

bool SseDecoder::dispatch(SseStep& out) {
  if (!has_data_) {
    type_.clear();
    return false;
  }
  out.kind = SseStep::Kind::event;
  out.event.type = type_.empty() ? std::string_view("message") : std::string_view(type_);
  out.event.data = data_view_;
  out.event.id = last_id_;
  has_data_ = false;
  reset_pending_ = true;
  return true;
}

SseSource SseSource::open(Response response, std::size_t max_buffer) {
  SseSource source(max_buffer);
  source.response_ = std::make_unique<Response>(std::move(response));
  return source;
}

SseSource::SseSource(std::size_t max_buffer)
    : decoder_(max_buffer), activity_(std::make_shared<std::atomic<bool>>(false)) {}
SseSource::SseSource(SseSource&&) noexcept = default;
SseSource& SseSource::operator=(SseSource&&) noexcept = default;
SseSource::~SseSource() = default;

SseStep SseSource::poll() {
  auto step = decoder_.next();
  if (step.kind == SseStep::Kind::need_more && transport_) {
    step.kind = SseStep::Kind::failed;
    step.error = SseError{SseError::Kind::transport, transport_->message(), *transport_};
  }
  return step;
}

void SseSource::push(Chunk chunk) {
  activity_->store(true, std::memory_order_release);
  if (!chunk) {
    transport_ = std::move(chunk.error());
  } else if (!*chunk) {
    decoder_.finish();
  } else {
    decoder_.feed(std::move(**chunk));
  }
}

asio::awaitable<void> SseSource::fill() {
  auto chunk = co_await response_->next_chunk();
  push(std::move(chunk));
}

}  // namespace corvane::net
