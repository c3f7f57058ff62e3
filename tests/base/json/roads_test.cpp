// The two reading roads and the three writers: nesting allowance, trailing text, syntax failures that
// never quote the input, the document road's value-shaped refusals, and the one float layout.
#include "base/json/roads.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <random>
#include <string>

#include "base/json/enums.h"
#include "base/json/record.h"

namespace corvane::json::roads_test {

std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(ReplyRoad, NestingAllowsLevel127AndRefuses128) {
  for (int depth : {1, 127}) {
    EXPECT_TRUE(from_json<nlohmann::json>(nested(depth))) << depth;
    EXPECT_TRUE(from_document<nlohmann::json>(nested(depth))) << depth;
  }
  auto deep = from_json<nlohmann::json>(nested(128));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().message(), "recursion limit exceeded at line 1 column 128");
  auto deep_doc = from_document<nlohmann::json>(nested(128));
  ASSERT_FALSE(deep_doc);
  EXPECT_EQ(deep_doc.error().message(), "recursion limit exceeded");
  // Objects count as well as arrays; a deep value under a skipped key costs nothing.
  std::string objects;
  for (int i = 0; i < 128; ++i) objects += R"({"a":)";
  objects += "1" + std::string(128, '}');
  EXPECT_FALSE(from_json<nlohmann::json>(objects));
}

TEST(ReplyRoad, OneValueThenOnlyWhiteSpace) {
  struct Case {
    std::string_view text;
    std::string_view reply;     // empty: accepted
    std::string_view document;  // empty: accepted
  };
  const Case cases[] = {
      {" \t\r\n[1] \n", "", ""},
      {"[1] [2]", "trailing characters at line 1 column 5", "trailing characters"},
      {"[1]x", "trailing characters at line 1 column 4", "trailing characters"},
      {"[1]\n\n  }", "trailing characters at line 3 column 3", "trailing characters"},
      {"", "EOF while parsing a value at line 1 column 0", "EOF while parsing a value"},
      {"[1,]", "trailing comma at line 1 column 4", "trailing comma"},
  };
  for (const Case& c : cases) {
    auto reply = from_json<std::vector<std::uint32_t>>(c.text);
    auto doc = from_document<std::vector<std::uint32_t>>(c.text);
    EXPECT_EQ(reply ? "" : reply.error().message(), c.reply) << c.text;
    EXPECT_EQ(doc ? "" : doc.error().message(), c.document) << c.text;
  }
}

// A fixture record with an enumeration, for the document road's own refusals.
enum class Shade { Light, Dark };
constexpr std::string_view kShadeNames[] = {"light", "dark"};
constexpr EnumDesc kShade{"Shade", kShadeNames};
const EnumDesc& json_enum(Shade) { return kShade; }

struct Pair {
  std::string name;
  Shade shade = Shade::Light;
  bool operator==(const Pair&) const = default;
  static const RecordDesc& json_record();
};
constexpr FieldDesc kPairFields[] = {field<&Pair::name>("name"), field<&Pair::shade>("shade", Presence::Defaulted)};
constexpr RecordDesc kPair = record("struct Pair", "struct Pair with 2 elements", kPairFields);
const RecordDesc& Pair::json_record() { return kPair; }

TEST(DocumentRoad, RefusesAsAReaderOfAParsedValue) {
  struct Case {
    std::string_view text;
    std::string_view document;
    std::string_view reply;
  };
  const Case cases[] = {
      {R"({"name":"a","name":"b"})", "", "duplicate field `name` at line 1 column 18"},
      {R"({"shade":{},"name":"a"})", "invalid value: map, expected map with a single key",
       "expected value at line 1 column 11"},
      {R"({"shade":{"dark":null,"light":null},"name":"a"})", "invalid value: map, expected map with a single key",
       "expected value at line 1 column 21"},
      // Several members: refused before the first key is looked up.
      {R"({"shade":{"grey":null,"light":null},"name":"a"})", "invalid value: map, expected map with a single key",
       "unknown variant `grey`, expected `light` or `dark` at line 1 column 16"},
      {R"({"shade":[],"name":"a"})", "invalid type: sequence, expected string or map", "expected value at line 1 column 10"},
      {R"({"shade":{"dark":true},"name":"a"})", "invalid type: boolean `true`, expected unit",
       "invalid type: boolean `true`, expected unit at line 1 column 21"},
      {R"(["a","dark",3])", "invalid length 3, expected fewer elements in array", "trailing characters at line 1 column 13"},
      {R"(["a","dark",3,4])", "invalid length 4, expected fewer elements in array", "trailing characters at line 1 column 13"},
      // Members in byte order on the document road, text order on the reply road.
      {R"({"shade":"grey","name":5})", "invalid type: integer `5`, expected a string",
       "unknown variant `grey`, expected `light` or `dark` at line 1 column 15"},
  };
  for (const Case& c : cases) {
    auto doc = from_document<Pair>(c.text);
    auto reply = from_json<Pair>(c.text);
    EXPECT_EQ(doc ? "" : doc.error().message(), c.document) << c.text;
    EXPECT_EQ(reply ? "" : reply.error().message(), c.reply) << c.text;
  }
  auto last = from_document<Pair>(R"({"name":"a","shade":"dark","name":"b"})");
  ASSERT_TRUE(last);
  EXPECT_EQ(*last, (Pair{"b", Shade::Dark}));
}

