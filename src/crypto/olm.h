#pragma once
// Owning wrappers over the Olm library's account and session, so that the rest of the device crypto never
// sees the library and it can be replaced behind these two classes (libolm is deprecated upstream, and it
// is the only Olm that Debian 12 ships).
//
// Keys cross this boundary as raw 32-byte arrays and Olm messages as their binary encoding; the library's
// own unpadded base64 stays inside. Failures carry the library's error text. Secrets held by the library
// (the account's private keys, the session's ratchets) are wiped when an object is destroyed, and the
// library is only ever handed copies of inputs it decodes in place. Neither class locks: its owner uses
// it from one task at a time. Both are movable, not copyable.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/key_text.h"

namespace corvane::crypto {

using Bytes = std::vector<std::uint8_t>;

// One Olm message: 0 a pre-key message, 1 a normal message; `body` its binary encoding.
struct OlmMessage {
  std::size_t type = 0;
  Bytes body;
};

// Why a message could not be opened: the library could not decode it, or decoding worked and the
// decryption did not.
struct OlmDecryptFailure {
  bool undecodable = false;
  std::string text;
};

class OlmSession;

class OlmAccount {
 public:
  // A fresh account with new identity keys (random bytes from the operating system's source).
  static OlmAccount create();
  // Decrypts `pickle` with `key` and restores the account; the library's text on failure.
  static std::expected<OlmAccount, std::string> unpickle(std::string_view pickle, const PickleKey& key);

  OlmAccount(OlmAccount&&) noexcept;
  OlmAccount& operator=(OlmAccount&&) noexcept;
  ~OlmAccount();

  // The library's text form of the account, encrypted with `key`.
  std::string pickle(const PickleKey& key) const;
  const Key32& ed25519_key() const { return ed25519_; }
  const Key32& curve25519_key() const { return curve25519_; }
  Signature64 sign(std::span<const std::uint8_t> message) const;
  // Generates exactly one one-time key, marks the account's keys as published and returns the new key.
  Key32 generate_one_time_key();

 private:
  friend class OlmSession;
  OlmAccount();
  void read_identity_keys();
  std::unique_ptr<std::uint8_t[]> memory_;
  void* account_ = nullptr;
  Key32 ed25519_{};
  Key32 curve25519_{};
};

class OlmSession {
 public:
  // What an inbound session made from a pre-key message yields: the session and the message's plaintext.
  struct Inbound;

  // The session a companion opens towards a host whose identity and one-time key it scanned.
  static std::expected<OlmSession, std::string> outbound(const OlmAccount& account, const Key32& their_identity,
                                                         const Key32& their_one_time_key);
  // Creates the session from a peer's pre-key message sent from `their_identity`, decrypts the message and
  // removes the one-time key it used from `account` (the library would otherwise keep it usable).
  static std::expected<Inbound, std::string> inbound(OlmAccount& account, const Key32& their_identity,
                                                     std::span<const std::uint8_t> pre_key_body);
  static std::expected<OlmSession, std::string> unpickle(std::string_view pickle, const PickleKey& key);

  OlmSession(OlmSession&&) noexcept;
  OlmSession& operator=(OlmSession&&) noexcept;
  ~OlmSession();

  std::string pickle(const PickleKey& key) const;
  // A pre-key message until the peer has been heard from, a normal message afterwards.
  std::expected<OlmMessage, std::string> encrypt(std::span<const std::uint8_t> plaintext);
  std::expected<Bytes, OlmDecryptFailure> decrypt(std::size_t type, std::span<const std::uint8_t> body);
  // Whether a pre-key message from `their_identity` belongs to this session.
  bool matches_inbound(const Key32& their_identity, std::span<const std::uint8_t> pre_key_body);

 private:
  OlmSession();
  std::unique_ptr<std::uint8_t[]> memory_;
  void* session_ = nullptr;
};

struct OlmSession::Inbound {
  OlmSession session;
  Bytes plaintext;
};

// Fills `out` from the operating system's random source.
void random_bytes(std::span<std::uint8_t> out);

// Wipes bytes that held a secret, in a way the compiler cannot drop.
void wipe(std::span<std::uint8_t> bytes);
inline void wipe(std::string& s) { wipe(std::span(reinterpret_cast<std::uint8_t*>(s.data()), s.size())); }

}  // namespace corvane::crypto
