#pragma once
// The embedding model's vectors arrive on OpenRouter's scaled signed-INT8 grid (k/128 for k in -128..127);
// quantize_int8 checks that they do and gives the stored form. QuantizeError says why a vector is not on
// the grid; only the first offending coordinate is reported. Long-term memory shows these texts inside
// its own errors.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace corvane::router::embedding {

struct QuantizeError {
  enum class Kind : std::uint8_t {
    NotFinite,   // NaN or an infinity
    OutOfRange,  // outside [-1, 0.9921875]
    OffGrid,     // value × 128 is not a whole number
  };

  Kind kind;
  std::size_t index;  // 0-based position in the vector
  float value;

  // "coordinate 3 is outside OpenRouter's scaled signed-INT8 range: 1". The value is written in plain
  // decimal (never an exponent) with the fewest digits that read back to the same float; NaN, inf, -inf.
  std::string message() const;

  friend bool operator==(const QuantizeError&, const QuantizeError&) = default;
};

// Each value × 128, once every value is finite, within [-1, 0.9921875] and a whole multiple of 1/128;
// else the first value (by index) that breaks one of these, checked in that order.
std::expected<std::vector<std::int8_t>, QuantizeError> quantize_int8(std::span<const float> vector);

}  // namespace corvane::router::embedding
