// The saved state's form: what reads, what fails the file, and the exact text written back, with the
// members this version does not know carried through.
#include <string>

#include <gtest/gtest.h>

#include "relay/state_file.h"

namespace corvane::relay::state_file_test {

constexpr std::string_view kIdentity = R"({\"device_id\":\"11111111-2222-4333-8444-555555555555\",\"account\":\"sealed\"})";
constexpr std::string_view kPeer = "0190f5a2-7c3e-7a10-9b2c-5d4e3f2a1b0c";

std::string identity_member() { return "\"identity\":\"" + std::string(kIdentity) + "\""; }

std::string channel(std::string_view extra = {}) {
  return "{\"device_id\":\"" + std::string(kPeer) + "\",\"pickle\":\"{\\\"peer\\\":{}}\"" + std::string(extra) + "}";
}

TEST(StateFile, RecordWithoutAccountWritesBackTheSameText) {
  const std::string text = "{" + identity_member() + ",\"account_id\":null,\"device_set\":null,\"channels\":[]}";
  auto state = PersistedRelayState::from_json(text);
  ASSERT_TRUE(state) << state.error().message();
  EXPECT_EQ(state->identity, R"({"device_id":"11111111-2222-4333-8444-555555555555","account":"sealed"})");
  EXPECT_FALSE(state->account_id);
  EXPECT_FALSE(state->device_set);
  EXPECT_TRUE(state->channels.empty());
  EXPECT_EQ(state->to_json(), text);
}

TEST(StateFile, AbsentAccountAndSetAreWrittenAsNull) {
  auto state = PersistedRelayState::from_json("  {\"channels\":[]," + identity_member() + "}\n");
  ASSERT_TRUE(state) << state.error().message();
  EXPECT_EQ(state->to_json(), "{" + identity_member() + ",\"account_id\":null,\"device_set\":null,\"channels\":[]}");
}

TEST(StateFile, FullRecordRoundTrips) {
  const std::string set = R"({"accountId":"0190f5a2-7c3e-7a10-9b2c-000000000001","devices":[{"deviceId":")"
                          R"(11111111-2222-4333-8444-555555555555","label":"Desktop","signingKey":"k","exchangeKey":"x",)"
                          R"("addedBy":"11111111-2222-4333-8444-555555555555","addedAtUnix":5,"certificate":)"
                          R"({"signerDeviceId":"11111111-2222-4333-8444-555555555555","signature":"s"}}]})";
  const std::string text = "{" + identity_member() + ",\"account_id\":\"0190f5a2-7c3e-7a10-9b2c-000000000001\"," +
                           "\"device_set\":" + set + ",\"channels\":[" + channel() + "," + channel() + "]}";
  auto state = PersistedRelayState::from_json(text);
  ASSERT_TRUE(state) << state.error().message();
  ASSERT_TRUE(state->device_set);
  EXPECT_EQ(state->device_set->devices.at(0).label, "Desktop");
  EXPECT_EQ(state->channels.size(), 2u);
  EXPECT_EQ(state->to_json(), text);
}

TEST(StateFile, UnknownMembersFollowTheKnownOnesInByteOrder) {
  const std::string text = "{\"zeta\":1," + identity_member() + ",\"alpha\":{\"b\":true,\"a\":[{\"y\":1,\"x\":2}]}," +
                           "\"channels\":[" + channel(",\"extra\":{\"q\":1,\"p\":2}") + "],\"zeta\":2}";
  auto state = PersistedRelayState::from_json(text);
  ASSERT_TRUE(state) << state.error().message();
  EXPECT_EQ(state->unknown.size(), 2u);
  // The later zeta replaces the earlier one; nested objects come out with their keys in byte order.
  EXPECT_EQ(state->to_json(), "{" + identity_member() + ",\"account_id\":null,\"device_set\":null,\"channels\":[" +
                                  channel(",\"extra\":{\"p\":2,\"q\":1}") +
                                  "],\"alpha\":{\"a\":[{\"x\":2,\"y\":1}],\"b\":true},\"zeta\":2}");
}

TEST(StateFile, ZetaThenAlphaComeOutAlphaFirst) {
  auto state = PersistedRelayState::from_json("{" + identity_member() +
                                              ",\"channels\":[],\"zeta\":1,\"alpha\":{\"b\":1,\"a\":2}}");
  ASSERT_TRUE(state) << state.error().message();
  const std::string written = state->to_json();
  EXPECT_EQ(written.substr(written.find("\"channels\"")), R"("channels":[],"alpha":{"a":2,"b":1},"zeta":1})");
}

TEST(StateFile, AnyFaultFailsTheWholeFile) {
  const std::string id = identity_member();
  struct Refused {
    std::string text;
    std::string_view detail;
  };
  const Refused cases[] = {
      {"{" + id + "," + id + ",\"channels\":[]}", "duplicate field `identity`"},
      {"{" + id + ",\"channels\":null}", "invalid type: null, expected a sequence"},
      {"{" + id + "}", "missing field `channels`"},
      {"{\"channels\":[]}", "missing field `identity`"},
      {"{\"identity\":null,\"channels\":[]}", "invalid type: null, expected a string"},
      {"{" + id + ",\"channels\":[],\"channels\":[]}", "duplicate field `channels`"},
      {"{" + id + ",\"account_id\":null,\"account_id\":null,\"channels\":[]}", "duplicate field `account_id`"},
      {"{" + id + ",\"account_id\":\"nope\",\"channels\":[]}", "UUID parsing failed"},
      {"{" + id + ",\"device_set\":{\"accountId\":\"" + std::string(kPeer) + "\"},\"channels\":[]}",
       "missing field `devices`"},
      {"{" + id + ",\"channels\":[{\"device_id\":\"not-a-uuid\",\"pickle\":\"p\"}]}", "UUID parsing failed"},
      {"{" + id + ",\"channels\":[{\"device_id\":\"" + std::string(kPeer) + "\"}]}", "missing field `pickle`"},
      {"{" + id + ",\"channels\":[{\"pickle\":\"p\",\"pickle\":\"q\",\"device_id\":\"" + std::string(kPeer) + "\"}]}",
       "duplicate field `pickle`"},
      {"{" + id + ",\"channels\":[]} x", "trailing characters"},
      {"[]", "invalid type: sequence, expected struct PersistedRelayState"},
      {"", "EOF while parsing a value"},
      {"{" + id + ",\"channels\":[],\"other\":[1,}", "expected value"},
  };
  for (const Refused& c : cases) {
    auto state = PersistedRelayState::from_json(c.text);
    ASSERT_FALSE(state) << c.text;
    EXPECT_EQ(state.error().message().substr(0, c.detail.size()), c.detail) << c.text << ": " << state.error().message();
  }
}

}  // namespace corvane::relay::state_file_test
