// Pairing with the test companion: the code, every check on the first payload, the welcome, and the
// companion's checks of what the desktop sends.
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json/codec.h"
#include "crypto/pairing.h"
#include "crypto/statements.h"
#include "crypto/test_companion.h"

namespace corvane::crypto::pairing_test {

const AccountId kAccount = *Uuid::parse("0190f5a2-7c3e-7a10-9b2c-5d4e3f2a1b0c");
const AccountId kOtherAccount = *Uuid::parse("0190f5a2-7c3e-7a10-9b2c-5d4e3f2a1b0d");
using K = PairingError::Kind;

std::string hello_text(const GuestHello& h) { return json::to_json(h); }

PickleKey key_of(std::uint8_t b) {
  PickleKey k;
  k.fill(b);
  return k;
}

class Pairing : public ::testing::Test {
 protected:
  Pairing() {
    auto anchor = anchor_record(desktop_, kAccount, "Desktop", 1700000000);
    EXPECT_TRUE(anchor);
    set_ = DeviceSetState{kAccount, {*anchor}};
  }
  PairingQr code() {
    return pairing_qr(desktop_, "wss://relay.test/v1", kAccount, *Uuid::parse("22222222-3333-4444-8555-666666666666"),
                      "pair-token");
  }
  std::expected<AcceptedHello, PairingError> accept(const Bytes& payload) {
    return accept_first_payload(desktop_, kAccount, payload);
  }

  DeviceIdentity desktop_ = DeviceIdentity::generate();
  DeviceSetState set_;
};

TEST_F(Pairing, CodeCarriesHostKeysAndAFreshOneTimeKeyEachTime) {
  const PairingQr a = code();
  const PairingQr b = code();
  EXPECT_NE(a.host_one_time_key, b.host_one_time_key);
  EXPECT_EQ(a.host_signing_key, desktop_.signing_key());
  EXPECT_EQ(a.host_exchange_key, desktop_.exchange_key());
  EXPECT_TRUE(decode_key(a.host_one_time_key));
  const std::string text = json::to_json(a);
  const std::string head = "{\"v\":1,\"relayUrl\":\"wss://relay.test/v1\",\"accountId\":\"" + kAccount.to_string() +
                           "\",\"rendezvousId\":\"22222222-3333-4444-8555-666666666666\",\"pairToken\":\"pair-token\","
                           "\"hostDeviceId\":\"" + desktop_.device_id().to_string() + "\",\"hostSigningKey\":\"" +
                           a.host_signing_key + "\",\"hostExchangeKey\":\"" + a.host_exchange_key +
                           "\",\"hostOneTimeKey\":\"" + a.host_one_time_key + "\"}";
  EXPECT_EQ(text, head);
  EXPECT_EQ(*json::from_json<PairingQr>(text), a);
}

TEST_F(Pairing, GoodHelloEnrolsAndTheWelcomePassesTheCompanionsChecks) {
  testing::TestCompanion phone("Pixel");
  phone.scan(code());
  // The relay client saves the identity before showing the code; a restart in between loses nothing.
  auto restored = DeviceIdentity::from_pickle(desktop_.to_pickle(key_of(5)), key_of(5));
  ASSERT_TRUE(restored);
  desktop_ = std::move(*restored);

  auto accepted = accept(phone.first_payload(phone.hello(kAccount)));
  ASSERT_TRUE(accepted) << accepted.error().message();
  EXPECT_EQ(accepted->peer, (PeerDevice{phone.device_id(), phone.identity().signing_key(), phone.identity().exchange_key()}));
  EXPECT_EQ(accepted->hello.label, "Pixel");

  auto record = enroll_record(desktop_, kAccount, accepted->hello, 1700000500);
  ASSERT_TRUE(record);
  set_.devices.push_back(*record);
  ASSERT_TRUE(set_.verify());
  PeerChannel channel(accepted->peer, std::move(accepted->session));
  auto welcome = seal_welcome(channel, set_);
  ASSERT_TRUE(welcome) << welcome.error().message();
  EXPECT_EQ((*welcome)[1], 1) << "the welcome is a normal message";

  // Read the plaintext directly once to pin its shape, then as the companion does (on a fresh pairing, as
  // one decryption consumes the message key).
  testing::TestCompanion peek("Pixel");
  peek.scan(code());
  auto again = accept(peek.first_payload(peek.hello(kAccount)));
  ASSERT_TRUE(again);
  PeerChannel peek_channel(again->peer, std::move(again->session));
  auto peek_envelope = seal_welcome(peek_channel, set_);
  ASSERT_TRUE(peek_envelope);
  auto plain = peek.channel().decrypt(*peek_envelope);
  ASSERT_TRUE(plain);
  EXPECT_EQ(std::string(plain->begin(), plain->end()), "{\"deviceSet\":" + json::to_json(set_) + "}");

  auto seen = phone.read_welcome(*welcome);
  ASSERT_TRUE(seen) << seen.error().message();
  EXPECT_EQ(seen->devices.back().device_id, phone.device_id()) << "the new record comes last";
  EXPECT_EQ(seen->devices.back().added_by, desktop_.device_id());

  // The channel carries on in both directions.
  auto reply = phone.channel().encrypt_text("{\"type\":\"command\",\"id\":1,\"cmd\":\"relay_status\"}");
  ASSERT_TRUE(reply);
  auto payload = channel.decrypt_payload(*reply);
  ASSERT_TRUE(payload) << payload.error().message();
  EXPECT_EQ((*payload)["cmd"], "relay_status");
}

TEST_F(Pairing, OneTimeKeyServesOnePairingOnly) {
  const PairingQr qr = code();
  testing::TestCompanion first, second;
  first.scan(qr);
  second.scan(qr);
  ASSERT_TRUE(accept(first.first_payload(first.hello(kAccount))));
  auto got = accept(second.first_payload(second.hello(kAccount)));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, K::SessionCreation);
  EXPECT_EQ(got.error().message().substr(0, 29), "olm session creation failed: ");
}

