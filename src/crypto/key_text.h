#pragma once
// Key text: every public key and signature of the companion protocol travels as padded standard base64,
// 44 characters for a 32-byte key and 88 for a 64-byte signature. Reading is strict (padding present and
// canonical, unused bits zero, the exact decoded size), so one key has exactly one text and a text that a
// lenient decoder would also take (43 characters, no padding) is refused.
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace corvane::crypto {

using Key32 = std::array<std::uint8_t, 32>;
using Signature64 = std::array<std::uint8_t, 64>;
// The caller's 32-byte secret under which every account and session pickle is encrypted.
using PickleKey = std::array<std::uint8_t, 32>;

struct KeyDecodeError {
  enum class Kind : std::uint8_t { InvalidBase64, WrongLength };
  Kind kind = Kind::InvalidBase64;
  std::string base64_detail;   // InvalidBase64: what the decoder refused
  std::size_t expected = 0;    // WrongLength
  std::size_t actual = 0;      // WrongLength

  // "invalid base64: <detail>" or "wrong length: expected 32 bytes, got 33".
  std::string message() const;
  friend bool operator==(const KeyDecodeError&, const KeyDecodeError&) = default;
};

// A key that cannot serve as an exchange or signing key of a record.
struct KeyCheckError {
  enum class Kind : std::uint8_t { Undecodable, SmallOrder };
  Kind kind = Kind::Undecodable;
  KeyDecodeError decode;  // Undecodable

  // "undecodable key: <KeyDecodeError message>" or "small-order curve25519 point".
  std::string message() const;
  friend bool operator==(const KeyCheckError&, const KeyCheckError&) = default;
};

// Padded standard base64 of any bytes (44 characters for 32 bytes, 88 for 64).
std::string encode_key_text(std::span<const std::uint8_t> bytes);

std::expected<Key32, KeyDecodeError> decode_key(std::string_view text);
std::expected<Signature64, KeyDecodeError> decode_signature(std::string_view text);

// Whether a Curve25519 u-coordinate (top bit ignored, non-canonical values reduced) is a point of small
// order: X25519 with the scalar 8 gives zero exactly for those. Such a key makes every shared secret
// derived from it predictable, so it is refused wherever a peer's exchange key is taken.
bool is_small_order(const Key32& exchange_key);

// Whether 32 bytes are the encoding of an Ed25519 point (RFC 8032 decoding: y below the field prime and
// x recoverable with the sign bit's parity). Small-order points decode; strict verification refuses them.
bool is_ed25519_point(const Key32& key);

// Whether 64 bytes can be an Ed25519 signature at all: the top three bits of S are clear. Whether S is
// reduced is the strict verification's question.
bool is_ed25519_signature(const Signature64& signature);

// Strict Ed25519 verification: refuses small-order keys and R, and S not below the group order.
bool verify_ed25519(const Key32& key, std::span<const std::uint8_t> message, const Signature64& signature);

}  // namespace corvane::crypto
