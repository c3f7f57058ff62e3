// Peer channels: the envelope, bytes and JSON payloads both ways, and the saved form.
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "crypto/channel.h"
#include "crypto/pairing.h"
#include "crypto/test_companion.h"

namespace corvane::crypto::channel_test {

const AccountId kAccount = *Uuid::parse("0190f5a2-7c3e-7a10-9b2c-5d4e3f2a1b0c");

PickleKey key_of(std::uint8_t b) {
  PickleKey k;
  k.fill(b);
  return k;
}

Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }
std::string text(const Bytes& b) { return std::string(b.begin(), b.end()); }

struct FakePayload {
  std::string json;
  std::string serialize() const { return json; }
};

// A desktop and a companion paired the way the relay client pairs them.
class Channels : public ::testing::Test {
 protected:
  Channels() {
    const PairingQr qr = pairing_qr(desktop_, "wss://relay.test", kAccount, ids::new_uuid_v4(), "token");
    companion_.scan(qr);
    auto accepted = accept_first_payload(desktop_, kAccount, companion_.first_payload(companion_.hello(kAccount)));
    EXPECT_TRUE(accepted) << accepted.error().message();
    channel_.emplace(accepted->peer, std::move(accepted->session));
  }
  PeerChannel& desktop() { return *channel_; }
  PeerChannel& phone() { return companion_.channel(); }

  DeviceIdentity desktop_ = DeviceIdentity::generate();
  testing::TestCompanion companion_;
  std::optional<PeerChannel> channel_;
};

TEST(Envelope, SealAndOpen) {
  const Bytes sealed = envelope::seal(1, bytes("abc"));
  EXPECT_EQ(sealed, (Bytes{1, 1, 'a', 'b', 'c'}));
  auto opened = envelope::open(sealed);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->type, 1);
  EXPECT_EQ(text(Bytes(opened->body.begin(), opened->body.end())), "abc");
  EXPECT_TRUE(envelope::open(Bytes{1, 0}));  // version and type alone pass the envelope check
}

TEST_F(Channels, RefusedEnvelopesAndMessages) {
  struct Case {
    Bytes envelope;
    ChannelError::Kind kind;
    std::string message;  // a prefix when it ends in the library's text
  };
  const Case cases[] = {
      {{}, ChannelError::Kind::BadEnvelope, "bad envelope: envelope too short: 0 bytes"},
      {{1}, ChannelError::Kind::BadEnvelope, "bad envelope: envelope too short: 1 bytes"},
      {{2, 1, 3, 4}, ChannelError::Kind::BadEnvelope, "bad envelope: unsupported envelope version 2"},
      {{1, 7, 3, 4}, ChannelError::Kind::UndecodableMessage, "undecodable olm message: "},
      {{1, 1}, ChannelError::Kind::UndecodableMessage, "undecodable olm message: "},
      {{1, 0}, ChannelError::Kind::UndecodableMessage, "undecodable olm message: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    auto got = desktop().decrypt(c.envelope);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, c.kind);
    EXPECT_EQ(got.error().message().substr(0, c.message.size()), c.message);
  }
  // Nothing above disturbed the session.
  auto env = phone().encrypt(bytes("still here"));
  ASSERT_TRUE(env);
  EXPECT_EQ(text(*desktop().decrypt(*env)), "still here");
}

TEST_F(Channels, BytesBothWaysWithTheirMessageTypes) {
  auto first = desktop().encrypt(bytes("welcome"));
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)[0], 1);
  EXPECT_EQ((*first)[1], 1) << "a session made from a pre-key message answers with normal messages";
  auto pre = phone().encrypt(bytes("before any answer"));
  ASSERT_TRUE(pre);
  EXPECT_EQ((*pre)[1], 0) << "the companion repeats pre-key messages until it hears back";
  EXPECT_EQ(text(*phone().decrypt(*first)), "welcome");
  EXPECT_EQ(text(*desktop().decrypt(*pre)), "before any answer");
  auto normal = phone().encrypt(bytes(""));
  ASSERT_TRUE(normal);
  EXPECT_EQ((*normal)[1], 1);
  EXPECT_EQ(text(*desktop().decrypt(*normal)), "");

  // A flipped ciphertext byte decodes but does not authenticate.
  auto next = phone().encrypt(bytes("x"));
  ASSERT_TRUE(next);
  Bytes tampered = *next;
  tampered[tampered.size() - 12] ^= 1;
  auto got = desktop().decrypt(tampered);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, ChannelError::Kind::Decrypt);
  EXPECT_EQ(got.error().message().substr(0, 16), "decrypt failed: ");
  EXPECT_EQ(text(*desktop().decrypt(*next)), "x");
}

TEST_F(Channels, PayloadsMustBeOneJsonObject) {
  struct Case {
    std::string plaintext;
    std::string error;  // empty: decrypts
  };
  const Case cases[] = {
      {"{\"type\":\"command\",\"id\":1,\"cmd\":\"x\"}", ""},
      {"{\"a\":1} \n\t", ""},
      {"[1]", "payload plaintext is not a JSON object"},
      {"\"text\"", "payload plaintext is not a JSON object"},
      {"not json", "payload JSON: "},
      {"{\"a\":1} {\"b\":2}", "payload JSON: "},
      {"", "payload JSON: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.plaintext);
    auto env = phone().encrypt_payload(FakePayload{c.plaintext});
    ASSERT_TRUE(env);
    auto got = desktop().decrypt_payload(*env);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_TRUE(got->is_object());
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message().substr(0, c.error.size()), c.error);
      EXPECT_EQ(got.error().kind,
                c.error[8] == 'J' ? ChannelError::Kind::PayloadJson : ChannelError::Kind::NotAnObject);
    }
  }
}

TEST_F(Channels, PickleRoundTripKeepsDecrypting) {
  auto reply = desktop().encrypt(bytes("one"));
  ASSERT_TRUE(reply);
  ASSERT_TRUE(phone().decrypt(*reply));
  const std::string saved = desktop().to_pickle(key_of(9));
  EXPECT_EQ(saved.substr(0, 8), "{\"peer\":");
  auto restored = PeerChannel::from_pickle(saved, key_of(9));
  ASSERT_TRUE(restored) << restored.error().message();
  EXPECT_EQ(restored->peer(), desktop().peer());
  auto next = phone().encrypt(bytes("two"));
  ASSERT_TRUE(next);
  auto got = restored->decrypt(*next);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(text(*got), "two");

  auto wrong = PeerChannel::from_pickle(saved, key_of(8));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().kind, ChannelPickleError::Kind::Unpickle);
  EXPECT_EQ(wrong.error().message().substr(0, 25), "session unpickle failed: ");
  auto malformed = PeerChannel::from_pickle("{\"session\":\"x\"}", key_of(9));
  ASSERT_FALSE(malformed);
  EXPECT_EQ(malformed.error().kind, ChannelPickleError::Kind::Malformed);
  EXPECT_EQ(malformed.error().message().substr(0, 26), "malformed channel pickle: ");
}

}  // namespace corvane::crypto::channel_test
