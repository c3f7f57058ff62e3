#pragma once
// The byte strings every signed or hashed statement of the companion protocol is made of: a versioned
// ASCII label, one zero byte, then fixed-size fields (ids as their 16 bytes, keys as their raw 32 bytes)
// with no lengths or separators. Fixed sizes make the layout unambiguous without framing, and the label
// keeps a signature made for one statement from being valid as another.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "crypto/device_id.h"
#include "crypto/key_text.h"

namespace corvane::crypto {

using Nonce32 = std::array<std::uint8_t, 32>;

// 88 bytes: "brisklode.relay-auth.v1", challenge nonce, account id, signer's device id.
std::vector<std::uint8_t> relay_auth_statement(const Nonce32& nonce, const AccountId& account,
                                               const DeviceId& signer);
// 121 bytes: "brisklode.device-cert.v1", account id, device id, signing key, exchange key.
std::vector<std::uint8_t> device_certificate_statement(const AccountId& account, const DeviceId& device,
                                                       const Key32& signing_key, const Key32& exchange_key);
// 121 bytes: "brisklode.guest-hello.v1", account id, device id, exchange key, signing key (the exchange key
// first, unlike the certificate, so neither statement's signature passes for the other).
std::vector<std::uint8_t> guest_hello_statement(const AccountId& account, const DeviceId& device,
                                                const Key32& exchange_key, const Key32& signing_key);
// 59 bytes: "brisklode.device-revoke.v1", account id, revoked device id.
std::vector<std::uint8_t> device_revocation_statement(const AccountId& account, const DeviceId& revoked);
// 44 bytes: "brisklode.account-delete.v1", account id.
std::vector<std::uint8_t> account_deletion_statement(const AccountId& account);
// 44 bytes: "brisklode.relay-affinity.v1", account id (hashed, never signed).
std::vector<std::uint8_t> relay_affinity_statement(const AccountId& account);

// The account's relay affinity key: the first 16 bytes of the SHA-256 of its affinity statement as 32
// lower-case hexadecimal digits.
std::string relay_affinity(const AccountId& account);

}  // namespace corvane::crypto
