// The compact writer: escapes, the float layout and generic values.
#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json/codec.h"
#include "base/json/writer.h"

namespace corvane::json::writer_test {

std::string float_text(double v) {
  char buf[40];
  return std::string(buf, format_double(v, buf));
}

TEST(JsonWriter, FloatLayoutMatchesTheGoldenVectors) {
  struct Case {
    double value;
    std::string_view text;
  } cases[] = {
      {1e-7, "1e-7"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},
      {1e21, "1e21"},
      {1000000.0, "1000000.0"},
      {5e-324, "5e-324"},
      {-0.0, "-0.0"},
      {0.0, "0.0"},
      {1.0, "1.0"},
      {0.1, "0.1"},
      {0.00001, "0.00001"},
      {0.000001, "1e-6"},
      {123.456, "123.456"},
      {-2.5, "-2.5"},
      {1.5e300, "1.5e300"},
      {1.25e-10, "1.25e-10"},
      {9007199254740993.0, "9007199254740992.0"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e308"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(float_text(c.value), c.text) << c.text;
}

TEST(JsonWriter, FloatsReadBackToTheSameBits) {
  const double values[] = {1e-7, 1e15, 1e16, 1e21, 5e-324, 0.1, 1.0 / 3, 2.2250738585072014e-308, 123456.789e200};
  for (double v : values) {
    auto back = from_json<nlohmann::json>(float_text(v));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->get<double>(), v);
  }
}

TEST(JsonWriter, StringsAreEscapedExactly) {
  std::string all_controls;
  for (int c = 0; c < 0x20; ++c) all_controls += static_cast<char>(c);
  EXPECT_EQ(to_json(all_controls),
            "\"\\u0000\\u0001\\u0002\\u0003\\u0004\\u0005\\u0006\\u0007\\b\\t\\n\\u000b\\f\\r\\u000e\\u000f"
            "\\u0010\\u0011\\u0012\\u0013\\u0014\\u0015\\u0016\\u0017\\u0018\\u0019\\u001a\\u001b\\u001c\\u001d"
            "\\u001e\\u001f\"");
  EXPECT_EQ(to_json(std::string("q\"b\\s/d\x7f\xc3\xa9")), "\"q\\\"b\\\\s/d\x7f\xc3\xa9\"");
}

// Plain text is skipped eight bytes at a time: an escape must be found wherever it falls in or across
// those blocks, and bytes next to the escaped ones in value (space, '#', ']', 0x7f, 0x80, 0xff) must not
// be taken for them.
TEST(JsonWriter, EscapesAreFoundAtEveryPositionOfALongText) {
  struct Case {
    char byte;
    std::string_view escaped;
  } cases[] = {{'\0', "\\u0000"}, {'\x1f', "\\u001f"}, {'\n', "\\n"}, {'"', "\\\""}, {'\\', "\\\\"}};
  const std::string fillers[] = {std::string(19, ' '), std::string(19, '#'), std::string(19, ']'),
                                 std::string(19, '\x7f'), std::string(19, '\x80'), std::string(19, '\xff')};
  for (const std::string& filler : fillers) {
    EXPECT_EQ(to_json(filler), "\"" + filler + "\"");
    for (const Case& c : cases) {
      for (std::size_t at = 0; at < filler.size(); ++at) {
        std::string text = filler;
        text[at] = c.byte;
        const std::string expected =
            "\"" + filler.substr(0, at) + std::string(c.escaped) + filler.substr(at + 1) + "\"";
        EXPECT_EQ(to_json(text), expected) << "byte " << int(static_cast<unsigned char>(c.byte)) << " at " << at;
      }
    }
  }
}

TEST(JsonWriter, IntegersUuidsAndDigestsAreCanonical) {
  EXPECT_EQ(to_json(std::int64_t{-9223372036854775807 - 1}), "-9223372036854775808");
  EXPECT_EQ(to_json(std::uint64_t{18446744073709551615u}), "18446744073709551615");
  auto id = Uuid::parse("{0189ABCD-EF01-7234-8567-89ABCDEF0123}");
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(to_json(*id), "\"0189abcd-ef01-7234-8567-89abcdef0123\"");
  hash::Digest32 zero{};
  EXPECT_EQ(to_json(zero), "\"" + std::string(64, '0') + "\"");
}

TEST(JsonWriter, GenericValuesWriteKeysInByteOrderCompactly) {
  nlohmann::json v = nlohmann::json::object();
  v["b"] = 1;
  v["a"] = nlohmann::json::array({1.0, -0.0, "x"});
  v["\xc3\xa9"] = nullptr;  // above every ASCII key in byte order
  v["Z"] = true;
  EXPECT_EQ(to_json(v), "{\"Z\":true,\"a\":[1.0,-0.0,\"x\"],\"b\":1,\"\xc3\xa9\":null}");
}

}  // namespace corvane::json::writer_test
