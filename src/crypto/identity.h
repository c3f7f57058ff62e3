#pragma once
// The desktop's long-lived device identity in the companion-device world: an Olm account (its Ed25519
// signing key, its Curve25519 identity key, its store of one-time keys) and a version-7 device id.
//
//   auto id = DeviceIdentity::generate();
//   std::string saved = id.to_pickle(key);          // {"device_id":"...","account":"<encrypted pickle>"}
//   auto again = DeviceIdentity::from_pickle(saved, key);
//
// The account changes when a one-time key is made and when a companion's pre-key message consumes one;
// the owner saves a new pickle after either. No locking: the owner uses it from one task at a time.
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "crypto/device_id.h"
#include "crypto/key_text.h"
#include "crypto/olm.h"
#include "crypto/statements.h"

namespace corvane::crypto {

struct IdentityError {
  enum class Kind : std::uint8_t { Malformed, Unpickle };
  Kind kind = Kind::Malformed;
  std::string detail;  // the JSON reader's message, or the Olm library's pickle error

  // "malformed identity pickle: <detail>" or "account unpickle failed: <detail>".
  std::string message() const;
};

class DeviceIdentity {
 public:
  static DeviceIdentity generate();
  // Reads the saved form (both members required, others ignored; the device id must be UUID text) and
  // restores the account with `key`. The saved device id is kept; nothing is regenerated.
  static std::expected<DeviceIdentity, IdentityError> from_pickle(std::string_view text, const PickleKey& key);
  // Compact JSON, "device_id" then "account". Cannot fail.
  std::string to_pickle(const PickleKey& key) const;

  const DeviceId& device_id() const { return device_id_; }
  // Key text (44 characters) of the Ed25519 public key and of the Curve25519 identity public key.
  std::string signing_key() const { return encode_key_text(account_.ed25519_key()); }
  std::string exchange_key() const { return encode_key_text(account_.curve25519_key()); }
  const Key32& signing_key_bytes() const { return account_.ed25519_key(); }
  const Key32& exchange_key_bytes() const { return account_.curve25519_key(); }

  // Signature key text (88 characters) over the relay authentication statement naming this device.
  std::string sign_relay_auth(const Nonce32& nonce, const AccountId& account) const;
  std::string sign_revocation(const AccountId& account, const DeviceId& revoked) const;
  std::string sign_account_deletion(const AccountId& account) const;
  // Signs one of the statements of statements.h (certificates are made this way).
  Signature64 sign_statement(std::span<const std::uint8_t> statement) const { return account_.sign(statement); }

  // One newly generated one-time key's public half; the account changes, so save it afterwards.
  Key32 new_one_time_key() { return account_.generate_one_time_key(); }

  OlmAccount& account() { return account_; }

 private:
  DeviceIdentity(DeviceId id, OlmAccount account) : device_id_(id), account_(std::move(account)) {}
  DeviceId device_id_;
  OlmAccount account_;
};

}  // namespace corvane::crypto
