#pragma once
// The signed device set of a relay account, as records: who certified a device, each device, and the set.
//
// These are forms only. Whether a set is valid (one self-signed anchor, every record certified by a
// member, keys and signatures well formed and true) is decided by the set's verification; reading here
// checks the JSON shape alone, so key and signature texts are kept exactly as they were read.
//
// One table per record drives both roads of base/json/roads.h: json::from_json<DeviceSetState> for a text
// (a repeated member is refused) and json::from_value<DeviceSetState> for a value that was parsed first,
// as the plaintext of an end-to-end payload is (the last of repeated members counts). Writing
// (json::to_json) is compact with the members in declared order and UUIDs in lower case; nothing is
// left out and nothing is null. Members of other names are skipped on reading and gone on writing.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/record.h"
#include "crypto/device_id.h"
#include "crypto/key_text.h"

namespace corvane::crypto {

struct DeviceCertificate {
  DeviceId signer_device_id;  // "signerDeviceId"
  std::string signature;      // "signature": base64 of a 64-byte Ed25519 signature (88 characters)

  static const json::RecordDesc& json_record();
  friend bool operator==(const DeviceCertificate&, const DeviceCertificate&) = default;
};

struct DeviceRecord {
  DeviceId device_id;             // "deviceId"
  std::string label;              // "label": "Desktop" for this desktop's own anchor record
  std::string signing_key;        // "signingKey": base64 of a 32-byte Ed25519 public key (44 characters)
  std::string exchange_key;       // "exchangeKey": base64 of a 32-byte Curve25519 public key
  DeviceId added_by;              // "addedBy": the anchor names itself
  std::uint64_t added_at_unix = 0;  // "addedAtUnix": whole seconds since the Unix epoch
  DeviceCertificate certificate;  // "certificate"

  static const json::RecordDesc& json_record();
  friend bool operator==(const DeviceRecord&, const DeviceRecord&) = default;
};

// Why a set is not to be trusted; every variant but the anchor counts names the record being checked.
struct DeviceSetError {
  enum class Kind : std::uint8_t {
    DuplicateDevice,
    NoAnchor,
    MultipleAnchors,
    UnknownSigner,
    AnchorNotSelfAdded,
    SignerNotAdder,
    UndecodableMaterial,
    MalformedMaterial,
    SmallOrderExchangeKey,
    BadSignature,
    Unreachable,
  };
  Kind kind = Kind::NoAnchor;
  DeviceId record;        // the record being checked
  DeviceId signer;        // UnknownSigner: the signer named by its certificate
  KeyDecodeError decode;  // UndecodableMaterial

  // The fixed English text with ids in their display form, e.g. "device DeviceId(...) appears twice".
  std::string message() const;
};

struct DeviceSetState {
  AccountId account_id;              // "accountId"
  std::vector<DeviceRecord> devices;  // "devices": in the set's own order, kept as read

  // Checks, stopping at the first failure: ids unique; one self-signed, self-added anchor; every other
  // record certified by the device that added it, which is in the set; key and signature material well
  // formed; no small-order exchange key; every certificate true (strict Ed25519) over this account; every
  // record reachable from the anchor. Changes nothing.
  std::expected<void, DeviceSetError> verify() const;

  static const json::RecordDesc& json_record();
  friend bool operator==(const DeviceSetState&, const DeviceSetState&) = default;
};

class DeviceIdentity;
struct GuestHello;

// A certificate by `identity` over the record of `device` with these key texts. The signing key is only
// decoded here; the exchange key must not be of small order.
std::expected<DeviceCertificate, KeyCheckError> certify(const DeviceIdentity& identity, const AccountId& account,
                                                        const DeviceId& device, std::string_view signing_key,
                                                        std::string_view exchange_key);
// The identity's own self-certified record: the anchor of a new account's set.
std::expected<DeviceRecord, KeyCheckError> anchor_record(const DeviceIdentity& identity, const AccountId& account,
                                                         std::string label, std::uint64_t added_at_unix);
// The record of a companion whose hello was accepted, added and certified by `identity`; the hello's id,
// label and key texts are kept as received.
std::expected<DeviceRecord, KeyCheckError> enroll_record(const DeviceIdentity& identity, const AccountId& account,
                                                         const GuestHello& hello, std::uint64_t added_at_unix);

}  // namespace corvane::crypto
