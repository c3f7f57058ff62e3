// The pull reader: syntax faults with their exact positions, number classes, nesting, strings.
#include <cmath>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json/codec.h"
#include "base/json/reader.h"

namespace corvane::json::reader_test {

std::string read_any_error(std::string_view text) {
  auto v = decode_text(text, [](Reader& r) { return de::json_value(r); });
  return v ? std::string("ok") : v.error().message();
}

struct Malformed {
  std::string_view input;
  std::string_view expected;  // message with its position
};

// Every syntax message of the reader, with the position each is reported at.
const Malformed kMalformed[] = {
    {"", "EOF while parsing a value at line 1 column 0"},
    {"   ", "EOF while parsing a value at line 1 column 3"},
    {"nul", "EOF while parsing a value at line 1 column 3"},
    {"nulx", "expected ident at line 1 column 4"},
    {"tru", "EOF while parsing a value at line 1 column 3"},
    {"fals3", "expected ident at line 1 column 5"},
    {"x", "expected value at line 1 column 1"},
    {"\f1", "expected value at line 1 column 1"},
    {"\xc2\xa0" "1", "expected value at line 1 column 1"},
    {"1 2", "trailing characters at line 1 column 3"},
    {"[1]x", "trailing characters at line 1 column 4"},
    {"[", "EOF while parsing a list at line 1 column 1"},
    {"[1", "EOF while parsing a list at line 1 column 2"},
    {"[1,", "EOF while parsing a list at line 1 column 3"},
    {"[1,]", "trailing comma at line 1 column 4"},
    {"[1 2]", "expected `,` or `]` at line 1 column 4"},
    {"{\"a\":[1,2}", "expected `,` or `]` at line 1 column 10"},
    {"[\n1,\n]", "trailing comma at line 3 column 1"},
    {"{", "EOF while parsing an object at line 1 column 1"},
    {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
    {"{\"a\" 1}", "expected `:` at line 1 column 6"},
    {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
    {"{\"a\":1,", "EOF while parsing an object at line 1 column 7"},
    {"{\"a\":1,}", "trailing comma at line 1 column 8"},
    {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
    {"{1:2}", "key must be a string at line 1 column 2"},
    {"{\"a\":}", "expected value at line 1 column 6"},
    {"\"abc", "EOF while parsing a string at line 1 column 4"},
    {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
    {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
    {"\"\\q\"", "invalid escape at line 1 column 3"},
    {"\"\\", "EOF while parsing a string at line 1 column 2"},
    {"\"\\u12\"", "EOF while parsing a string at line 1 column 6"},
    {"\"\\u12x4\"", "invalid escape at line 1 column 6"},
    {"\"\\uDC00\"", "lone leading surrogate in hex escape at line 1 column 7"},
    {"\"\\uD800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
    {"\"\\uD800\"", "unexpected end of hex escape at line 1 column 8"},
    {"\"\\uD800\\n\"", "unexpected end of hex escape at line 1 column 9"},
    {"\"\xff\"", "invalid unicode code point at line 1 column 3"},
    {"\"\xed\xa0\x80\"", "invalid unicode code point at line 1 column 5"},
    {"-", "EOF while parsing a value at line 1 column 1"},
    {"-x", "invalid number at line 1 column 2"},
    {"01", "invalid number at line 1 column 2"},
    {"1.", "EOF while parsing a value at line 1 column 2"},
    {"1.e5", "invalid number at line 1 column 3"},
    {"1e", "EOF while parsing a value at line 1 column 2"},
    {"1e+", "EOF while parsing a value at line 1 column 3"},
    {"1ex", "invalid number at line 1 column 3"},
    {"1e400", "number out of range at line 1 column 5"},
    {"[-1e400]", "number out of range at line 1 column 7"},
};

TEST(JsonReader, MalformedInputsGiveTheirMessageAndPosition) {
  for (const auto& c : kMalformed) {
    EXPECT_EQ(read_any_error(c.input), c.expected) << "input: " << c.input;
  }
}

TEST(JsonReader, SkippingReportsTheSameFaultsAsReading) {
  for (const auto& c : kMalformed) {
    auto skipped = decode_text(c.input, [](Reader& r) -> Result<int> {
      if (auto st = r.skip_value(); !st) return std::unexpected(st.error());
      return 0;
    });
    // Range is not syntax: a skipped value is only checked for its form.
    if (c.expected.starts_with("number out of range")) {
      EXPECT_TRUE(skipped.has_value()) << c.input;
      continue;
    }
    ASSERT_FALSE(skipped.has_value()) << c.input;
    EXPECT_EQ(skipped.error().message(), c.expected) << "input: " << c.input;
  }
}

struct NumberCase {
  std::string_view text;
  Number::Class cls;
  std::string_view shown;  // the found-value description
};

TEST(JsonReader, NumbersAreClassifiedUnsignedNegativeOrFloat) {
  const NumberCase cases[] = {
      {"0", Number::Class::Unsigned, "integer `0`"},
      {"-0", Number::Class::Float, "floating point `-0.0`"},
      {"1.0", Number::Class::Float, "floating point `1.0`"},
      {"1e3", Number::Class::Float, "floating point `1000.0`"},
      {"18446744073709551615", Number::Class::Unsigned, "integer `18446744073709551615`"},
      {"18446744073709551616", Number::Class::Float, "floating point `1.8446744073709552e19`"},
      {"-9223372036854775808", Number::Class::Negative, "integer `-9223372036854775808`"},
      {"-9223372036854775809", Number::Class::Float, "floating point `-9.223372036854776e18`"},
      {"-18446744073709551615", Number::Class::Float, "floating point `-1.8446744073709552e19`"},
      {"-1", Number::Class::Negative, "integer `-1`"},
      {"0.1e-400", Number::Class::Float, "floating point `0.0`"},
      {"-1e-400", Number::Class::Float, "floating point `-0.0`"},
      {"123456789012345678901234567890", Number::Class::Float, "floating point `1.2345678901234568e29`"},
  };
  for (const auto& c : cases) {
    Reader r(c.text);
    auto n = r.number();
    ASSERT_TRUE(n.has_value()) << c.text << ": " << n.error().message();
    EXPECT_EQ(n->cls, c.cls) << c.text;
    EXPECT_EQ(describe(*n), c.shown) << c.text;
    EXPECT_EQ(r.offset(), c.text.size());
  }
}

TEST(JsonReader, GenericValuesKeepNumberClassesAndLastDuplicateKey) {
  auto v = decode_text(R"({"b":[0,-0,-5,1.5,18446744073709551615],"a":1,"a":{"z":null,"y":true}})",
                       [](Reader& r) { return de::json_value(r); });
  ASSERT_TRUE(v.has_value()) << v.error().message();
  const auto& arr = (*v)["b"];
  EXPECT_TRUE(arr[0].is_number_unsigned());
  EXPECT_TRUE(arr[1].is_number_float());
  EXPECT_TRUE(std::signbit(arr[1].get<double>()));
  EXPECT_TRUE(arr[2].is_number_integer() && !arr[2].is_number_unsigned());
  EXPECT_EQ(arr[4].get<std::uint64_t>(), UINT64_MAX);
  // Keys come out in byte order; the repeated "a" kept its last value.
  EXPECT_EQ(to_json(*v), R"({"a":{"y":true,"z":null},"b":[0,-0.0,-5,1.5,18446744073709551615]})");
}

std::string nested(int depth, std::string_view open, std::string_view close, std::string_view inner = "") {
  std::string s;
  for (int i = 0; i < depth; ++i) s += open;
  s += inner;
  for (int i = 0; i < depth; ++i) s += close;
  return s;
}

TEST(JsonReader, NestingAllowanceHolds127LevelsAndRefusesThe128th) {
  EXPECT_EQ(read_any_error(nested(127, "[", "]")), "ok");
  EXPECT_EQ(read_any_error(nested(128, "[", "]")), "recursion limit exceeded at line 1 column 128");
  EXPECT_EQ(read_any_error(nested(127, "{\"k\":", "}", "1")), "ok");
  EXPECT_EQ(read_any_error(nested(128, "{\"k\":", "}", "1")), "recursion limit exceeded at line 1 column 636");
  // Levels are given back on leaving: siblings do not accumulate.
  std::string wide = "[" + nested(126, "[", "]") + "," + nested(126, "[", "]") + "]";
  EXPECT_EQ(read_any_error(wide), "ok");
}

TEST(JsonReader, DeepSkipStillChecksSyntaxAtTheBottom) {
  std::string text = nested(1000, "[", "]");
  text.insert(1000, "1,");  // "[...[1,]...]"
  auto v = decode_text(text, [](Reader& r) -> Result<int> {
    if (auto st = r.skip_value(); !st) return std::unexpected(st.error());
    return 0;
  });
  ASSERT_FALSE(v.has_value());
  EXPECT_EQ(v.error().message(), "trailing comma at line 1 column 1003");
}

TEST(JsonReader, StringsUnescapeIncludingSurrogatePairs) {
  struct Case {
    std::string_view json;
    std::string_view text;
  } cases[] = {
      {R"("plain")", "plain"},
      {R"("a\"b\\c\/d")", "a\"b\\c/d"},
      {R"("\b\f\n\r\t")", "\b\f\n\r\t"},
      {R"("\u0041\u00e9\u20AC")", "A\xc3\xa9\xe2\x82\xac"},
      {R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},
      {"\"\xf0\x9f\x98\x80 raw\"", "\xf0\x9f\x98\x80 raw"},
      {R"("\u0000")", std::string_view("\0", 1)},
  };
  for (const auto& c : cases) {
    auto s = from_json<std::string>(c.json);
    ASSERT_TRUE(s.has_value()) << c.json << ": " << s.error().message();
    EXPECT_EQ(*s, c.text) << c.json;
  }
}

TEST(JsonReader, WhitespaceIsOnlyTheFourCharacters) {
  EXPECT_EQ(read_any_error(" \t\r\n[ \t\r\n1 \t\r\n, 2 ] \n"), "ok");
  EXPECT_EQ(read_any_error("[1,\v2]"), "expected value at line 1 column 4");
}

}  // namespace corvane::json::reader_test

namespace corvane::json::reader_test {

TEST(JsonGenericHelpers, ObjectAfterBraceReadsToTheClosingBrace) {
  Reader r(R"({"b":1,"a":[true],"b":"last"} tail)");
  ASSERT_EQ(r.peek(), '{');
  ASSERT_TRUE(r.enter().has_value());
  r.bump();
  auto obj = de::json_object_after_brace(r);
  ASSERT_TRUE(obj.has_value()) << obj.error().message();
  EXPECT_EQ(to_json(*obj), R"({"a":[true],"b":"last"})");
  EXPECT_EQ(r.peek(), 't');

  Reader bad(R"({"a":1,})");
  ASSERT_TRUE(bad.enter().has_value());
  bad.bump();
  auto refused = de::json_object_after_brace(bad);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "trailing comma at line 1 column 8");
}

TEST(JsonGenericHelpers, StringsFromAHeldSequence) {
  auto ok = de::strings_from_value(nlohmann::json::array({"x", "y"}));
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(*ok, (std::vector<std::string>{"x", "y"}));
  struct Case {
    nlohmann::json held;
    std::string_view detail;
  } cases[] = {
      {nlohmann::json::array({"x", 5}), "invalid type: integer `5`, expected a string"},
      {nlohmann::json::array({-2.0}), "invalid type: floating point `-2.0`, expected a string"},
      {nlohmann::json::array({nlohmann::json::object()}), "invalid type: map, expected a string"},
      {nlohmann::json("s"), "invalid type: string \"s\", expected a sequence"},
  };
  for (const auto& c : cases) {
    auto r = de::strings_from_value(c.held);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().detail, c.detail);
    EXPECT_FALSE(r.error().positioned);
  }
}

}  // namespace corvane::json::reader_test