TEST_F(Pairing, NormalMessageIsRefusedBeforeAnySessionIsMade) {
  const PairingQr qr = code();
  testing::TestCompanion phone;
  phone.scan(qr);
  Bytes payload = phone.first_payload(phone.hello(kAccount));
  Bytes as_normal = payload;
  as_normal[1] = 1;
  auto got = accept(as_normal);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "first pairing payload is not an olm pre-key message");
  EXPECT_TRUE(accept(payload)) << "the one-time key was not consumed";
}

// Rewrites the sender's identity key inside a pre-key message's encoding.
Bytes with_sender_key(Bytes envelope, const Key32& key) {
  for (std::size_t pos = 3; pos + 34 <= envelope.size(); ++pos) {
    if (envelope[pos] == 0x1a && envelope[pos + 1] == 32) {
      std::copy(key.begin(), key.end(), envelope.begin() + static_cast<std::ptrdiff_t>(pos + 2));
      return envelope;
    }
  }
  ADD_FAILURE() << "no identity key field";
  return envelope;
}

TEST_F(Pairing, FirstPayloadChecksInOrder) {
  testing::TestCompanion other;  // a second device whose keys a forged hello borrows
  struct Case {
    const char* name;
    std::function<Bytes(testing::TestCompanion&)> payload;
    K kind;
    std::string message;  // a prefix when it ends in a library's or reader's text
  };
  const Case cases[] = {
      {"empty envelope", [](auto&) { return Bytes{}; }, K::Channel,
       "channel error: bad envelope: envelope too short: 0 bytes"},
      {"envelope version 2", [](auto& p) { Bytes b = p.first_payload(hello_text(p.hello(kAccount))); b[0] = 2; return b; },
       K::Channel, "channel error: bad envelope: unsupported envelope version 2"},
      {"message type 7", [](auto& p) { Bytes b = p.first_payload(hello_text(p.hello(kAccount))); b[1] = 7; return b; },
       K::Channel, "channel error: undecodable olm message: "},
      {"no body", [](auto&) { return Bytes{1, 0}; }, K::Channel, "channel error: undecodable olm message: "},
      {"small-order sender",
       [](auto& p) { return with_sender_key(p.first_payload(hello_text(p.hello(kAccount))), Key32{}); },
       K::KeyValidation, "key failed validation: small-order curve25519 point"},
      {"sender key not the session's",
       [&](auto& p) {
         return with_sender_key(p.first_payload(hello_text(p.hello(kAccount))), other.identity().exchange_key_bytes());
       },
       K::SessionCreation, "olm session creation failed: "},
      {"hello not JSON", [](auto& p) { return p.first_payload(std::string("hello")); }, K::HelloJson,
       "hello is not valid JSON: "},
      {"hello without signature",
       [](auto& p) {
         GuestHello h = p.hello(kAccount);
         return p.first_payload("{\"deviceId\":\"" + h.device_id.to_string() + "\",\"label\":\"x\",\"signingKey\":\"" +
                                h.signing_key + "\",\"exchangeKey\":\"" + h.exchange_key + "\"}");
       },
       K::HelloJson, "hello is not valid JSON: missing field `signature`"},
      {"another device's exchange key",
       [&](auto& p) {
         GuestHello h = p.hello(kAccount);
         h.exchange_key = other.identity().exchange_key();
         return p.first_payload(hello_text(h));
       },
       K::HelloKeyMismatch, "hello's exchange key differs from the olm session's identity key"},
      {"unpadded exchange key",
       [](auto& p) {
         GuestHello h = p.hello(kAccount);
         h.exchange_key.pop_back();
         return p.first_payload(hello_text(h));
       },
       K::HelloUndecodable, "hello carries undecodable key or signature material"},
      {"43-character signing key",
       [](auto& p) {
         GuestHello h = p.hello(kAccount);
         h.signing_key.pop_back();
         return p.first_payload(hello_text(h));
       },
       K::HelloUndecodable, "hello carries undecodable key or signature material"},
      {"signing key not a point",
       [](auto& p) {
         GuestHello h = p.hello(kAccount);
         Key32 y2{};
         y2[0] = 2;
         h.signing_key = encode_key_text(y2);
         return p.first_payload(hello_text(h));
       },
       K::HelloUndecodable, "hello carries undecodable key or signature material"},
      {"signature of 32 bytes",
       [](auto& p) {
         GuestHello h = p.hello(kAccount);
         h.signature = h.signing_key;
         return p.first_payload(hello_text(h));
       },
       K::HelloUndecodable, "hello carries undecodable key or signature material"},
      {"signed over another account",
       [](auto& p) { return p.first_payload(hello_text(p.hello(kOtherAccount))); }, K::HelloBadSignature,
       "hello self-signature does not verify"},
      {"signed in certificate order",
       [](auto& p) {
         const auto& id = p.identity();
         return p.first_payload(hello_text(p.hello_signing(device_certificate_statement(
             kAccount, id.device_id(), id.signing_key_bytes(), id.exchange_key_bytes()))));
       },
       K::HelloBadSignature, "hello self-signature does not verify"},
      {"signed by another device",
       [&](auto& p) {
         GuestHello h = p.hello(kAccount);
         h.signature = other.hello(kAccount).signature;
         return p.first_payload(hello_text(h));
       },
       K::HelloBadSignature, "hello self-signature does not verify"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TestCompanion phone;
    phone.scan(code());
    auto got = accept(c.payload(phone));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, c.kind);
    EXPECT_EQ(got.error().message().substr(0, c.message.size()), c.message) << got.error().message();
  }
}

