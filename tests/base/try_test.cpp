#include "base/try.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct OtherError { int code; };
struct MyError { std::string text; };

std::expected<int, MyError> parse(int v) {
  if (v < 0) return std::unexpected(MyError{"negative"});
  return v * 2;
}

std::expected<int, MyError> twice_parsed(int v) {
  int a = TRY(parse(v));
  return TRY(parse(a)) + 1;
}

std::expected<bool, OtherError> flag(bool fail) {
  if (fail) return std::unexpected(OtherError{7});
  return true;
}

std::expected<bool, MyError> mapped_flag(bool fail) {
  bool f = TRY_MAP(flag(fail), [](OtherError e) { return MyError{"other " + std::to_string(e.code)}; });
  return f;
}

TEST(Try, PropagatesTheFirstErrorAndYieldsValues) {
  EXPECT_EQ(twice_parsed(3).value(), 13);
  ASSERT_FALSE(twice_parsed(-1).has_value());
  EXPECT_EQ(twice_parsed(-1).error().text, "negative");
}

TEST(Try, MapsABoolErrorWithoutTurningItIntoFalse) {
  EXPECT_EQ(mapped_flag(false).value(), true);
  auto r = mapped_flag(true);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text, "other 7");
}

}  // namespace
