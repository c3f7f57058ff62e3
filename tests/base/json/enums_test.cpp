// The enumeration engine: bare names, the one-member object form, refusals and their texts.
#include <string>
#include <variant>

#include <gtest/gtest.h>

#include "base/json/enums.h"
#include "base/json/record.h"

namespace corvane::json::enum_test {

enum class Kind3 { Created, Modified, Removed };
constexpr std::string_view kKind3Names[] = {"Created", "Modified", "Removed"};
constexpr EnumDesc kKind3{"Kind3", kKind3Names};
const EnumDesc& json_enum(Kind3) { return kKind3; }

enum class Verdict2 { Proceed, Abort };
constexpr std::string_view kVerdict2Names[] = {"Proceed", "Abort"};
constexpr EnumDesc kVerdict2{"Verdict2", kVerdict2Names};
const EnumDesc& json_enum(Verdict2) { return kVerdict2; }

// Newtype and unit variants, like a bus audience.
struct Target {
  struct Handle {
    CompactString handle;
  };
  struct Pick {
    Verdict2 verdict;
  };
  struct All {};
  std::variant<Handle, Pick, All> v;
  static const DataEnumDesc& json_data_enum();
};
constexpr std::string_view kTargetNames[] = {"Handle", "Pick", "All"};
constexpr VariantDesc kTargetVariants[] = {
    newtype_variant<&Target::Handle::handle>("Handle"),
    newtype_variant<&Target::Pick::verdict>("Pick"),
    unit_variant("All"),
};
constexpr DataEnumDesc kTarget = data_enum<&Target::v>(EnumDesc{"Target", kTargetNames}, kTargetVariants);
const DataEnumDesc& Target::json_data_enum() { return kTarget; }

// A data enumeration with only one variant.
struct Resolution {
  struct Adjudication {
    Verdict2 verdict;
  };
  std::variant<Adjudication> v;
  static const DataEnumDesc& json_data_enum();
};
constexpr std::string_view kResolutionNames[] = {"Adjudication"};
constexpr VariantDesc kResolutionVariants[] = {newtype_variant<&Resolution::Adjudication::verdict>("Adjudication")};
constexpr DataEnumDesc kResolution =
    data_enum<&Resolution::v>(EnumDesc{"Resolution", kResolutionNames}, kResolutionVariants);
const DataEnumDesc& Resolution::json_data_enum() { return kResolution; }

template <class T>
std::string outcome(std::string_view text) {
  auto v = from_json<T>(text);
  return v ? std::string("ok") : v.error().message();
}

TEST(JsonEnum, UnitNamesReadFromTheBareStringOrTheNullObject) {
  struct Case {
    std::string_view text;
    Kind3 value;
  } cases[] = {
      {R"("Created")", Kind3::Created},
      {R"({"Modified":null})", Kind3::Modified},
      {" \t{ \n\"Removed\" \r: null }\n", Kind3::Removed},
      {R"("\u0052emoved")", Kind3::Removed},
  };
  for (const auto& c : cases) {
    auto v = from_json<Kind3>(c.text);
    ASSERT_TRUE(v.has_value()) << c.text << ": " << v.error().message();
    EXPECT_EQ(*v, c.value) << c.text;
  }
}

TEST(JsonEnum, RefusalsCarryTheirTextsAndPositions) {
  struct Case {
    std::string_view text;
    std::string_view outcome;
  } cases[] = {
      {R"("created")", "unknown variant `created`, expected one of `Created`, `Modified`, `Removed` at line 1 column 9"},
      {R"("Created ")", "unknown variant `Created `, expected one of `Created`, `Modified`, `Removed` at line 1 column 10"},
      {R"({"Leader":null})", "unknown variant `Leader`, expected one of `Created`, `Modified`, `Removed` at line 1 column 9"},
      {R"({"Created":{}})", "invalid type: map, expected unit at line 1 column 11"},
      {R"({"Created":false})", "invalid type: boolean `false`, expected unit at line 1 column 16"},
      {R"({"Created":nul})", "expected ident at line 1 column 15"},
      {R"({"Created":null,"Removed":null})", "expected value at line 1 column 15"},
      {R"({"Created":null)", "EOF while parsing an object at line 1 column 15"},
      {R"({"Created" null})", "expected `:` at line 1 column 12"},
      {"{}", "expected value at line 1 column 2"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"{3:null}", "key must be a string at line 1 column 2"},
      {"3", "expected value at line 1 column 1"},
      {"null", "expected value at line 1 column 1"},
      {"true", "expected value at line 1 column 1"},
      {"[\"Created\"]", "expected value at line 1 column 1"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"\"Created\" x", "trailing characters at line 1 column 11"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome<Kind3>(c.text), c.outcome) << c.text;
}

TEST(JsonEnum, UnknownNameListsOneTwoOrManyNames) {
  EXPECT_EQ(outcome<Verdict2>(R"("abort")"), "unknown variant `abort`, expected `Proceed` or `Abort` at line 1 column 7");
  EXPECT_EQ(outcome<Resolution>(R"({"adjudication":"Abort"})"),
            "unknown variant `adjudication`, expected `Adjudication` at line 1 column 15");
  const std::string_view one[] = {"A"};
  const std::string_view none_match[] = {"A", "B", "C", "D"};
  EXPECT_EQ(unknown_variant_message("x", one), "unknown variant `x`, expected `A`");
  EXPECT_EQ(unknown_variant_message("x", none_match), "unknown variant `x`, expected one of `A`, `B`, `C`, `D`");
}

TEST(JsonEnum, DataVariantsNeedTheirContent) {
  struct Case {
    std::string_view text;
    std::string_view outcome;
  } cases[] = {
      {R"("All")", "ok"},
      {R"({"All":null})", "ok"},
      {R"({"Handle":"h1"})", "ok"},
      {R"({"Pick":{"Abort":null}})", "ok"},
      {R"("Handle")", "invalid type: unit variant, expected newtype variant at line 1 column 8"},
      {R"({"Handle":5})", "invalid type: integer `5`, expected a string at line 1 column 11"},
      {R"({"Pick":"abort"})", "unknown variant `abort`, expected `Proceed` or `Abort` at line 1 column 15"},
      {R"({"Handle":"h","All":null})", "expected value at line 1 column 13"},
      {R"({"Nobody":null})", "unknown variant `Nobody`, expected one of `Handle`, `Pick`, `All` at line 1 column 9"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome<Target>(c.text), c.outcome) << c.text;

  auto t = from_json<Target>(R"({"Pick":"Abort"})");
  ASSERT_TRUE(t.has_value());
  ASSERT_EQ(t->v.index(), 1u);
  EXPECT_EQ(std::get<1>(t->v).verdict, Verdict2::Abort);
  EXPECT_EQ(outcome<Resolution>(R"("Adjudication")"),
            "invalid type: unit variant, expected newtype variant at line 1 column 14");
}

TEST(JsonEnum, WritingUsesTheBareNameOrTheOneMemberObject) {
  Target t;
  t.v = Target::All{};
  EXPECT_EQ(to_json(t), R"("All")");
  t.v = Target::Handle{"lead-1"};
  EXPECT_EQ(to_json(t), R"({"Handle":"lead-1"})");
  t.v = Target::Pick{Verdict2::Proceed};
  EXPECT_EQ(to_json(t), R"({"Pick":"Proceed"})");
  for (std::size_t i = 0; i < 3; ++i) {
    auto back = from_json<Kind3>(to_json(static_cast<Kind3>(i)));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(static_cast<std::size_t>(*back), i);
  }
}

TEST(JsonEnum, NameReaderExpectsAVariantIdentifier) {
  auto read = [](std::string_view text) {
    auto v = decode_text(text, [](Reader& r) { return read_name(r, kVerdict2); });
    return v ? std::to_string(*v) : v.error().message();
  };
  EXPECT_EQ(read(R"("Abort")"), "1");
  EXPECT_EQ(read("3"), "invalid type: integer `3`, expected variant identifier at line 1 column 1");
  EXPECT_EQ(read(R"({"Abort":null})"), "invalid type: map, expected variant identifier at line 1 column 0");
  EXPECT_EQ(read(""), "EOF while parsing a value at line 1 column 0");
}

}  // namespace corvane::json::enum_test
