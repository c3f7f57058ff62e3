#pragma once
// QuantizeError: why an embedding vector is not on OpenRouter's scaled signed-INT8 grid. Only the first
// offending coordinate is reported. The conversion that raises it comes with the memory writer's
// embedding step; long-term memory shows these texts inside its own errors.
#include <cstddef>
#include <cstdint>
#include <string>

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

}  // namespace corvane::router::embedding
