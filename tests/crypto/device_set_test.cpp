// The device-set records' JSON form: what reads, what is refused, and the exact text written back.
#include <string>

#include <gtest/gtest.h>

#include "base/json/roads.h"
#include "crypto/device_set.h"

namespace corvane::crypto::device_set_test {

constexpr std::string_view kAccount = "0190f5a2-7c3e-7a10-9b2c-5d4e3f2a1b0c";
constexpr std::string_view kAnchor = "11111111-2222-4333-8444-555555555555";
const std::string kKey(43, 'A');  // + "=" below: 44 characters, as a 32-byte key is written
const std::string kSig(86, 'B');  // + "==": 88 characters

// One anchor record; `extra` goes before the closing brace, `cert` replaces the certificate's members.
std::string record_text(std::string_view members_before = {}, std::string_view signer = kAnchor) {
  std::string t = "{";
  t += members_before;
  t += "\"deviceId\":\"" + std::string(kAnchor) + "\",\"label\":\"Desktop\",\"signingKey\":\"" + kKey +
       "=\",\"exchangeKey\":\"" + kKey + "=\",\"addedBy\":\"" + std::string(kAnchor) +
       "\",\"addedAtUnix\":1700000000,\"certificate\":{\"signerDeviceId\":\"" + std::string(signer) +
       "\",\"signature\":\"" + kSig + "==\"}}";
  return t;
}

std::string set_text(std::string_view records) {
  return "{\"accountId\":\"" + std::string(kAccount) + "\",\"devices\":[" + std::string(records) + "]}";
}

TEST(DeviceSetRecords, AnchorSetWritesBackByteForByte) {
  const std::string text = set_text(record_text());
  auto set = json::from_json<DeviceSetState>(text);
  ASSERT_TRUE(set) << set.error().message();
  ASSERT_EQ(set->devices.size(), 1u);
  EXPECT_EQ(set->devices[0].label, "Desktop");
  EXPECT_EQ(set->devices[0].added_at_unix, 1700000000u);
  EXPECT_EQ(json::to_json(*set), text);
}

TEST(DeviceSetRecords, EmptyDevicesReadAndWriteAsEmptyArray) {
  auto set = json::from_json<DeviceSetState>(set_text(""));
  ASSERT_TRUE(set) << set.error().message();
  EXPECT_TRUE(set->devices.empty());
  EXPECT_EQ(json::to_json(*set), "{\"accountId\":\"" + std::string(kAccount) + "\",\"devices\":[]}");
}

TEST(DeviceSetRecords, ExtraMembersAreSkippedAndNotWrittenBack) {
  auto set = json::from_json<DeviceSetState>(set_text(record_text("\"nickname\":{\"deep\":[1,{\"x\":null}]},")));
  ASSERT_TRUE(set) << set.error().message();
  EXPECT_EQ(json::to_json(*set), set_text(record_text()));
}

TEST(DeviceSetRecords, KeyTextsAreKeptUncheckedForTheVerifier) {
  std::string text = set_text(record_text());
  text.replace(text.find(kKey + "="), 44, "not base64 at all!");
  auto set = json::from_json<DeviceSetState>(text);
  ASSERT_TRUE(set) << set.error().message();
  EXPECT_EQ(set->devices[0].signing_key, "not base64 at all!");
}

TEST(DeviceSetRecords, UpperCaseIdsAreWrittenInLowerCase) {
  const std::string upper = "11111111-2222-4333-8444-55555555555A";
  auto set = json::from_json<DeviceSetState>(set_text(record_text({}, upper)));
  ASSERT_TRUE(set) << set.error().message();
  const std::string written = json::to_json(*set);
  EXPECT_NE(written.find("\"signerDeviceId\":\"11111111-2222-4333-8444-55555555555a\""), std::string::npos) << written;
}

struct Refused {
  std::string_view name;
  std::string text;
  std::string_view detail;  // the message's start
};

TEST(DeviceSetRecords, OneBadRecordFailsTheWholeSet) {
  auto without = [](std::string t, std::string_view member) {
    const std::size_t at = t.find(member);
    const std::size_t end = t.find(",\"", at + member.size());
    t.erase(at, end + 1 - at);
    return t;
  };
  auto with_added_at = [](std::string_view v) {
    std::string t = record_text();
    t.replace(t.find("1700000000"), 10, v);
    return t;
  };
  const Refused cases[] = {
      {"no label", set_text(record_text() + "," + without(record_text(), "\"label\"")), "missing field `label`"},
      {"negative time", set_text(with_added_at("-5")), "invalid value: integer `-5`, expected u64"},
      {"fractional time", set_text(with_added_at("1.5")), "invalid type: floating point `1.5`, expected u64"},
      {"time as text", set_text(with_added_at("\"7\"")), "invalid type: string \"7\", expected u64"},
      {"time past 64 bits", set_text(with_added_at("18446744073709551616")), "invalid type: floating point"},
      {"bad device id", set_text(record_text("\"deviceId\":\"nope\",")), "UUID parsing failed: invalid length"},
      {"repeated member", set_text(record_text("\"label\":\"x\",")), "duplicate field `label`"},
      {"devices not an array", "{\"accountId\":\"" + std::string(kAccount) + "\",\"devices\":{}}",
       "invalid type: map, expected a sequence"},
      {"no certificate", set_text(without(record_text(), "\"certificate\"") + "}"), "missing field `certificate`"},
      {"null label", set_text(record_text("")).replace(set_text(record_text("")).find("\"Desktop\""), 9, "null"),
       "invalid type: null, expected a string"},
  };
  for (const Refused& c : cases) {
    auto set = json::from_json<DeviceSetState>(c.text);
    ASSERT_FALSE(set) << c.name;
    EXPECT_EQ(set.error().message().substr(0, c.detail.size()), c.detail) << c.name << ": " << set.error().message();
  }
}

TEST(DeviceSetRecords, ParsedValueRoadKeepsTheLastOfRepeatedMembers) {
  // A set inside an end-to-end payload was parsed whole first: a repeat is no error, the last one counts.
  auto set = json::from_document<DeviceSetState>(set_text(record_text("\"label\":\"first\",")));
  ASSERT_TRUE(set) << set.error().message();
  EXPECT_EQ(set->devices[0].label, "Desktop");
}

}  // namespace corvane::crypto::device_set_test
