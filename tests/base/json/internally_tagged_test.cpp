// The internally tagged engine over a fixture whose struct variant has a required and a defaulted field,
// which the one-field review verdict does not reach.
#include <optional>
#include <string>
#include <variant>

#include <gtest/gtest.h>

#include "base/json/internally_tagged.h"
#include "base/json/roads.h"

namespace corvane::json::internally_tagged_test {

struct Shape {
  struct Dot {
    friend bool operator==(const Dot&, const Dot&) = default;
  };
  struct Box {
    std::int64_t width = 0;
    std::optional<std::int64_t> depth;  // defaulted
    friend bool operator==(const Box&, const Box&) = default;
  };
  std::variant<Dot, Box> v;
  static const InternallyTaggedDesc& json_internally_tagged();
  friend bool operator==(const Shape&, const Shape&) = default;
};

constexpr FieldDesc kBoxFields[] = {
    field<&Shape::Box::width>("width"),
    field<&Shape::Box::depth>("depth", Presence::Defaulted),
};
constexpr RecordDesc kBox = record("struct variant Shape::Box", "struct variant Shape::Box with 2 elements", kBoxFields);
constexpr std::string_view kShapeNames[] = {"dot", "box"};
constexpr TaggedVariantDesc kShapeVariants[] = {tagged_unit("dot"), tagged_struct("box", kBox)};
constexpr InternallyTaggedDesc kShape =
    internally_tagged<&Shape::v>("type", "internally tagged enum Shape", EnumDesc{"Shape", kShapeNames}, kShapeVariants);
const InternallyTaggedDesc& Shape::json_internally_tagged() { return kShape; }

std::string outcome_of(std::string_view text) {
  auto v = from_json<Shape>(text);
  return v ? to_json(*v) : v.error().message();
}

TEST(InternallyTagged, FormsAndRefusals) {
  struct Case {
    std::string_view text;
    std::string_view outcome;  // the value written again, or the failure
  } cases[] = {
      {R"({"type":"box","width":2,"depth":3})", R"({"type":"box","width":2,"depth":3})"},
      {R"({"depth":null,"width":2,"type":"box"})", R"({"type":"box","width":2,"depth":null})"},
      {R"({"wi\u0064th":2,"type":"box"})", R"({"type":"box","width":2,"depth":null})"},  // keys compared unescaped
      {R"(["box",2])", R"({"type":"box","width":2,"depth":null})"},  // the defaulted field cut off
      {R"(["box",2,3])", R"({"type":"box","width":2,"depth":3})"},
      {R"(["dot"])", R"({"type":"dot"})"},
      {R"({"type":"dot","width":"x"})", R"({"type":"dot"})"},
      {R"(["box"])", "invalid length 0, expected struct variant Shape::Box with 2 elements at line 1 column 7"},
      {R"(["box",2,3,4])", "invalid length 3, expected 2 elements in sequence at line 1 column 13"},
      {R"({"type":"box","depth":1})", "missing field `width` at line 1 column 24"},
      {R"({"width":1.5,"type":"box"})", "invalid type: floating point `1.5`, expected i64 at line 1 column 26"},
      {R"({"width":1,"width":2,"type":"box"})", "duplicate field `width` at line 1 column 34"},
      {R"({"type":"box","width":1} )", R"({"type":"box","width":1,"depth":null})"},
      {R"({"type":"box","width":1}x)", "trailing characters at line 1 column 25"},
      {R"({"type":"box","width":[1,})", "expected value at line 1 column 26"},
  };
  for (const Case& c : cases) EXPECT_EQ(outcome_of(c.text), c.outcome) << c.text;
}

TEST(InternallyTagged, DocumentRoadReadsTheHeldMembersToo) {
  auto shape = from_document<Shape>(R"({"width":2,"type":"box","depth":1})");
  ASSERT_TRUE(shape.has_value()) << shape.error().message();
  EXPECT_EQ(*shape, (Shape{Shape::Box{2, 1}}));
  auto missing = from_document<Shape>(R"({"type":"box"})");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().detail, "missing field `width`");
}

}  // namespace corvane::json::internally_tagged_test
