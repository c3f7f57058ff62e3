// The frames the desktop sends: their exact bytes, and that every generated frame reads back as itself.
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "relay/frames.h"

namespace corvane::relay::client_frames_test {

using C = ClientToRelay;

Uuid id(std::string_view text) { return *Uuid::parse(text); }

const Uuid kAccount = id("0190F5A2-7C3E-7A10-9B2C-5D4E3F2A1B0C");  // upper case in, lower case out
const Uuid kDevice = id("11111111-2222-4333-8444-5555555555AA");
constexpr std::string_view kAccountText = "0190f5a2-7c3e-7a10-9b2c-5d4e3f2a1b0c";
constexpr std::string_view kDeviceText = "11111111-2222-4333-8444-5555555555aa";

std::string sub(std::string_view pattern) {
  // {A} for the account, {D} for the device: keeps the golden texts readable.
  std::string out(pattern);
  for (std::size_t at; (at = out.find("{A}")) != std::string::npos;) out.replace(at, 3, kAccountText);
  for (std::size_t at; (at = out.find("{D}")) != std::string::npos;) out.replace(at, 3, kDeviceText);
  return out;
}

struct Golden {
  std::string_view name;
  ClientToRelay frame;
  std::string_view text;  // with {A} and {D} standing for the two ids
};

TEST(ClientFrames, EveryKindWritesItsExactBytes) {
  const DeviceCertificate cert{kDevice, "c2ln"};
  const Golden cases[] = {
      {"hello", {C::Hello{1, kAccount, kDevice, "1.2.3"}},
       R"({"type":"hello","proto":1,"accountId":"{A}","deviceId":"{D}","appVersion":"1.2.3"})"},
      {"hello without version", {C::Hello{1, kAccount, kDevice, std::nullopt}},
       R"({"type":"hello","proto":1,"accountId":"{A}","deviceId":"{D}"})"},
      {"authProof", {C::AuthProof{"c2lnbmF0dXJl"}}, R"({"type":"authProof","signature":"c2lnbmF0dXJl"})"},
      {"createAccount", {C::CreateAccount{1, 1, kDevice, "a2V5", "1.2.3"}},
       R"({"type":"createAccount","tag":1,"proto":1,"deviceId":"{D}","signingKey":"a2V5","appVersion":"1.2.3"})"},
      {"createAccount without version", {C::CreateAccount{4294967295u, 1, kDevice, "a2V5", std::nullopt}},
       R"({"type":"createAccount","tag":4294967295,"proto":1,"deviceId":"{D}","signingKey":"a2V5"})"},
      {"pairOpen", {C::PairOpen{2}}, R"({"type":"pairOpen","tag":2})"},
      {"pairJoin", {C::PairJoin{1, kAccount, "t\"ok\u00e9n\n"}},
       R"({"type":"pairJoin","proto":1,"rendezvousId":"{A}","pairToken":"t\"ok)" "\u00e9" R"(n\n"})"},
      {"pairPayload", {C::PairPayload{{0, 1, 2, 0xFF}}}, R"({"type":"pairPayload","bytes":"AAEC/w=="})"},
      {"enrollDevice", {C::EnrollDevice{3, kDevice, "cw==", "eA==", cert}},
       R"({"type":"enrollDevice","tag":3,"deviceId":"{D}","signingKey":"cw==","exchangeKey":"eA==",)"
       R"("certificate":{"signerDeviceId":"{D}","signature":"c2ln"}})"},
      {"revokeDevice", {C::RevokeDevice{4, kDevice, cert}},
       R"({"type":"revokeDevice","tag":4,"deviceId":"{D}","certificate":{"signerDeviceId":"{D}","signature":"c2ln"}})"},
      {"deleteAccount", {C::DeleteAccount{5, cert}},
       R"({"type":"deleteAccount","tag":5,"certificate":{"signerDeviceId":"{D}","signature":"c2ln"}})"},
      {"send", {C::Send{kDevice, {'h', 'i'}, false}}, R"({"type":"send","toDevice":"{D}","ciphertext":"aGk="})"},
      {"send with notify", {C::Send{kDevice, {'h', 'i', '!'}, true}},
       R"({"type":"send","toDevice":"{D}","ciphertext":"aGkh","notify":true})"},
      {"stream", {C::Stream{kDevice, {}}}, R"({"type":"stream","toDevice":"{D}","ciphertext":""})"},
      {"ack", {C::Ack{18446744073709551615u}}, R"({"type":"ack","seq":18446744073709551615})"},
      {"resume", {C::Resume{0}}, R"({"type":"resume","lastSeq":0})"},
      {"registerPushToken", {C::RegisterPushToken{6, PushPlatform::Fcm, "tok"}},
       R"({"type":"registerPushToken","tag":6,"platform":"fcm","token":"tok"})"},
      {"pong", {C::Pong{42}}, R"({"type":"pong","ts":42})"},
  };
  for (const Golden& c : cases) {
    EXPECT_EQ(c.frame.encode(), sub(c.text)) << c.name;
    std::string appended = "prefix";
    c.frame.encode_into(appended);
    EXPECT_EQ(appended, "prefix" + sub(c.text)) << c.name;
  }
}

