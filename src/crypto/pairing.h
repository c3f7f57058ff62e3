#pragma once
// Pairing a companion device. The desktop publishes a code with its public keys and a fresh one-time key;
// the companion opens an Olm session towards it and sends, as the session's first message, a hello signed
// with its own key. The desktop checks that hello (bound to the account by the signed statement, to the
// companion's signing key by the self-signature and to the Olm session by the exchange key), keeps the
// session as the new channel and answers with a welcome carrying the grown device set.
//
// The relay client's order: pairing_qr, save the identity, show the code; on the first payload
// accept_first_payload, then enroll_record (device_set.h) appended and the grown set verified, then a
// PeerChannel from the accepted session and peer, then seal_welcome. A rejected hello enrols nothing.
//
// check_pairing_qr and open_welcome are the companion's side of the same exchange, so that what the
// desktop sends is checked the way a companion checks it.
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "base/json/record.h"
#include "crypto/channel.h"
#include "crypto/device_set.h"
#include "crypto/identity.h"
#include "crypto/key_text.h"

namespace corvane::crypto {

inline constexpr std::uint32_t kPairingQrVersion = 1;

// The content of the pairing code; nothing in it is secret.
struct PairingQr {
  std::uint32_t v = kPairingQrVersion;  // "v"
  std::string relay_url;                // "relayUrl"
  AccountId account_id;                 // "accountId"
  Uuid rendezvous_id;                   // "rendezvousId"
  std::string pair_token;               // "pairToken"
  DeviceId host_device_id;              // "hostDeviceId"
  std::string host_signing_key;         // "hostSigningKey": key text
  std::string host_exchange_key;        // "hostExchangeKey": key text
  std::string host_one_time_key;        // "hostOneTimeKey": key text of a key made for this code

  static const json::RecordDesc& json_record();
  friend bool operator==(const PairingQr&, const PairingQr&) = default;
};

// The plaintext of the companion's first Olm message; all members required, others ignored.
struct GuestHello {
  DeviceId device_id;        // "deviceId"
  std::string label;         // "label"
  std::string signing_key;   // "signingKey"
  std::string exchange_key;  // "exchangeKey"
  std::string signature;     // "signature": over the guest hello statement, by signing_key

  static const json::RecordDesc& json_record();
  friend bool operator==(const GuestHello&, const GuestHello&) = default;
};

struct AcceptedHello {
  OlmSession session;  // inbound, with the companion
  PeerDevice peer;     // the hello's id and key texts as received
  GuestHello hello;
};

struct PairingError {
  enum class Kind : std::uint8_t {
    UnsupportedQrVersion,
    BadQrHostKey,
    KeyValidation,
    WelcomeSetInvalid,
    SessionCreation,
    Channel,
    NotPreKey,
    HelloJson,
    HelloKeyMismatch,
    HelloUndecodable,
    HelloBadSignature,
    WelcomeJson,
    WelcomeWrongAccount,
    WelcomeNotEnrolled,
  };
  Kind kind = Kind::HelloJson;
  std::string detail;         // SessionCreation: the library's text; HelloJson, WelcomeJson: the reader's
  std::uint32_t qr_version = 0;  // UnsupportedQrVersion
  KeyCheckError key_check;    // KeyValidation
  DeviceSetError device_set;  // WelcomeSetInvalid
  ChannelError channel;       // Channel
  AccountId set_account;      // WelcomeWrongAccount: the welcomed set's account
  AccountId scanned_account;  // WelcomeWrongAccount: the account of the scanned code

  std::string message() const;
};

// A code for this pairing with a newly made one-time key: the identity changed, save it before showing.
PairingQr pairing_qr(DeviceIdentity& identity, std::string relay_url, const AccountId& account,
                     const Uuid& rendezvous_id, std::string pair_token);

// Checks the companion's first payload (an envelope) against the desktop's account and, on success,
// yields the inbound session, the peer and the hello. The one-time key the companion used is consumed
// once the session is made, even when the hello is then refused, so the caller saves the identity after
// every call; nothing else changes on failure.
std::expected<AcceptedHello, PairingError> accept_first_payload(DeviceIdentity& identity, const AccountId& account,
                                                                std::span<const std::uint8_t> payload);

// The welcome {"deviceSet":...} encrypted on the new channel: a normal message (type 1), since the
// channel's session was made from the companion's pre-key message.
std::expected<Bytes, PairingError> seal_welcome(PeerChannel& channel, const DeviceSetState& set);

// The sender's Curve25519 identity key read out of a pre-key message's binary encoding (version 3, then
// tagged fields with varint lengths: 0x0A one-time key, 0x12 base key, 0x1A identity key, 0x22 message;
// other tags skipped). The text says why the body is not such a message.
std::expected<Key32, std::string> pre_key_sender_key(std::span<const std::uint8_t> body);

// --- the companion's side ---

// The code's version is one this side speaks and its host signing key is an Ed25519 point.
std::expected<void, PairingError> check_pairing_qr(const PairingQr& qr);
// Reads a welcome's plaintext: its set verifies, is for the scanned account and holds `own_device`.
std::expected<DeviceSetState, PairingError> open_welcome(std::string_view plaintext, const AccountId& scanned,
                                                         const DeviceId& own_device);

}  // namespace corvane::crypto
