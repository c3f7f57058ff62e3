#include "crypto/key_text.h"

#include <openssl/bn.h>
#include <sodium.h>

#include <cstring>
#include <memory>

namespace corvane::crypto {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int symbol_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Strict padded standard base64; returns the empty string on success, else what was wrong.
std::string decode_strict(std::string_view text, std::uint8_t* out, std::size_t cap, std::size_t& len) {
  len = 0;
  if (text.size() % 4 != 0) return "length " + std::to_string(text.size()) + " is not a multiple of 4";
  std::size_t padding = 0;
  if (!text.empty() && text.back() == '=') padding = (text.size() >= 2 && text[text.size() - 2] == '=') ? 2 : 1;
  const std::size_t decoded = text.size() / 4 * 3 - padding;
  for (std::size_t i = 0; i < text.size() - padding; ++i) {
    if (symbol_value(text[i]) < 0) return "invalid symbol at offset " + std::to_string(i);
  }
  if (decoded > cap) {
    len = decoded;  // the caller reports the size; nothing is written
    return {};
  }
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < text.size() - padding; ++i) {
    acc = (acc << 6) | static_cast<std::uint32_t>(symbol_value(text[i]));
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out[len++] = static_cast<std::uint8_t>(acc >> bits);
    }
  }
  if ((acc & ((1u << bits) - 1u)) != 0) return "non-zero unused bits before the padding";
  return {};
}

template <std::size_t N>
std::expected<std::array<std::uint8_t, N>, KeyDecodeError> decode_exact(std::string_view text) {
  std::array<std::uint8_t, N + 3> buf{};
  std::size_t len = 0;
  std::string why = decode_strict(text, buf.data(), buf.size(), len);
  if (!why.empty()) return std::unexpected(KeyDecodeError{KeyDecodeError::Kind::InvalidBase64, std::move(why)});
  if (len != N) return std::unexpected(KeyDecodeError{KeyDecodeError::Kind::WrongLength, {}, N, len});
  std::array<std::uint8_t, N> out;
  std::memcpy(out.data(), buf.data(), N);
  return out;
}

