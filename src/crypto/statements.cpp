#include "crypto/statements.h"

#include <string_view>

#include "base/hash.h"

namespace corvane::crypto {

namespace {

class Statement {
 public:
  Statement(std::string_view label, std::size_t fields) {
    bytes_.reserve(label.size() + 1 + fields);
    bytes_.insert(bytes_.end(), label.begin(), label.end());
    bytes_.push_back(0);
  }
  Statement& add(const Uuid& id) { return add(id.bytes.data(), id.bytes.size()); }
  Statement& add(const std::array<std::uint8_t, 32>& b) { return add(b.data(), b.size()); }
  std::vector<std::uint8_t> take() { return std::move(bytes_); }

 private:
  Statement& add(const std::uint8_t* p, std::size_t n) {
    bytes_.insert(bytes_.end(), p, p + n);
    return *this;
  }
  std::vector<std::uint8_t> bytes_;
};

}  // namespace

std::vector<std::uint8_t> relay_auth_statement(const Nonce32& nonce, const AccountId& account,
                                               const DeviceId& signer) {
  return Statement("brisklode.relay-auth.v1", 64).add(nonce).add(account).add(signer).take();
}

std::vector<std::uint8_t> device_certificate_statement(const AccountId& account, const DeviceId& device,
                                                       const Key32& signing_key, const Key32& exchange_key) {
  return Statement("brisklode.device-cert.v1", 96).add(account).add(device).add(signing_key).add(exchange_key).take();
}

std::vector<std::uint8_t> guest_hello_statement(const AccountId& account, const DeviceId& device,
                                                const Key32& exchange_key, const Key32& signing_key) {
  return Statement("brisklode.guest-hello.v1", 96).add(account).add(device).add(exchange_key).add(signing_key).take();
}

std::vector<std::uint8_t> device_revocation_statement(const AccountId& account, const DeviceId& revoked) {
  return Statement("brisklode.device-revoke.v1", 32).add(account).add(revoked).take();
}

std::vector<std::uint8_t> account_deletion_statement(const AccountId& account) {
  return Statement("brisklode.account-delete.v1", 16).add(account).take();
}

std::vector<std::uint8_t> relay_affinity_statement(const AccountId& account) {
  return Statement("brisklode.relay-affinity.v1", 16).add(account).take();
}

std::string relay_affinity(const AccountId& account) {
  const auto statement = relay_affinity_statement(account);
  const auto digest = hash::sha256(statement.data(), statement.size());
  return hash::to_hex(digest.data(), 16);
}

}  // namespace corvane::crypto
