#include "base/plain_decimal.h"

#include <gtest/gtest.h>

#include <limits>

namespace plain_decimal_test {

using corvane::plain_decimal;

TEST(PlainDecimal, FewestDigitsNeverAnExponent) {
  struct Case {
    double d;
    const char* text;
  } doubles[] = {
      {1.0, "1"},         {2.0, "2"},       {1.5, "1.5"},        {-0.25, "-0.25"},
      {0.3, "0.3"},       {1e-7, "0.0000001"}, {1e21, "1000000000000000000000"}, {123.456, "123.456"},
      {-0.0, "-0"},
  };
  for (const auto& c : doubles) EXPECT_EQ(plain_decimal(c.d), c.text);
  EXPECT_EQ(plain_decimal(5e-324), "0." + std::string(323, '0') + "5");
  EXPECT_EQ(plain_decimal(std::numeric_limits<double>::quiet_NaN()), "NaN");
  EXPECT_EQ(plain_decimal(-std::numeric_limits<double>::infinity()), "-inf");

  struct FCase {
    float f;
    const char* text;
  } floats[] = {{1.0f, "1"},     {0.5f, "0.5"},  {0.3f, "0.3"}, {0.9921875f, "0.9921875"},
                {1e20f, "100000000000000000000"}, {1e-6f, "0.000001"}, {-128.0f, "-128"},
                {std::numeric_limits<float>::infinity(), "inf"}};
  for (const auto& c : floats) EXPECT_EQ(plain_decimal(c.f), c.text);
}

}  // namespace plain_decimal_test
