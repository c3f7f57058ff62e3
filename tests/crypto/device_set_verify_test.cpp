// Certificates, the anchor and enrolled records, and the verification of a whole set.
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "base/json/codec.h"
#include "crypto/device_set.h"
#include "crypto/identity.h"
#include "crypto/olm.h"
#include "crypto/pairing.h"
#include "crypto/statements.h"

namespace corvane::crypto::device_set_verify_test {

const AccountId kAccount = *Uuid::parse("0190f5a2-7c3e-7a10-9b2c-5d4e3f2a1b0c");
const AccountId kOtherAccount = *Uuid::parse("0190f5a2-7c3e-7a10-9b2c-5d4e3f2a1b0d");

using K = DeviceSetError::Kind;

// The u-coordinates of small order (and equivalent spellings), as in key_text_test.cpp.
std::vector<Key32> small_order_keys() {
  const char* const hex[] = {
      "0000000000000000000000000000000000000000000000000000000000000000",
      "0100000000000000000000000000000000000000000000000000000000000000",
      "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800",
      "5f9c95bca3508c24b1d0b1559c83ef5b04445cc4581c8e86d8224eddd09f1157",
      "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
      "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
      "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
  };
  std::vector<Key32> out;
  for (const char* h : hex) {
    Key32 k;
    for (std::size_t i = 0; i < 32; ++i) k[i] = static_cast<std::uint8_t>(std::stoi(std::string(h + 2 * i, 2), nullptr, 16));
    out.push_back(k);
    k[31] |= 0x80;
    out.push_back(k);
  }
  return out;
}

// A record for `device` with these keys, added and certified by `by` over `account`, signed whatever the
// keys are (certify would refuse some of them).
DeviceRecord signed_record(const DeviceIdentity& by, const AccountId& account, const DeviceId& device,
                           const Key32& signing, const Key32& exchange) {
  const auto statement = device_certificate_statement(account, device, signing, exchange);
  return DeviceRecord{device, "Tablet", encode_key_text(signing), encode_key_text(exchange), by.device_id(), 7,
                      DeviceCertificate{by.device_id(), encode_key_text(by.sign_statement(statement))}};
}

DeviceRecord record_of(const DeviceIdentity& by, const DeviceIdentity& device, const AccountId& account = kAccount) {
  GuestHello hello{device.device_id(), "Phone", device.signing_key(), device.exchange_key(), {}};
  auto r = enroll_record(by, account, hello, 1700000100);
  EXPECT_TRUE(r) << r.error().message();
  return *r;
}

// Desktop anchor A, phone B added by A, tablet C added by B.
class DeviceSetVerify : public ::testing::Test {
 protected:
  DeviceSetVerify() {
    auto anchor = anchor_record(a_, kAccount, "Desktop", 1700000000);
    EXPECT_TRUE(anchor);
    set_.account_id = kAccount;
    set_.devices = {*anchor, record_of(a_, b_), record_of(b_, c_)};
  }
  DeviceRecord& A() { return set_.devices[0]; }
  DeviceRecord& B() { return set_.devices[1]; }
  DeviceRecord& C() { return set_.devices[2]; }

  DeviceIdentity a_ = DeviceIdentity::generate();
  DeviceIdentity b_ = DeviceIdentity::generate();
  DeviceIdentity c_ = DeviceIdentity::generate();
  DeviceSetState set_;
};

TEST_F(DeviceSetVerify, RecordsMadeHereVerify) {
  EXPECT_EQ(A().label, "Desktop");
  EXPECT_EQ(A().added_by, a_.device_id());
  EXPECT_EQ(A().certificate.signer_device_id, a_.device_id());
  EXPECT_EQ(B().signing_key, b_.signing_key());
  EXPECT_EQ(B().added_by, a_.device_id());
  EXPECT_EQ(B().added_at_unix, 1700000100u);
  EXPECT_TRUE(set_.verify());
  DeviceSetState anchor_only{kAccount, {A()}};
  EXPECT_TRUE(anchor_only.verify());
  // The JSON form carries the set unchanged, "addedAtUnix" as a number.
  const std::string text = json::to_json(set_);
  EXPECT_NE(text.find("\"addedAtUnix\":1700000100,"), std::string::npos);
  auto back = json::from_json<DeviceSetState>(text);
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->verify());
}

