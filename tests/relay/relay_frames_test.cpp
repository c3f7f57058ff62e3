// Reading the relay's frames: one table of texts, each with the frame it gives or the start of the
// message that refuses it.
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "relay/frames.h"
#include "relay/wire_fields.h"

namespace corvane::relay::relay_frames_test {

using R = RelayToClient;

Uuid id(std::string_view text) { return *Uuid::parse(text); }
const Uuid kDev = id("0190f5a2-7c3e-7a10-9b2c-5d4e3f2a1b0c");

struct Case {
  std::string_view input;
  std::optional<RelayToClient> frame;  // none: refused
  std::string_view refusal = {};       // the message's start
};

const Case kCases[] = {
    // "type" anywhere; other members skipped whatever they hold.
    {R"({"type":"ok","tag":7})", R{R::Ok{7}}},
    {R"({"tag":7,"type":"ok"})", R{R::Ok{7}}},
    {R"({"seq":3,"type":"ok","zz":{"a":[1,{"b":null}]},"tag":7})", R{R::Ok{7}}},
    {" \t\r\n{\"type\":\"ok\",\"tag\":7}\n", R{R::Ok{7}}},
    // The kind.
    {R"({"type":"ok"})", std::nullopt, "missing field `tag`"},
    {R"({"type":"ok","tag":7,"tag":7})", std::nullopt, "duplicate field `tag`"},
    {R"({"type":"ok","tag":7,"type":"ok"})", std::nullopt, "duplicate field `type`"},
    {R"({"type":"OK","tag":7})", std::nullopt, "unknown variant `OK`, expected one of `challenge`, `authOk`"},
    {R"({"type":"hello","tag":7})", std::nullopt, "unknown variant `hello`"},
    {R"({"type":7,"tag":7})", std::nullopt, "invalid type: integer `7`"},
    {R"({"tag":7})", std::nullopt, "missing field `type`"},
    {R"([{"type":"ok","tag":7}])", std::nullopt, "invalid type: sequence"},
    {R"("ok")", std::nullopt, "invalid type: string \"ok\""},
    {"7", std::nullopt, "invalid type: integer `7`"},
    {"true", std::nullopt, "invalid type: boolean `true`"},
    {"null", std::nullopt, "invalid type: null"},
    {"", std::nullopt, "EOF while parsing a value"},
    {R"({"type":"ok","tag":7}x)", std::nullopt, "trailing characters"},
    {R"({"type":"ok","tag":7} {})", std::nullopt, "trailing characters"},
    {R"({"type":"ok","tag":7)", std::nullopt, "EOF while parsing an object"},
    // Widths, on the number's text.
    {R"({"type":"ok","tag":4294967295})", R{R::Ok{4294967295u}}},
    {R"({"type":"ok","tag":4294967296})", std::nullopt, "invalid value: integer `4294967296`, expected u32"},
    {R"({"type":"ok","tag":-1})", std::nullopt, "invalid value: integer `-1`, expected u32"},
    {R"({"type":"ok","tag":7.0})", std::nullopt, "invalid type: floating point `7.0`, expected u32"},
    {R"({"type":"ok","tag":7e0})", std::nullopt, "invalid type: floating point"},
    {R"({"type":"ok","tag":"7"})", std::nullopt, "invalid type: string \"7\", expected u32"},
    {R"({"type":"ok","tag":null})", std::nullopt, "invalid type: null, expected u32"},
    {R"({"type":"ping","ts":18446744073709551615})", R{R::Ping{18446744073709551615u}}},
    {R"({"type":"ping","ts":18446744073709551616})", std::nullopt, "invalid type: floating point"},
    {R"({"type":"ping","ts":-1})", std::nullopt, "invalid value: integer `-1`, expected u64"},
    {R"({"type":"ping","ts":1.5})", std::nullopt, "invalid type: floating point `1.5`"},
    {R"({"type":"authOk","lastSeq":18446744073709551615,"queueLen":0})", R{R::AuthOk{18446744073709551615u, 0}}},
    {R"({"type":"authOk","lastSeq":1,"queueLen":18446744073709551616})", std::nullopt, "invalid type: floating point"},
    // err: an optional tag, codes by wire string.
    {R"({"type":"err","code":"queue_full","message":"m"})", R{R::Err{std::nullopt, RelayErrorCode::QueueFull, "m"}}},
    {R"({"type":"err","tag":null,"code":"queue_full","message":"m"})",
     R{R::Err{std::nullopt, RelayErrorCode::QueueFull, "m"}}},
    {R"({"type":"err","tag":5,"code":"queue_full","message":"m"})", R{R::Err{5, RelayErrorCode::QueueFull, "m"}}},
    {R"({"type":"err","code":"teapot","message":""})", R{R::Err{std::nullopt, RelayErrorCode::Unknown, ""}}},
    {R"({"type":"err","code":"unknown","message":""})", R{R::Err{std::nullopt, RelayErrorCode::Unknown, ""}}},
    {R"({"type":"err","code":"Queue_Full","message":""})", R{R::Err{std::nullopt, RelayErrorCode::Unknown, ""}}},
    {R"({"type":"err","code":"pair_expired","message":"x"})", R{R::Err{std::nullopt, RelayErrorCode::PairExpired, "x"}}},
    {R"({"type":"err","code":5,"message":"m"})", std::nullopt, "invalid type: integer `5`, expected a string"},
    {R"({"type":"err","code":null,"message":"m"})", std::nullopt, "invalid type: null, expected a string"},
    {R"({"type":"err","code":"queue_full"})", std::nullopt, "missing field `message`"},
    // pairClosed reasons.
    {R"({"type":"pairClosed","reason":"peer_left"})", R{R::PairClosed{PairCloseReason::PeerLeft}}},
    {R"({"type":"pairClosed","reason":"completed"})", R{R::PairClosed{PairCloseReason::Completed}}},
    {R"({"type":"pairClosed","reason":"expired"})", R{R::PairClosed{PairCloseReason::Expired}}},
    {R"({"type":"pairClosed","reason":"unknown"})", R{R::PairClosed{PairCloseReason::Unknown}}},
    {R"({"type":"pairClosed","reason":"went_away"})", R{R::PairClosed{PairCloseReason::Unknown}}},
    {R"({"type":"pairClosed"})", std::nullopt, "missing field `reason`"},
    // peerPresence: a defaulted version, a strict flag.
    {R"({"type":"peerPresence","deviceId":"0190f5a2-7c3e-7a10-9b2c-5d4e3f2a1b0c","online":true})",
     R{R::PeerPresence{kDev, true, std::nullopt}}},
    {R"({"type":"peerPresence","deviceId":"0190f5a2-7c3e-7a10-9b2c-5d4e3f2a1b0c","online":false,"appVersion":null})",
     R{R::PeerPresence{kDev, false, std::nullopt}}},
    {R"({"type":"peerPresence","deviceId":"0190f5a2-7c3e-7a10-9b2c-5d4e3f2a1b0c","online":true,"appVersion":"2.0"})",
     R{R::PeerPresence{kDev, true, "2.0"}}},
    {R"({"type":"peerPresence","deviceId":"0190f5a2-7c3e-7a10-9b2c-5d4e3f2a1b0c","online":1})", std::nullopt,
     "invalid type: integer `1`, expected a boolean"},
    // UUIDs: the hyphenated form only, either case.
    {R"({"type":"streamed","fromDevice":"0190F5A2-7C3E-7A10-9B2C-5D4E3F2A1B0C","ciphertext":"aGk="})",
     R{R::Streamed{kDev, {'h', 'i'}}}},
    {R"({"type":"streamed","fromDevice":"0190f5a2-7c3e-7a10-9b2c-5d4e3f2a1b0","ciphertext":"aGk="})", std::nullopt,
     "UUID parsing failed: invalid length: expected 36 characters, found 35"},
    {R"({"type":"streamed","fromDevice":"0190f5a27c3e7a109b2c5d4e3f2a1b0c","ciphertext":"aGk="})", std::nullopt,
     "UUID parsing failed"},
    {R"({"type":"streamed","fromDevice":"0190f5a2-7c3e-7a10-9b2c-5d4e3f2a1b0g","ciphertext":"aGk="})", std::nullopt,
     "UUID parsing failed"},
    {R"({"type":"accountCreated","tag":1,"accountId":"0190f5a2-7c3e-7a10-9b2c-5d4e3f2a1b0c"})",
     R{R::AccountCreated{1, kDev}}},
    {R"({"type":"pairReady","expiresInSecs":300,"pairToken":"tok","rendezvousId":"0190f5a2-7c3e-7a10-9b2c-5d4e3f2a1b0c","tag":2})",
     R{R::PairReady{2, kDev, "tok", 300}}},
    // Byte strings: strict padded standard base64.
    {R"({"type":"pairPayload","bytes":""})", R{R::PairPayload{{}}}},
    {R"({"type":"pairPayload","bytes":"AAEC/w=="})", R{R::PairPayload{{0, 1, 2, 0xFF}}}},
    {R"({"type":"pairPayload","bytes":"+/+/"})", R{R::PairPayload{{0xFB, 0xFF, 0xBF}}}},
    {R"({"type":"pairPayload","bytes":"QQ"})", std::nullopt, "invalid base64: "},
    {R"({"type":"pairPayload","bytes":"QQ="})", std::nullopt, "invalid base64: "},
    {R"({"type":"pairPayload","bytes":"QQ==="})", std::nullopt, "invalid base64: "},
    {R"({"type":"pairPayload","bytes":"QUJD===="})", std::nullopt, "invalid base64: "},
    {R"({"type":"pairPayload","bytes":"QR=="})", std::nullopt, "invalid base64: invalid last symbol"},
    {R"({"type":"pairPayload","bytes":"QUJ="})", std::nullopt, "invalid base64: invalid last symbol"},
    {R"({"type":"pairPayload","bytes":"-_8="})", std::nullopt, "invalid base64: invalid symbol 45, offset 0"},
    {R"({"type":"pairPayload","bytes":"QU JD"})", std::nullopt, "invalid base64: "},
    {R"({"type":"pairPayload","bytes":"QUJD\n"})", std::nullopt, "invalid base64: "},
    {R"({"type":"pairPayload","bytes":"Q==="})", std::nullopt, "invalid base64: "},
    {R"({"type":"pairPayload","bytes":"QQ=A"})", std::nullopt, "invalid base64: symbol after padding, offset 3"},
    {R"({"type":"pairPayload","bytes":null})", std::nullopt, "invalid type: null, expected a string"},
    {R"({"type":"queued","fromDevice":"0190f5a2-7c3e-7a10-9b2c-5d4e3f2a1b0c","seq":9,"ciphertext":"aGk","x":1})",
     std::nullopt, "invalid base64: "},
    {R"({"type":"queued","fromDevice":"0190f5a2-7c3e-7a10-9b2c-5d4e3f2a1b0c","seq":9,"ciphertext":"aGk=","x":[]})",
     R{R::Queued{kDev, 9, {'h', 'i'}}}},
    // A nonce of the wrong length decodes; the authentication step refuses it.
    {R"({"type":"challenge","nonce":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=="})", R{R::Challenge{Bytes(31, 0)}}},
    {R"({"type":"challenge","nonce":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"})", R{R::Challenge{Bytes(33, 0)}}},
};