// Frames of every kind with edge values: extreme integers, empty and odd-length byte strings, texts with
// quotes, controls and non-ASCII characters, optional members both ways.
class FrameGenerator {
 public:
  explicit FrameGenerator(std::uint32_t seed) : rng_(seed) {}

  ClientToRelay client(std::size_t kind) {
    switch (kind) {
      case 0: return {C::Hello{u16(), uuid(), uuid(), maybe_text()}};
      case 1: return {C::AuthProof{text()}};
      case 2: return {C::CreateAccount{u32(), u16(), uuid(), text(), maybe_text()}};
      case 3: return {C::PairOpen{u32()}};
      case 4: return {C::PairJoin{u16(), uuid(), text()}};
      case 5: return {C::PairPayload{bytes()}};
      case 6: return {C::EnrollDevice{u32(), uuid(), text(), text(), cert()}};
      case 7: return {C::RevokeDevice{u32(), uuid(), cert()}};
      case 8: return {C::DeleteAccount{u32(), cert()}};
      case 9: return {C::Send{uuid(), bytes(), pick(2) == 0}};
      case 10: return {C::Stream{uuid(), bytes()}};
      case 11: return {C::Ack{u64()}};
      case 12: return {C::Resume{u64()}};
      case 13: return {C::RegisterPushToken{u32(), static_cast<PushPlatform>(pick(3)), text()}};
      default: return {C::Pong{u64()}};
    }
  }

  RelayToClient relay(std::size_t kind) {
    using R = RelayToClient;
    switch (kind) {
      case 0: return {R::Challenge{bytes()}};
      case 1: return {R::AuthOk{u64(), u64()}};
      case 2: return {R::AccountCreated{u32(), uuid()}};
      case 3: return {R::Ok{u32()}};
      case 4: {
        std::optional<std::uint32_t> tag;
        if (pick(2) == 0) tag = u32();
        return {R::Err{tag, static_cast<RelayErrorCode>(pick(15)), text()}};
      }
      case 5: return {R::PairReady{u32(), uuid(), text(), u64()}};
      case 6: return {R::PairPayload{bytes()}};
      case 7: return {R::PairClosed{static_cast<PairCloseReason>(pick(4))}};
      case 8: return {R::Queued{uuid(), u64(), bytes()}};
      case 9: return {R::Streamed{uuid(), bytes()}};
      case 10: return {R::PeerPresence{uuid(), pick(2) == 0, maybe_text()}};
      default: return {R::Ping{u64()}};
    }
  }

 private:
  std::size_t pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }
  std::uint64_t u64() {
    switch (pick(4)) {
      case 0: return 0;
      case 1: return 18446744073709551615u;
      default: return rng_();
    }
  }
  std::uint32_t u32() { return pick(3) == 0 ? 4294967295u : static_cast<std::uint32_t>(rng_()); }
  std::uint16_t u16() { return pick(3) == 0 ? 65535 : static_cast<std::uint16_t>(rng_()); }
  Uuid uuid() {
    Uuid u;
    for (auto& b : u.bytes) b = static_cast<std::uint8_t>(rng_());
    return u;
  }
  Bytes bytes() {
    Bytes b(pick(70));
    for (auto& x : b) x = static_cast<std::uint8_t>(rng_());
    return b;
  }
  std::string text() {
    static constexpr std::string_view kPieces[] = {"a", "\"", "\\", "\n", "\x01", "\x1f", "\x7f", "/", "\u00e9", "\U0001F600", " "};
    std::string s;
    for (std::size_t n = pick(12); n > 0; --n) s += kPieces[pick(std::size(kPieces))];
    return s;
  }
  std::optional<std::string> maybe_text() {
    if (pick(2) == 0) return std::nullopt;
    return text();
  }
  DeviceCertificate cert() { return {uuid(), text()}; }

  std::mt19937_64 rng_;
};

TEST(ClientFrames, GeneratedFramesReadBackAsThemselves) {
  FrameGenerator gen(20261217);
  for (int round = 0; round < 40; ++round) {
    for (std::size_t kind = 0; kind < 15; ++kind) {
      const ClientToRelay frame = gen.client(kind);
      const std::string text = frame.encode();
      auto back = ClientToRelay::decode(text);
      ASSERT_TRUE(back) << text << ": " << back.error().message();
      EXPECT_EQ(*back, frame) << text;
    }
    for (std::size_t kind = 0; kind < 12; ++kind) {
      const RelayToClient frame = gen.relay(kind);
      const std::string text = frame.encode();
      auto back = RelayToClient::decode(text);
      ASSERT_TRUE(back) << text << ": " << back.error().message();
      EXPECT_EQ(*back, frame) << text;
    }
  }
}

TEST(ClientFrames, DirectionsDoNotReadEachOthersKinds) {
  EXPECT_FALSE(ClientToRelay::decode(R"({"type":"ping","ts":1})"));
  EXPECT_FALSE(RelayToClient::decode(C{C::Pong{1}}.encode()));
  // pairPayload exists both ways with the same member.
  auto both = RelayToClient::decode(C{C::PairPayload{{7}}}.encode());
  ASSERT_TRUE(both);
  EXPECT_EQ(std::get<RelayToClient::PairPayload>(both->kind).bytes, Bytes{7});
}

}  // namespace corvane::relay::client_frames_test