struct BnCtxFree {
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
struct BnFree {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

Bn bn_le(const std::uint8_t* bytes, std::size_t n) { return Bn(BN_lebin2bn(bytes, static_cast<int>(n), nullptr)); }

// The library picks its fastest implementations at initialisation; initialising twice is harmless.
[[maybe_unused]] const int kSodiumReady = sodium_init();

}  // namespace

std::string KeyDecodeError::message() const {
  if (kind == Kind::InvalidBase64) return "invalid base64: " + base64_detail;
  return "wrong length: expected " + std::to_string(expected) + " bytes, got " + std::to_string(actual);
}

std::string KeyCheckError::message() const {
  if (kind == Kind::SmallOrder) return "small-order curve25519 point";
  return "undecodable key: " + decode.message();
}

std::string encode_key_text(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  if (const std::size_t rest = bytes.size() - i; rest > 0) {
    std::uint32_t v = bytes[i] << 16;
    if (rest == 2) v |= bytes[i + 1] << 8;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::expected<Key32, KeyDecodeError> decode_key(std::string_view text) { return decode_exact<32>(text); }

std::expected<Signature64, KeyDecodeError> decode_signature(std::string_view text) {
  return decode_exact<64>(text);
}

bool is_small_order(const Key32& exchange_key) {
  // The points of order 1, 2, 4 and 8 on the curve and its twist have these five u-coordinates; they are
  // exactly the keys for which X25519 with the scalar 8 gives zero (the tests hold both side by side).
  // Comparing against them costs a fraction of a ladder, which matters when a set of many records is
  // verified. The top bit is ignored and values from p up are reduced, as X25519 reads a u-coordinate.
  static const Key32 kSmallOrder[] = {
      {0},
      {1},
      {0xe0, 0xeb, 0x7a, 0x7c, 0x3b, 0x41, 0xb8, 0xae, 0x16, 0x56, 0xe3, 0xfa, 0xf1, 0x9f, 0xc4, 0x6a,
       0xda, 0x09, 0x8d, 0xeb, 0x9c, 0x32, 0xb1, 0xfd, 0x86, 0x62, 0x05, 0x16, 0x5f, 0x49, 0xb8, 0x00},
      {0x5f, 0x9c, 0x95, 0xbc, 0xa3, 0x50, 0x8c, 0x24, 0xb1, 0xd0, 0xb1, 0x55, 0x9c, 0x83, 0xef, 0x5b,
       0x04, 0x44, 0x5c, 0xc4, 0x58, 0x1c, 0x8e, 0x86, 0xd8, 0x22, 0x4e, 0xdd, 0xd0, 0x9f, 0x11, 0x57},
      {0xec, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
       0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f},
  };
  Key32 u = exchange_key;
  u[31] &= 0x7f;
  // u >= p = 2^255 - 19 only when bytes 1..30 are all 0xff, byte 31 is 0x7f and byte 0 is at least 0xed;
  // then u - p fits in byte 0 alone.
  bool top = u[31] == 0x7f && u[0] >= 0xed;
  for (std::size_t i = 1; top && i < 31; ++i) top = u[i] == 0xff;
  if (top) u = Key32{static_cast<std::uint8_t>(u[0] - 0xed)};
  for (const Key32& k : kSmallOrder) {
    if (sodium_memcmp(u.data(), k.data(), 32) == 0) return true;
  }
  return false;
}

bool is_ed25519_point(const Key32& key) {
  // Decoding per RFC 8032 5.1.3: x^2 = (y^2 - 1) / (d y^2 + 1) must be a square modulo p = 2^255 - 19,
  // and x = 0 cannot carry the sign bit.
  static const std::uint8_t kPrimeLe[32] = {0xed, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                                            0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                                            0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f};
  // d = -121665/121666 mod p, little-endian.
  static const std::uint8_t kDLe[32] = {0xa3, 0x78, 0x59, 0x13, 0xca, 0x4d, 0xeb, 0x75, 0xab, 0xd8, 0x41,
                                        0x41, 0x4d, 0x0a, 0x70, 0x00, 0x98, 0xe8, 0x79, 0x77, 0x79, 0x40,
                                        0xc7, 0x8c, 0x73, 0xfe, 0x6f, 0x2b, 0xee, 0x6c, 0x03, 0x52};
  std::uint8_t y_le[32];
  std::memcpy(y_le, key.data(), 32);
  const bool sign = (y_le[31] & 0x80) != 0;
  y_le[31] &= 0x7f;
  std::unique_ptr<BN_CTX, BnCtxFree> ctx(BN_CTX_new());
  Bn p = bn_le(kPrimeLe, 32), d = bn_le(kDLe, 32), y = bn_le(y_le, 32);
  Bn y2(BN_new()), u(BN_new()), v(BN_new()), w(BN_new()), e(BN_new()), r(BN_new());
  if (!ctx || !p || !d || !y || !y2 || !u || !v || !w || !e || !r) return false;
  if (BN_cmp(y.get(), p.get()) >= 0) return false;
  BN_mod_sqr(y2.get(), y.get(), p.get(), ctx.get());
  BN_mod_sub(u.get(), y2.get(), BN_value_one(), p.get(), ctx.get());
  BN_mod_mul(v.get(), d.get(), y2.get(), p.get(), ctx.get());
  BN_mod_add(v.get(), v.get(), BN_value_one(), p.get(), ctx.get());
  if (BN_mod_inverse(v.get(), v.get(), p.get(), ctx.get()) == nullptr) return false;
  BN_mod_mul(w.get(), u.get(), v.get(), p.get(), ctx.get());
  if (BN_is_zero(w.get())) return !sign;
  // Euler's criterion: w^((p-1)/2) is 1 for a square.
  BN_copy(e.get(), p.get());
  BN_sub_word(e.get(), 1);
  BN_rshift1(e.get(), e.get());
  BN_mod_exp(r.get(), w.get(), e.get(), p.get(), ctx.get());
  return BN_is_one(r.get()) != 0;
}

bool is_ed25519_signature(const Signature64& signature) { return (signature[63] & 0xe0) == 0; }

bool verify_ed25519(const Key32& key, std::span<const std::uint8_t> message, const Signature64& signature) {
  return crypto_sign_verify_detached(signature.data(), message.data(), message.size(), key.data()) == 0;
}

}  // namespace corvane::crypto