TEST_F(DeviceSetVerify, EachRuleFailsWithItsErrorInOrder) {
  const DeviceIdentity d = DeviceIdentity::generate();
  const DeviceIdentity e = DeviceIdentity::generate();
  Key32 non_point{};
  non_point[0] = 2;  // y = 2 has no x on the curve
  Key32 neutral{};
  neutral[0] = 1;  // the neutral point: decodes, has small order
  // The group order, little-endian: adding it to S gives a signature that only lax verifiers take.
  const std::uint8_t ell[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                0xa2, 0xde, 0xf9, 0xde, 0x14, 0,    0,    0,    0,    0,    0,
                                0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};
  struct Case {
    const char* name;
    std::function<void(DeviceSetState&)> change;
    K kind;
    int record;  // index into the unchanged fixture's records naming the faulty one; -1: none
    std::string message;
  };
  const Case cases[] = {
      {"empty", [](DeviceSetState& s) { s.devices.clear(); }, K::NoAnchor, -1, "no self-signed anchor record"},
      {"duplicate names the later, before anchor checks",
       [](DeviceSetState& s) {
         DeviceRecord dup = s.devices[1];
         dup.certificate.signer_device_id = dup.device_id;  // would also be a second anchor
         s.devices.push_back(dup);
       },
       K::DuplicateDevice, 1, "device {1} appears twice"},
      {"self-signed but added by another",
       [](DeviceSetState& s) { s.devices[1].certificate.signer_device_id = s.devices[1].device_id; },
       K::AnchorNotSelfAdded, 1, "record {1}: anchor must be added by itself"},
      {"two anchors",
       [&](DeviceSetState& s) { s.devices.push_back(*anchor_record(d, kAccount, "Desktop", 1)); },
       K::MultipleAnchors, -1, "more than one self-signed anchor record"},
      {"no anchor",
       [](DeviceSetState& s) { s.devices.erase(s.devices.begin()); }, K::NoAnchor, -1,
       "no self-signed anchor record"},
      {"signer differs from adder", [](DeviceSetState& s) { s.devices[2].added_by = s.devices[0].device_id; },
       K::SignerNotAdder, 2, "record {2}: certificate signer differs from added_by"},
      {"signer not in the set", [](DeviceSetState& s) { s.devices.erase(s.devices.begin() + 1); },
       K::UnknownSigner, 2, "record {2} certified by {1}, which is not in the set"},
      {"certificate of another account",
       [&](DeviceSetState& s) { s.devices[1].certificate = record_of(a_, b_, kOtherAccount).certificate; },
       K::BadSignature, 1, "record {1}: certificate signature is invalid"},
      {"keys swapped", [](DeviceSetState& s) { std::swap(s.devices[1].signing_key, s.devices[1].exchange_key); },
       K::BadSignature, 1, "record {1}: certificate signature is invalid"},
      {"S plus the group order",
       [&](DeviceSetState& s) {
         Signature64 sig = *decode_signature(s.devices[1].certificate.signature);
         unsigned carry = 0;
         for (int i = 0; i < 32; ++i) {
           carry += sig[32 + i] + ell[i];
           sig[32 + i] = static_cast<std::uint8_t>(carry);
           carry >>= 8;
         }
         s.devices[1].certificate.signature = encode_key_text(sig);
       },
       K::BadSignature, 1, "record {1}: certificate signature is invalid"},
      {"small-order signer key reaches verification",
       [&](DeviceSetState& s) { s.devices[0].signing_key = encode_key_text(neutral); }, K::BadSignature, 0,
       "record {0}: certificate signature is invalid"},
      {"signer key not a point names the record checked",
       [&](DeviceSetState& s) {
         // B's own record is signed over the bad key, so only C, which B signed, trips on it.
         s.devices[1] = signed_record(a_, kAccount, b_.device_id(), non_point, b_.exchange_key_bytes());
       },
       K::MalformedMaterial, 2,
       "record {2} carries malformed key or signature material"},
      {"signature with S's top bits set",
       [](DeviceSetState& s) {
         Signature64 sig = *decode_signature(s.devices[1].certificate.signature);
         sig[63] |= 0x80;
         s.devices[1].certificate.signature = encode_key_text(sig);
       },
       K::MalformedMaterial, 1, "record {1} carries malformed key or signature material"},
      {"unpadded exchange key",
       [](DeviceSetState& s) { s.devices[1].exchange_key.pop_back(); }, K::UndecodableMaterial, 1,
       "record {1} carries undecodable key or signature material: invalid base64: length 43 is not a multiple of 4"},
      {"short signature",
       [](DeviceSetState& s) { s.devices[2].certificate.signature = encode_key_text(Key32{}); },
       K::UndecodableMaterial, 2,
       "record {2} carries undecodable key or signature material: wrong length: expected 64 bytes, got 32"},
      {"small-order exchange key, properly signed",
       [&](DeviceSetState& s) { s.devices[2] = signed_record(b_, kAccount, c_.device_id(), c_.signing_key_bytes(), Key32{}); },
       K::SmallOrderExchangeKey, 2, "record {2} carries a small-order exchange key"},
      {"a mutually-certified island",
       [&](DeviceSetState& s) {
         DeviceRecord de = signed_record(e, kAccount, d.device_id(), d.signing_key_bytes(), d.exchange_key_bytes());
         DeviceRecord ed = signed_record(d, kAccount, e.device_id(), e.signing_key_bytes(), e.exchange_key_bytes());
         s.devices.insert(s.devices.begin() + 1, de);
         s.devices.push_back(ed);
       },
       K::Unreachable, -2, "record {d} does not chain to the anchor (a mutually-certified island)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DeviceSetState s = set_;
    std::vector<DeviceId> ids;
    for (const DeviceRecord& r : set_.devices) ids.push_back(r.device_id);
    c.change(s);
    auto got = s.verify();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, c.kind);
    if (c.record >= 0) {
      EXPECT_EQ(got.error().record, ids[c.record]);
    }
    if (c.record == -2) {
      EXPECT_EQ(got.error().record, d.device_id());
    }
    std::string want = c.message;
    const auto fill = [&](const std::string& token, const DeviceId& id) {
      if (auto at = want.find(token); at != std::string::npos) want.replace(at, token.size(), device_id_debug(id));
    };
    for (int i = 0; i < 3; ++i) fill("{" + std::to_string(i) + "}", ids[i]);
    fill("{d}", d.device_id());
    EXPECT_EQ(got.error().message(), want);
  }
}