// Syntax failures over a text that holds a token: none of the token's bytes may reach the message, on
// either road. The token's letters appear in no fixed message of the reader.
TEST(ReplyRoad, SyntaxFailuresNeverQuoteTheInput) {
  const std::string token = "QZXJKVWYQQZZXXJJKKVVWWYY";
  const std::string good = R"({"refresh_token":")" + token + R"(","account":{"id":[1,2.5,null,true]}})";
  auto leaks = [&](const std::string& message) { return message.find_first_of("QZXJKVWY") != std::string::npos; };
  std::mt19937_64 rng(7);
  static const char kNoise[] = {'"', '\\', '{', '}', '[', ']', ',', ':', 'Q', '\x01', '\xff', ' ', 'x', '-', '.'};
  int syntax_failures = 0;
  auto check = [&](const std::string& text) {
    for (bool strict : {true, false}) {
      auto got = strict ? from_json<nlohmann::json>(text) : from_document<nlohmann::json>(text);
      if (got || got.error().kind != DecodeError::Kind::Syntax) continue;
      ++syntax_failures;
      EXPECT_FALSE(leaks(got.error().message())) << text << " -> " << got.error().message();
    }
  };
  for (std::size_t cut = 0; cut < good.size(); ++cut) check(good.substr(0, cut));
  for (int i = 0; i < 5000; ++i) {
    std::string text = good;
    const int edits = 1 + static_cast<int>(rng() % 3);
    for (int e = 0; e < edits; ++e) text[rng() % text.size()] = kNoise[rng() % sizeof kNoise];
    check(text);
  }
  EXPECT_GT(syntax_failures, 5000);
}

// One float layout for every writer, and it reads back to the same number.
TEST(FloatWriter, OneLayoutForCompactIndentedAndValueWriters) {
  struct Case {
    double value;
    std::string_view text;
  };
  const Case cases[] = {
      {100.0, "100.0"},
      {1e-7, "1e-7"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},
      {1e21, "1e21"},
      {1000000.0, "1000000.0"},
      {5e-324, "5e-324"},
      {-0.0, "-0.0"},
      {0.0, "0.0"},
      {0.1, "0.1"},
      {1.5, "1.5"},
      {-2.5e-5, "-0.000025"},
      {123456.789, "123456.789"},
      {1.7976931348623157e308, "1.7976931348623157e308"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const Case& c : cases) {
    const std::vector<double> one{c.value};
    const std::string want = "[" + std::string(c.text) + "]";
    std::string compact;
    Writer(compact).f64(c.value);
    EXPECT_EQ(compact, c.text);
    EXPECT_EQ(to_pretty_json(nlohmann::json::array({c.value})), "[\n  " + std::string(c.text) + "\n]");
    nlohmann::json value;
    to_value(nlohmann::json::array({c.value}), value);
    std::string rendered;
    Writer(rendered).value(value);
    EXPECT_EQ(rendered, want) << c.text;
    if (std::isfinite(c.value)) {
      auto back = from_json<nlohmann::json>(want);
      ASSERT_TRUE(back);
      const double d = (*back)[0].get<double>();
      EXPECT_EQ(std::signbit(d), std::signbit(c.value)) << c.text;
      EXPECT_EQ(d, c.value) << c.text;
    }
  }
}

TEST(PrettyWriter, TwoSpacesAndEmptyContainersKept) {
  const std::string compact = R"({"a":[],"b":{},"c":[1,{"d":"x,y:{[\"]}"}],"e":{"f":null}})";
  EXPECT_EQ(pretty(compact),
            "{\n"
            "  \"a\": [],\n"
            "  \"b\": {},\n"
            "  \"c\": [\n"
            "    1,\n"
            "    {\n"
            "      \"d\": \"x,y:{[\\\"]}\"\n"
            "    }\n"
            "  ],\n"
            "  \"e\": {\n"
            "    \"f\": null\n"
            "  }\n"
            "}");
  auto back = from_document<nlohmann::json>(pretty(compact));
  ASSERT_TRUE(back);
  std::string again;
  Writer(again).value(*back);
  EXPECT_EQ(again, compact);
}

TEST(ValueWriter, KeysInByteOrderAndNumbersKeepTheirClass) {
  nlohmann::json value;
  to_value(Pair{"n", Shade::Dark}, value);
  std::string rendered;
  Writer(rendered).value(value);
  EXPECT_EQ(rendered, R"({"name":"n","shade":"dark"})");
  nlohmann::json numbers;
  to_value(from_json<nlohmann::json>(R"({"z":-0,"b":18446744073709551615,"a":-1,"B":2.0})").value(), numbers);
  EXPECT_TRUE(numbers["z"].is_number_float());
  EXPECT_TRUE(numbers["b"].is_number_unsigned());
  EXPECT_TRUE(numbers["a"].is_number_integer());
  EXPECT_TRUE(numbers["B"].is_number_float());
  rendered.clear();
  Writer(rendered).value(numbers);
  EXPECT_EQ(rendered, R"({"B":2.0,"a":-1,"b":18446744073709551615,"z":-0.0})");
}

}  // namespace corvane::json::roads_test
