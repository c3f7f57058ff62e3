#include "router/quantize_error.h"

#include <gtest/gtest.h>

#include <limits>

namespace quantize_error_test {

using corvane::router::embedding::QuantizeError;
using Kind = QuantizeError::Kind;

TEST(QuantizeError, TextsNameTheCoordinateAndItsShortestPlainValue) {
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    QuantizeError e;
    const char* text;
  } cases[] = {
      {{Kind::NotFinite, 7, std::numeric_limits<float>::quiet_NaN()}, "coordinate 7 is not finite: NaN"},
      {{Kind::NotFinite, 0, inf}, "coordinate 0 is not finite: inf"},
      {{Kind::NotFinite, 1, -inf}, "coordinate 1 is not finite: -inf"},
      {{Kind::OutOfRange, 3, 1.0f}, "coordinate 3 is outside OpenRouter's scaled signed-INT8 range: 1"},
      {{Kind::OutOfRange, 2, -1.5f}, "coordinate 2 is outside OpenRouter's scaled signed-INT8 range: -1.5"},
      {{Kind::OutOfRange, 4, 1e20f},
       "coordinate 4 is outside OpenRouter's scaled signed-INT8 range: 100000000000000000000"},
      {{Kind::OffGrid, 0, 0.3f}, "coordinate 0 is not on OpenRouter's 1/128 signed-INT8 grid: 0.3"},
      {{Kind::OffGrid, 5, 0.5f}, "coordinate 5 is not on OpenRouter's 1/128 signed-INT8 grid: 0.5"},
      // Never an exponent, even where the shortest scientific form would be shorter.
      {{Kind::OffGrid, 9, 1e-6f}, "coordinate 9 is not on OpenRouter's 1/128 signed-INT8 grid: 0.000001"},
      {{Kind::OffGrid, 10, 0.50390625f},
       "coordinate 10 is not on OpenRouter's 1/128 signed-INT8 grid: 0.50390625"},
      {{Kind::OffGrid, 11, -0.0f}, "coordinate 11 is not on OpenRouter's 1/128 signed-INT8 grid: -0"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.e.message(), c.text);
}

}  // namespace quantize_error_test
