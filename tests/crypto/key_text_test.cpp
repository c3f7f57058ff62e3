// Key text, the signed statements' bytes, the relay affinity key and the small-order test.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sodium.h>

#include "base/hash.h"
#include "crypto/identity.h"
#include "crypto/key_text.h"
#include "crypto/olm.h"
#include "crypto/statements.h"

namespace corvane::crypto::key_text_test {

Uuid uuid(std::string_view text) { return *Uuid::parse(text); }

Key32 filled(std::uint8_t first, std::uint8_t rest) {
  Key32 k;
  k.fill(rest);
  k[0] = first;
  return k;
}

std::string hex(const std::vector<std::uint8_t>& b) { return hash::to_hex(b.data(), b.size()); }
std::string hex(std::string_view ascii) { return hash::to_hex(reinterpret_cast<const std::uint8_t*>(ascii.data()), ascii.size()); }

TEST(Statements, LabelZeroByteAndFixedFieldsInTableOrder) {
  const AccountId account = uuid("0190f5a2-7c3e-7a10-9b2c-5d4e3f2a1b0c");
  const DeviceId device = uuid("11111111-2222-4333-8444-555555555555");
  const Key32 signing = filled(0x5a, 0x51);  // distinct first bytes show which key stands where
  const Key32 exchange = filled(0xe0, 0xe1);
  Nonce32 nonce;
  nonce.fill(0x9c);
  const std::string acc = "0190f5a27c3e7a109b2c5d4e3f2a1b0c";
  const std::string dev = "11111111222243338444555555555555";
  std::string sg_hex = "5a", ex_hex = "e0", nonce_hex;
  for (int i = 0; i < 31; ++i) sg_hex += "51", ex_hex += "e1";
  for (int i = 0; i < 32; ++i) nonce_hex += "9c";
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    std::string label;
    std::string fields_hex;
    std::size_t size;
  };
  const Case cases[] = {
      {"relay auth", relay_auth_statement(nonce, account, device), "brisklode.relay-auth.v1", nonce_hex + acc + dev, 88},
      {"certificate: signing key first", device_certificate_statement(account, device, signing, exchange),
       "brisklode.device-cert.v1", acc + dev + sg_hex + ex_hex, 121},
      {"guest hello: exchange key first", guest_hello_statement(account, device, exchange, signing),
       "brisklode.guest-hello.v1", acc + dev + ex_hex + sg_hex, 121},
      {"revocation", device_revocation_statement(account, device), "brisklode.device-revoke.v1", acc + dev, 59},
      {"account deletion", account_deletion_statement(account), "brisklode.account-delete.v1", acc, 44},
      {"relay affinity", relay_affinity_statement(account), "brisklode.relay-affinity.v1", acc, 44},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.bytes.size(), c.size);
    EXPECT_EQ(hex(c.bytes), hex(c.label) + "00" + c.fields_hex);
  }
}

TEST(Statements, RelayAffinityIsThirtyTwoLowerHexWithLeadingZeroKept) {
  // SHA-256 of the statement starts 07 50 60 31 ...: the leading zero nibble must survive.
  EXPECT_EQ(relay_affinity(uuid("0190f5a2-7c3e-7a10-9b2c-5d4e3f2a0025")), "075060318ef186a43d5643d07377b0ff");
}

TEST(KeyText, DecodingIsStrictAboutPaddingBitsAndSize) {
  const std::string key44 = encode_key_text(filled(0xfb, 0xef));
  struct Case {
    std::string text;
    std::string message;  // empty: decodes
  };
  const Case cases[] = {
      {key44, ""},
      {key44.substr(0, 43), "invalid base64: length 43 is not a multiple of 4"},
      {encode_key_text(std::vector<std::uint8_t>(33, 7)), "wrong length: expected 32 bytes, got 33"},
      {encode_key_text(std::vector<std::uint8_t>(31, 7)), "wrong length: expected 32 bytes, got 31"},
      {"", "wrong length: expected 32 bytes, got 0"},
      // 'B' before the padding leaves a set bit that no encoder writes.
      {key44.substr(0, 42) + "B=", "invalid base64: non-zero unused bits before the padding"},
      {"-" + key44.substr(1), "invalid base64: invalid symbol at offset 0"},
      {key44.substr(0, 40) + "====", "invalid base64: invalid symbol at offset 40"},
      {key44.substr(0, 43) + " ", "invalid base64: invalid symbol at offset 43"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = decode_key(c.text);
    if (c.message.empty()) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(encode_key_text(*got), c.text);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.message);
    }
  }
}

