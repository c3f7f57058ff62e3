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
#include <string>
#include <vector>

#include "base/json/record.h"
#include "crypto/device_id.h"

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

struct DeviceSetState {
  AccountId account_id;              // "accountId"
  std::vector<DeviceRecord> devices;  // "devices": in the set's own order, kept as read

  static const json::RecordDesc& json_record();
  friend bool operator==(const DeviceSetState&, const DeviceSetState&) = default;
};

}  // namespace corvane::crypto