TEST(RelayFrames, DecodeTable) {
  for (const Case& c : kCases) {
    auto got = RelayToClient::decode(c.input);
    if (c.frame) {
      ASSERT_TRUE(got) << c.input << ": " << got.error().message();
      EXPECT_EQ(*got, *c.frame) << c.input;
    } else {
      ASSERT_FALSE(got) << c.input;
      const std::string message = got.error().message();
      EXPECT_EQ(message.substr(0, c.refusal.size()), c.refusal) << c.input << ": " << message;
      EXPECT_NE(message.find(" at line 1 column "), std::string::npos) << message;
    }
  }
}

TEST(RelayFrames, BytesAreDecodedThroughTheStrictCheckDirectly) {
  // Every one-symbol change of the last symbol's unused bits is refused; the zero-bit form reads.
  Bytes out;
  EXPECT_EQ(wire::decode_base64("QQ==", out), "");
  EXPECT_EQ(out, Bytes{'A'});
  for (char last : std::string_view("RSTUVWXYZabcdef")) {
    std::string text = "Q";
    text += last;
    text += "==";
    EXPECT_NE(wire::decode_base64(text, out), "") << text;
    EXPECT_TRUE(out.empty()) << text;
  }
  EXPECT_EQ(wire::decode_base64("QUI=", out), "");
  EXPECT_EQ(wire::decode_base64("QUJ=", out).substr(0, 17), "invalid last symb");
}

TEST(RelayFrames, LargeCiphertextOwnsItsBytes) {
  Bytes payload(3 * 100000 + 1);
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i * 7);
  std::string text = R{R::Queued{kDev, 1, payload}}.encode();
  auto frame = RelayToClient::decode(text);
  text.assign(text.size(), 'x');  // the frame must not look into the message any more
  ASSERT_TRUE(frame);
  EXPECT_EQ(std::get<R::Queued>(frame->kind).ciphertext, payload);
}

}  // namespace corvane::relay::relay_frames_test
