// The device identity: its saved form, its keys and what it signs.
#include <string>

#include <gtest/gtest.h>

#include "crypto/identity.h"
#include "crypto/statements.h"

namespace corvane::crypto::identity_test {

PickleKey key_of(std::uint8_t b) {
  PickleKey k;
  k.fill(b);
  return k;
}

const AccountId kAccount = *Uuid::parse("0190f5a2-7c3e-7a10-9b2c-5d4e3f2a1b0c");

TEST(DeviceIdentity, PickleRoundTripKeepsIdAndKeys) {
  auto id = DeviceIdentity::generate();
  EXPECT_EQ(id.device_id().bytes[6] >> 4, 7);  // a version-7 UUID
  const std::string saved = id.to_pickle(key_of(1));
  const std::string prefix = "{\"device_id\":\"" + id.device_id().to_string() + "\",\"account\":\"";
  EXPECT_EQ(saved.substr(0, prefix.size()), prefix);
  EXPECT_EQ(saved.back(), '}');
  auto back = DeviceIdentity::from_pickle(saved, key_of(1));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->device_id(), id.device_id());
  EXPECT_EQ(back->signing_key(), id.signing_key());
  EXPECT_EQ(back->exchange_key(), id.exchange_key());
  // The restored account signs with the same key.
  const std::string sig = back->sign_account_deletion(kAccount);
  const auto statement = account_deletion_statement(kAccount);
  EXPECT_TRUE(verify_ed25519(id.signing_key_bytes(), statement, *decode_signature(sig)));
}

TEST(DeviceIdentity, LoadingFailuresSayWhichStepFailed) {
  auto id = DeviceIdentity::generate();
  const std::string saved = id.to_pickle(key_of(1));
  const std::string account = saved.substr(saved.find(",\"account\""));
  struct Case {
    const char* name;
    std::string text;
    PickleKey key;
    IdentityError::Kind kind;
    std::string message_prefix;
  };
  const Case cases[] = {
      {"wrong key", saved, key_of(2), IdentityError::Kind::Unpickle, "account unpickle failed: "},
      {"not a UUID", "{\"device_id\":\"desktop-1\"" + account, key_of(1), IdentityError::Kind::Malformed,
       "malformed identity pickle: "},
      {"account missing", "{\"device_id\":\"" + id.device_id().to_string() + "\"}", key_of(1),
       IdentityError::Kind::Malformed, "malformed identity pickle: missing field `account`"},
      {"not JSON", "device", key_of(1), IdentityError::Kind::Malformed, "malformed identity pickle: "},
      {"account not a pickle", "{\"device_id\":\"" + id.device_id().to_string() + "\",\"account\":\"!!\"}",
       key_of(1), IdentityError::Kind::Unpickle, "account unpickle failed: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = DeviceIdentity::from_pickle(c.text, c.key);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, c.kind);
    const std::string message = got.error().message();
    EXPECT_EQ(message.substr(0, c.message_prefix.size()), c.message_prefix) << message;
    EXPECT_GT(message.size(), c.message_prefix.size()) << "the cause is carried";
  }
}

TEST(DeviceIdentity, SignaturesVerifyOverTheirOwnStatementsOnly) {
  auto id = DeviceIdentity::generate();
  const DeviceId other = *Uuid::parse("11111111-2222-4333-8444-555555555555");
  Nonce32 nonce;
  nonce.fill(0x42);
  const auto auth = relay_auth_statement(nonce, kAccount, id.device_id());
  const auto revoke = device_revocation_statement(kAccount, other);
  const auto sig_auth = *decode_signature(id.sign_relay_auth(nonce, kAccount));
  const auto sig_revoke = *decode_signature(id.sign_revocation(kAccount, other));
  EXPECT_TRUE(verify_ed25519(id.signing_key_bytes(), auth, sig_auth));
  EXPECT_TRUE(verify_ed25519(id.signing_key_bytes(), revoke, sig_revoke));
  EXPECT_FALSE(verify_ed25519(id.signing_key_bytes(), revoke, sig_auth));
  EXPECT_FALSE(verify_ed25519(DeviceIdentity::generate().signing_key_bytes(), auth, sig_auth));
}

TEST(DeviceIdentity, EachOneTimeKeyIsNewAndSurvivesThePickle) {
  auto id = DeviceIdentity::generate();
  const Key32 a = id.new_one_time_key();
  const Key32 b = id.new_one_time_key();
  EXPECT_NE(a, b);
  EXPECT_NE(a, id.exchange_key_bytes());
  auto back = DeviceIdentity::from_pickle(id.to_pickle(key_of(3)), key_of(3));
  ASSERT_TRUE(back);
  EXPECT_NE(back->new_one_time_key(), b);  // the restored store makes a further key, not a repeat
}

}  // namespace corvane::crypto::identity_test
