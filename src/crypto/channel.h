#pragma once
// One end-to-end channel per paired companion device: an Olm session with it plus what the desktop knows
// of it, and the two-byte envelope that carries each Olm message past the relay.
//
//   envelope = [1][Olm message type: 0 pre-key, 1 normal][the Olm message's binary encoding]
//
//   PeerChannel ch(peer, std::move(session));         // from an accepted pairing
//   auto env = ch.encrypt_payload(payload);            // payload: anything with serialize() -> JSON text
//   auto obj = ch.decrypt_payload(env_from_peer);      // the plaintext's JSON object; typing it is the caller's
//   std::string saved = ch.to_pickle(key);             // save after every encrypt or decrypt
//
// Every encryption and decryption advances the session's ratchets. A failed decryption leaves the session
// as the Olm library leaves it. Plaintexts are wiped once handed over or encrypted. No locking: the owner
// uses a channel from one task at a time.
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/json/record.h"
#include "crypto/device_id.h"
#include "crypto/key_text.h"
#include "crypto/olm.h"

namespace corvane::crypto {

struct EnvelopeError {
  enum class Kind : std::uint8_t { TooShort, UnsupportedVersion };
  Kind kind = Kind::TooShort;
  std::size_t length = 0;    // TooShort
  std::uint8_t version = 0;  // UnsupportedVersion: the first byte

  // "envelope too short: 1 bytes" or "unsupported envelope version 2".
  std::string message() const;
  friend bool operator==(const EnvelopeError&, const EnvelopeError&) = default;
};

namespace envelope {

inline constexpr std::uint8_t kVersion = 1;

struct Opened {
  std::uint8_t type = 0;
  std::span<const std::uint8_t> body;  // a view into the envelope
};

Bytes seal(std::uint8_t type, std::span<const std::uint8_t> body);
// At least 2 bytes, the first of them 1; the type byte is not judged here.
std::expected<Opened, EnvelopeError> open(std::span<const std::uint8_t> envelope);

}  // namespace envelope

struct ChannelError {
  enum class Kind : std::uint8_t {
    Encrypt,
    Decrypt,
    BadEnvelope,
    UndecodableMessage,
    MessageTypeOverflow,
    PayloadJson,
    NotAnObject,
  };
  Kind kind = Kind::Decrypt;
  std::string detail;      // the Olm library's or the JSON reader's text
  EnvelopeError envelope;  // BadEnvelope

  std::string message() const;
};

struct ChannelPickleError {
  enum class Kind : std::uint8_t { Malformed, Unpickle };
  Kind kind = Kind::Malformed;
  std::string detail;

  // "malformed channel pickle: <detail>" or "session unpickle failed: <detail>".
  std::string message() const;
};

// The device at the other end of a channel; key texts are kept as they were received.
struct PeerDevice {
  DeviceId device_id;        // "deviceId"
  std::string signing_key;   // "signingKey"
  std::string exchange_key;  // "exchangeKey"

  static const json::RecordDesc& json_record();
  friend bool operator==(const PeerDevice&, const PeerDevice&) = default;
};

class PeerChannel {
 public:
  PeerChannel(PeerDevice peer, OlmSession session) : peer_(std::move(peer)), session_(std::move(session)) {}

  // Reads {"peer":{...},"session":"<encrypted pickle>"} and restores the session with `key`.
  static std::expected<PeerChannel, ChannelPickleError> from_pickle(std::string_view text, const PickleKey& key);
  std::string to_pickle(const PickleKey& key) const;

  const PeerDevice& peer() const { return peer_; }

  std::expected<Bytes, ChannelError> encrypt(std::span<const std::uint8_t> plaintext);
  std::expected<Bytes, ChannelError> decrypt(std::span<const std::uint8_t> envelope);

  // Encrypts the payload's compact JSON text (its serialize(), which cannot fail).
  template <class Payload>
  std::expected<Bytes, ChannelError> encrypt_payload(const Payload& payload) {
    return encrypt_text(payload.serialize());
  }
  // The plaintext parsed whole as one JSON value (white space may follow it), which must be an object.
  std::expected<nlohmann::json, ChannelError> decrypt_payload(std::span<const std::uint8_t> envelope);

  // Encrypts a text and wipes it.
  std::expected<Bytes, ChannelError> encrypt_text(std::string text);

 private:
  PeerDevice peer_;
  OlmSession session_;
};

}  // namespace corvane::crypto
