#include "crypto/test_companion.h"

#include <gtest/gtest.h>

#include "base/json/codec.h"
#include "crypto/statements.h"

namespace corvane::crypto::testing {

void TestCompanion::scan(const PairingQr& qr) {
  ASSERT_TRUE(check_pairing_qr(qr));
  auto exchange = decode_key(qr.host_exchange_key);
  auto one_time = decode_key(qr.host_one_time_key);
  ASSERT_TRUE(exchange && one_time);
  auto session = OlmSession::outbound(identity_.account(), *exchange, *one_time);
  ASSERT_TRUE(session) << session.error();
  scanned_account_ = qr.account_id;
  channel_.emplace(PeerDevice{qr.host_device_id, qr.host_signing_key, qr.host_exchange_key}, std::move(*session));
}

GuestHello TestCompanion::hello(const AccountId& account) const {
  return hello_signing(guest_hello_statement(account, identity_.device_id(), identity_.exchange_key_bytes(),
                                             identity_.signing_key_bytes()));
}

GuestHello TestCompanion::hello_signing(const std::vector<std::uint8_t>& statement) const {
  return GuestHello{identity_.device_id(), label_, identity_.signing_key(), identity_.exchange_key(),
                    encode_key_text(identity_.sign_statement(statement))};
}

Bytes TestCompanion::first_payload(const std::string& text) {
  auto envelope = channel_->encrypt_text(text);
  EXPECT_TRUE(envelope) << envelope.error().message();
  return envelope ? *envelope : Bytes{};
}

std::expected<DeviceSetState, PairingError> TestCompanion::read_welcome(std::span<const std::uint8_t> envelope) {
  auto plaintext = channel_->decrypt(envelope);
  if (!plaintext) {
    PairingError e;
    e.kind = PairingError::Kind::Channel;
    e.channel = plaintext.error();
    return std::unexpected(std::move(e));
  }
  return open_welcome(std::string_view(reinterpret_cast<const char*>(plaintext->data()), plaintext->size()),
                      scanned_account_, identity_.device_id());
}

}  // namespace corvane::crypto::testing
