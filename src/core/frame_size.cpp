#include "core/frame_size.h"

#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <variant>

#include <nlohmann/json.hpp>

#include "base/json/writer.h"
#include "router/chat_request.h"

namespace corvane::core::frame {

namespace {

std::uint64_t add_sat(std::uint64_t a, std::uint64_t b) {
  const std::uint64_t sum = a + b;
  return sum < a ? std::numeric_limits<std::uint64_t>::max() : sum;
}

std::uint64_t digits(std::uint64_t v) {
  std::uint64_t n = 1;
  while (v >= 10) {
    v /= 10;
    ++n;
  }
  return n;
}

// Per byte: what the writer's string escape turns it into.
constexpr auto kEscapedLen = [] {
  std::array<std::uint8_t, 256> t{};
  for (int i = 0; i < 256; ++i) t[i] = 1;
  for (int i = 0; i < 0x20; ++i) t[i] = 6;
  for (unsigned char c : {'\b', '\t', '\n', '\f', '\r', '"', '\\'}) t[c] = 2;
  return t;
}();

constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
constexpr std::uint64_t kHighs = 0x8080808080808080ULL;

// True when some byte of `w` is below 0x20, a quote or a backslash (the bytes the writer escapes).
bool needs_escape(std::uint64_t w) {
  const std::uint64_t below_space = (w - kOnes * 0x20) & ~w & kHighs;
  const std::uint64_t q = w ^ (kOnes * '"');
  const std::uint64_t b = w ^ (kOnes * '\\');
  return (below_space | ((q - kOnes) & ~q & kHighs) | ((b - kOnes) & ~b & kHighs)) != 0;
}

// Most strings hold nothing to escape: eight bytes are judged at a time, and only a word that may hold
// an escaped byte is looked at byte by byte.
std::uint64_t string_len(const std::string& s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::uint64_t extra = 0;
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, p + i, 8);
    if (!needs_escape(w)) continue;
    for (std::size_t k = 0; k < 8; ++k) extra += kEscapedLen[p[i + k]] - 1;
  }
  for (; i < n; ++i) extra += kEscapedLen[p[i]] - 1;
  return 2 + n + extra;
}

// Powers of ten that doubles hold exactly.
constexpr double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                             1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
constexpr double kTwo53 = 9007199254740992.0;

// The writer's layout of a number whose shortest round-trip digits are `length` long, for a value
// 0.d1...dn x 10^kk (sign excluded).
std::uint64_t layout_len(int length, int kk) {
  if (length <= kk && kk <= 16) return static_cast<std::uint64_t>(kk) + 2;                     // ddd00.0
  if (0 < kk && kk <= 16) return static_cast<std::uint64_t>(length) + 1;                        // dd.ddd
  if (-5 < kk && kk <= 0) return 2 + static_cast<std::uint64_t>(-kk) + static_cast<std::uint64_t>(length);  // 0.00ddd
  const int e = kk - 1;
  return 1 + (length > 1 ? static_cast<std::uint64_t>(length) : 0) + 1 + (e < 0 ? 1 : 0) +
         digits(static_cast<std::uint64_t>(e < 0 ? -e : e));  // d.ddde-7
}

// The length the writer gives a finite double, without finding its shortest digits the general way.
// Most numbers in tool arguments are short decimals (2, 0.25, 1e-7): when an integer d < 2^53 over an
// exact power of ten 10^k divides to exactly the value (IEEE division rounds correctly, so the decimal
// d x 10^-k rounds to it), and d has at most 15 significant digits, those digits are the shortest: no
// two distinct decimals of 15 or fewer digits round to the same double. Anything else is formatted.
std::uint64_t float_len(double v) {
  const std::uint64_t sign = std::signbit(v) ? 1 : 0;
  const double a = std::fabs(v);
  if (a == 0) return sign + 3;  // 0.0
  for (int k = 0; k < static_cast<int>(std::size(kPow10)); ++k) {
    const double scaled = a * kPow10[k];
    if (scaled >= kTwo53) break;
    const double d = std::nearbyint(scaled);
    if (d == 0 || d / kPow10[k] != a) continue;
    auto n = static_cast<std::uint64_t>(d);
    const int all = static_cast<int>(digits(n));
    int trailing = 0;
    while (n % 10 == 0) {
      n /= 10;
      ++trailing;
    }
    const int length = all - trailing;
    if (length > 15) break;
    return sign + layout_len(length, all - k);
  }
  char buf[32];
  return json::format_double(v, buf);
}

}  // namespace

std::uint64_t json_text_len(const nlohmann::json& value) {
  using T = nlohmann::json::value_t;
  switch (value.type()) {
    case T::null:
    case T::discarded:
      return 4;
    case T::boolean:
      return value.get<bool>() ? 4 : 5;
    case T::number_unsigned:
      return digits(value.get<std::uint64_t>());
    case T::number_integer: {
      const std::int64_t i = value.get<std::int64_t>();
      // The magnitude of INT64_MIN does not fit an int64: negate in unsigned arithmetic.
      return i < 0 ? 1 + digits(0 - static_cast<std::uint64_t>(i)) : digits(static_cast<std::uint64_t>(i));
    }
    case T::number_float: {
      const double d = value.get<double>();
      return std::isfinite(d) ? float_len(d) : 4;  // null
    }
    case T::string:
      return string_len(value.get_ref<const std::string&>());
    case T::binary: {
      const auto& bytes = value.get_binary();
      std::uint64_t n = 2 + (bytes.empty() ? 0 : bytes.size() - 1);
      for (auto b : bytes) n += digits(b);
      return n;
    }
    case T::array: {
      const auto& arr = value.get_ref<const nlohmann::json::array_t&>();
      std::uint64_t n = 2 + (arr.empty() ? 0 : arr.size() - 1);
      for (const auto& e : arr) n = add_sat(n, json_text_len(e));
      return n;
    }
    case T::object: {
      const auto& obj = value.get_ref<const nlohmann::json::object_t&>();
      // Per member: key, colon, value; commas between members.
      std::uint64_t n = 2 + (obj.empty() ? 0 : obj.size() - 1);
      for (const auto& [k, e] : obj) n = add_sat(n, add_sat(string_len(k) + 1, json_text_len(e)));
      return n;
    }
  }
  return 4;
}

std::uint64_t message_bytes(std::span<const router::ChatMessage> messages) {
  std::uint64_t total = 0;
  for (const auto& m : messages) {
    if (const auto* text = std::get_if<router::MessageContent::Text>(&m.content.v)) {
      total = add_sat(total, text->text.size());
    } else {
      for (const auto& block : std::get<router::MessageContent::Blocks>(m.content.v).blocks) {
        total = add_sat(total, block.text.size());
      }
    }
    for (const auto& call : m.tool_calls) total = add_sat(total, add_sat(call.name.size(), json_text_len(call.args)));
    if (m.reasoning_details) total = add_sat(total, json_text_len(*m.reasoning_details));
  }
  return total;
}

std::uint32_t tokens_for_bytes(std::uint64_t bytes) {
  const std::uint64_t tokens = bytes / 4 + (bytes % 4 != 0 ? 1 : 0);
  return tokens > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                             : static_cast<std::uint32_t>(tokens);
}

std::uint32_t estimate_tokens(std::span<const router::ChatMessage> messages) {
  return tokens_for_bytes(message_bytes(messages));
}

}  // namespace corvane::core::frame
