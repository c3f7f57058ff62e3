#pragma once
// The crypto half of a companion device for tests: it scans a pairing code, opens its Olm session towards
// the host, sends a signed hello as the session's first message and checks the welcome as a real
// companion would. It uses the same wrappers as the desktop, so the exchange runs end to end in-process.
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "crypto/channel.h"
#include "crypto/identity.h"
#include "crypto/pairing.h"

namespace corvane::crypto::testing {

class TestCompanion {
 public:
  explicit TestCompanion(std::string label = "Phone") : identity_(DeviceIdentity::generate()), label_(std::move(label)) {}

  // Checks the code and opens the session towards the host's identity and one-time key.
  void scan(const PairingQr& qr);

  // A hello for `account`, signed over the guest hello statement as it should be.
  GuestHello hello(const AccountId& account) const;
  // A hello whose signature covers `statement` instead.
  GuestHello hello_signing(const std::vector<std::uint8_t>& statement) const;

  // The first payload: `text` encrypted on the scanned session (a pre-key message) inside an envelope.
  Bytes first_payload(const std::string& text);
  Bytes first_payload(const GuestHello& hello) { return first_payload(json::to_json(hello)); }

  // Opens the welcome envelope and checks it as the companion does.
  std::expected<DeviceSetState, PairingError> read_welcome(std::span<const std::uint8_t> envelope);
  // The companion's channel once scanned (its peer is the host).
  PeerChannel& channel() { return *channel_; }

  DeviceIdentity& identity() { return identity_; }
  const DeviceId& device_id() const { return identity_.device_id(); }

 private:
  DeviceIdentity identity_;
  std::string label_;
  AccountId scanned_account_;
  std::optional<PeerChannel> channel_;
};

}  // namespace corvane::crypto::testing