TEST(KeyText, RoundTripsEverySizeAndSignaturesEndInTwoPads) {
  for (std::size_t n = 0; n < 70; ++n) {
    std::vector<std::uint8_t> b(n);
    random_bytes(b);
    const std::string text = encode_key_text(b);
    EXPECT_EQ(text.size(), (n + 2) / 3 * 4);
    if (n == 32) {
      EXPECT_TRUE(std::equal(b.begin(), b.end(), decode_key(text)->begin()));
    }
    if (n == 64) {
      EXPECT_TRUE(std::equal(b.begin(), b.end(), decode_signature(text)->begin()));
    }
  }
  auto identity = DeviceIdentity::generate();
  const std::string sig = identity.sign_relay_auth(Nonce32{}, uuid("0190f5a2-7c3e-7a10-9b2c-5d4e3f2a1b0c"));
  ASSERT_EQ(sig.size(), 88u);
  EXPECT_EQ(sig.substr(86), "==");
  EXPECT_EQ(identity.signing_key().size(), 44u);
  EXPECT_EQ(identity.exchange_key().back(), '=');
}

// The u-coordinates of the points of order 1, 2, 4 and 8 on the curve and its twist, as 32 little-endian
// bytes, and the values that reduce to them (at or above the prime 2^255 - 19).
const char* const kSmallOrderHex[] = {
    "0000000000000000000000000000000000000000000000000000000000000000",  // 0
    "0100000000000000000000000000000000000000000000000000000000000000",  // 1
    "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800",  // order 8
    "5f9c95bca3508c24b1d0b1559c83ef5b04445cc4581c8e86d8224eddd09f1157",  // order 8
    "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  // p - 1
    "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  // p (non-canonical 0)
    "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  // p + 1 (non-canonical 1)
};

Key32 from_hex(std::string_view h) {
  Key32 k;
  for (std::size_t i = 0; i < 32; ++i) k[i] = static_cast<std::uint8_t>(std::stoi(std::string(h.substr(2 * i, 2)), nullptr, 16));
  return k;
}

std::vector<Key32> small_order_keys() {
  std::vector<Key32> out;
  for (const char* h : kSmallOrderHex) {
    Key32 k = from_hex(h);
    out.push_back(k);
    k[31] |= 0x80;  // the top bit is ignored, so this is the same point in another spelling
    out.push_back(k);
  }
  return out;
}

// X25519 with the scalar 8 (clamped to 2^254 + 8, a multiple of 8 the large prime orders do not divide)
// gives zero exactly for points of small order: the reference the table lookup must agree with.
bool x25519_by_eight_is_zero(const Key32& k) {
  std::uint8_t scalar[32] = {8};
  std::uint8_t out[32];
  const int rc = crypto_scalarmult_curve25519(out, scalar, k.data());
  return rc != 0 || sodium_is_zero(out, 32) != 0;
}

TEST(SmallOrder, ExactlyTheSmallOrderPointsInAnySpelling) {
  for (const Key32& k : small_order_keys()) {
    SCOPED_TRACE(encode_key_text(k));
    EXPECT_TRUE(is_small_order(k));
    EXPECT_TRUE(x25519_by_eight_is_zero(k));
  }
  // Every value from p up to 2^255 - 1 and its neighbours below p agree with the ladder.
  for (int low = 0xe0; low <= 0xff; ++low) {
    Key32 k;
    k.fill(0xff);
    k[31] = 0x7f;
    k[0] = static_cast<std::uint8_t>(low);
    EXPECT_EQ(is_small_order(k), x25519_by_eight_is_zero(k)) << low;
  }
  // Neighbours of the small-order values are ordinary points.
  EXPECT_FALSE(is_small_order(filled(2, 0)));
  EXPECT_FALSE(is_small_order(from_hex("e1eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800")));
  EXPECT_FALSE(is_small_order(DeviceIdentity::generate().exchange_key_bytes()));
  int small = 0;
  for (int i = 0; i < 1000; ++i) {
    Key32 k;
    random_bytes(k);
    small += is_small_order(k) ? 1 : 0;
    EXPECT_EQ(is_small_order(k), x25519_by_eight_is_zero(k));
  }
  EXPECT_EQ(small, 0);
}

TEST(Ed25519Material, PointsDecodeAndSignaturesKeepTopBitsClear) {
  EXPECT_TRUE(is_ed25519_point(DeviceIdentity::generate().signing_key_bytes()));
  EXPECT_TRUE(is_ed25519_point(filled(1, 0)));   // the neutral point: small order, still a point
  EXPECT_FALSE(is_ed25519_point(filled(2, 0)));  // y = 2 has no x
  Key32 neg_zero = filled(1, 0);
  neg_zero[31] = 0x80;  // x = 0 with the sign bit set
  EXPECT_FALSE(is_ed25519_point(neg_zero));
  EXPECT_FALSE(is_ed25519_point(from_hex(kSmallOrderHex[5])));  // y = p is not below the prime
  Signature64 sig{};
  EXPECT_TRUE(is_ed25519_signature(sig));
  sig[63] = 0x20;
  EXPECT_FALSE(is_ed25519_signature(sig));
}

}  // namespace corvane::crypto::key_text_test
