#include "base/json/writer.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

#include <nlohmann/json.hpp>

#include "base/uuid.h"

namespace corvane::json {

std::size_t format_double(double value, char* out) {
  if (!std::isfinite(value)) {
    std::memcpy(out, "null", 4);
    return 4;
  }
  std::size_t n = 0;
  if (std::signbit(value)) {
    out[n++] = '-';
    value = -value;
  }
  if (value == 0) {
    std::memcpy(out + n, "0.0", 3);
    return n + 3;
  }
  // Shortest round-trip digits and their decimal exponent, then our own layout.
  char sci[40];
  auto [end, ec] = std::to_chars(sci, sci + sizeof sci, value, std::chars_format::scientific);
  (void)ec;
  char digits[20];
  int length = 0;
  const char* p = sci;
  for (; p < end && *p != 'e'; ++p) {
    if (*p != '.') digits[length++] = *p;
  }
  int exp10 = 0;
  std::from_chars(p + 1 + (p[1] == '+'), end, exp10);
  // value = 0.d1d2...dn * 10^kk with kk = exp10 + 1.
  const int kk = exp10 + 1;
  if (length <= kk && kk <= 16) {
    std::memcpy(out + n, digits, length);
    n += length;
    for (int i = length; i < kk; ++i) out[n++] = '0';
    out[n++] = '.';
    out[n++] = '0';
  } else if (0 < kk && kk <= 16) {
    std::memcpy(out + n, digits, kk);
    n += kk;
    out[n++] = '.';
    std::memcpy(out + n, digits + kk, length - kk);
    n += length - kk;
  } else if (-5 < kk && kk <= 0) {
    out[n++] = '0';
    out[n++] = '.';
    for (int i = kk; i < 0; ++i) out[n++] = '0';
    std::memcpy(out + n, digits, length);
    n += length;
  } else {
    out[n++] = digits[0];
    if (length > 1) {
      out[n++] = '.';
      std::memcpy(out + n, digits + 1, length - 1);
      n += length - 1;
    }
    out[n++] = 'e';
    auto r = std::to_chars(out + n, out + n + 8, kk - 1);
    n = static_cast<std::size_t>(r.ptr - out);
  }
  return n;
}

void Writer::u64(std::uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}

void Writer::i64(std::int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}

void Writer::f64(double v) {
  char buf[40];
  out_.append(buf, format_double(v, buf));
}

namespace {

// Whether any of the eight bytes at `p` is a control character, '"' or '\\' (each test below is exact
// for "any byte").
bool needs_escape(const char* p) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
  std::uint64_t v;
  std::memcpy(&v, p, sizeof v);
  auto has_zero = [](std::uint64_t x) { return (x - kOnes) & ~x & kHighs; };
  const std::uint64_t below_space = (v - kOnes * 0x20) & ~v & kHighs;
  return (below_space | has_zero(v ^ (kOnes * '"')) | has_zero(v ^ (kOnes * '\\'))) != 0;
}

}  // namespace

void Writer::string(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out_ += '"';
  const char* s = text.data();
  const std::size_t size = text.size();
  std::size_t run = 0;
  for (std::size_t i = 0; i < size; ++i) {
    // Eight plain bytes at a time: most text needs no escaping at all.
    while (i + 8 <= size && !needs_escape(s + i)) i += 8;
    if (i == size) break;
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out_.append(s + run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out_.append("\\\""); break;
      case '\\': out_.append("\\\\"); break;
      case '\b': out_.append("\\b"); break;
      case '\t': out_.append("\\t"); break;
      case '\n': out_.append("\\n"); break;
      case '\f': out_.append("\\f"); break;
      case '\r': out_.append("\\r"); break;
      default: {
        char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        out_.append(esc, 6);
      }
    }
  }
  out_.append(s + run, size - run);
  out_ += '"';
}

void Writer::uuid(const Uuid& id) {
  char buf[38];
  buf[0] = '"';
  id.write_to(buf + 1);
  buf[37] = '"';
  out_.append(buf, 38);
}

void Writer::hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  out_ += '"';
  for (std::uint8_t b : bytes) {
    out_ += kHex[b >> 4];
    out_ += kHex[b & 0xF];
  }
  out_ += '"';
}

void Writer::value(const nlohmann::json& v) {
  using T = nlohmann::json::value_t;
  switch (v.type()) {
    case T::null:
    case T::discarded:
      null();
      return;
    case T::boolean:
      boolean(v.get<bool>());
      return;
    case T::number_unsigned:
      u64(v.get<std::uint64_t>());
      return;
    case T::number_integer:
      i64(v.get<std::int64_t>());
      return;
    case T::number_float:
      f64(v.get<double>());
      return;
    case T::string:
      string(v.get_ref<const std::string&>());
      return;
    case T::binary: {
      // Not produced by our reader; written as the array of its bytes.
      begin_array();
      bool first = true;
      for (auto b : v.get_binary()) {
        if (!first) comma();
        first = false;
        u64(b);
      }
      end_array();
      return;
    }
    case T::array: {
      begin_array();
      bool first = true;
      for (const auto& e : v.get_ref<const nlohmann::json::array_t&>()) {
        if (!first) comma();
        first = false;
        value(e);
      }
      end_array();
      return;
    }
    case T::object: {
      // object_t is a std::map over std::string: its order is the byte order of the keys.
      begin_object();
      bool first = true;
      for (const auto& [k, e] : v.get_ref<const nlohmann::json::object_t&>()) {
        if (!first) comma();
        first = false;
        key(k);
        value(e);
      }
      end_object();
      return;
    }
  }
}

}  // namespace corvane::json