TEST(PreKeySenderKey, ReadsTheIdentityFieldAndRefusesBrokenEncodings) {
  Key32 id;
  id.fill(0x33);
  const auto field = [](std::uint8_t tag, std::size_t n, std::uint8_t fill) {
    Bytes b{tag, static_cast<std::uint8_t>(n)};
    b.insert(b.end(), n, fill);
    return b;
  };
  const auto join = [](std::initializer_list<Bytes> parts) {
    Bytes out{3};
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  const Bytes good = join({field(0x0a, 32, 1), field(0x12, 32, 2), field(0x1a, 32, 0x33), field(0x22, 5, 4)});
  EXPECT_EQ(*pre_key_sender_key(good), id);
  // Unknown fields are skipped, a varint one included; the order does not matter.
  const Bytes reordered = join({Bytes{0x28, 0x96, 0x01}, field(0x22, 5, 4), field(0x1a, 32, 0x33), field(0x3a, 2, 9),
                                field(0x12, 32, 2), field(0x0a, 32, 1)});
  EXPECT_EQ(*pre_key_sender_key(reordered), id);
  struct Case {
    Bytes body;
    std::string why;
  };
  Bytes v2 = good;
  v2[0] = 2;
  Bytes truncated = good;
  truncated.resize(good.size() - 1);
  const Case cases[] = {
      {{}, "empty pre-key message"},
      {v2, "unsupported pre-key message version 2"},
      {truncated, "field tag 34 runs past the end"},
      {join({field(0x0a, 32, 1), field(0x12, 32, 2), field(0x22, 5, 4)}), "pre-key message lacks a field"},
      {join({field(0x0a, 32, 1), field(0x12, 32, 2), field(0x1a, 31, 3), field(0x22, 5, 4)}), "identity key of 31 bytes"},
      {join({Bytes{0x1d, 0, 0, 0, 0}}), "field tag 29 has an unknown encoding"},
  };
  for (const Case& c : cases) {
    auto got = pre_key_sender_key(c.body);
    ASSERT_FALSE(got) << c.why;
    EXPECT_EQ(got.error(), c.why);
  }
}

TEST_F(Pairing, CompanionRefusesBadCodesAndWelcomes) {
  PairingQr qr = code();
  EXPECT_TRUE(check_pairing_qr(qr));
  qr.v = 2;
  EXPECT_EQ(check_pairing_qr(qr).error().message(), "QR version 2 is not supported (this device speaks v1)");
  qr.v = 1;
  qr.host_signing_key = qr.host_signing_key.substr(0, 43);
  EXPECT_EQ(check_pairing_qr(qr).error().message(), "QR host signing key is not a well-formed Ed25519 public key");

  testing::TestCompanion phone;
  DeviceSetState with_phone = set_;
  GuestHello h = phone.hello(kAccount);
  with_phone.devices.push_back(*enroll_record(desktop_, kAccount, h, 1));
  const auto welcome = [](const DeviceSetState& s) { return "{\"deviceSet\":" + json::to_json(s) + "}"; };
  DeviceSetState broken = with_phone;
  broken.devices[1].label = "Pixel";
  std::swap(broken.devices[1].signing_key, broken.devices[1].exchange_key);
  struct Case {
    const char* name;
    std::string plaintext;
    AccountId scanned;
    std::string message;
  };
  const Case cases[] = {
      {"not JSON", "[", kAccount, "welcome is not valid JSON: "},
      {"no deviceSet", "{\"set\":{}}", kAccount, "welcome is not valid JSON: missing field `deviceSet`"},
      {"set fails", welcome(broken), kAccount,
       "welcomed device set failed verification: record " + device_id_debug(phone.device_id()) +
           ": certificate signature is invalid"},
      {"another account", welcome(with_phone), kOtherAccount,
       "welcomed device set is for account AccountId(" + kAccount.to_string() + "), not the scanned AccountId(" +
           kOtherAccount.to_string() + ")"},
      {"not enrolled", welcome(set_), kAccount, "welcomed device set does not enroll this device"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = open_welcome(c.plaintext, c.scanned, phone.device_id());
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message().substr(0, c.message.size()), c.message) << got.error().message();
  }
  EXPECT_TRUE(open_welcome(welcome(with_phone), kAccount, phone.device_id()));
}

}  // namespace corvane::crypto::pairing_test