TEST_F(DeviceSetVerify, SmallOrderExchangeKeysRefusedByCertifyAndVerify) {
  for (const Key32& k : small_order_keys()) {
    SCOPED_TRACE(encode_key_text(k));
    auto cert = certify(a_, kAccount, c_.device_id(), c_.signing_key(), encode_key_text(k));
    ASSERT_FALSE(cert);
    EXPECT_EQ(cert.error().message(), "small-order curve25519 point");
    DeviceSetState s = set_;
    s.devices[2] = signed_record(b_, kAccount, c_.device_id(), c_.signing_key_bytes(), k);
    auto got = s.verify();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, K::SmallOrderExchangeKey);
  }
  auto undecodable = certify(a_, kAccount, c_.device_id(), c_.signing_key().substr(0, 43), c_.exchange_key());
  ASSERT_FALSE(undecodable);
  EXPECT_EQ(undecodable.error().message(), "undecodable key: invalid base64: length 43 is not a multiple of 4");
}

TEST_F(DeviceSetVerify, ThousandRandomKeysAreCertifiedAndVerify) {
  DeviceSetState s{kAccount, {A()}};
  for (int i = 0; i < 1000; ++i) {
    Key32 signing, exchange;
    random_bytes(signing);
    random_bytes(exchange);
    auto cert = certify(a_, kAccount, ids::new_uuid_v4(), encode_key_text(signing), encode_key_text(exchange));
    ASSERT_TRUE(cert) << cert.error().message();
    s.devices.push_back(signed_record(a_, kAccount, ids::new_uuid_v4(), signing, exchange));
  }
  auto got = s.verify();
  EXPECT_TRUE(got) << got.error().message();
}

}  // namespace corvane::crypto::device_set_verify_test
