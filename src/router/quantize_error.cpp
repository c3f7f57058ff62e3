#include "router/quantize_error.h"

#include <cmath>

#include "base/plain_decimal.h"

namespace corvane::router::embedding {

std::string QuantizeError::message() const {
  std::string_view middle;
  switch (kind) {
    case Kind::NotFinite: middle = " is not finite: "; break;
    case Kind::OutOfRange: middle = " is outside OpenRouter's scaled signed-INT8 range: "; break;
    case Kind::OffGrid: middle = " is not on OpenRouter's 1/128 signed-INT8 grid: "; break;
  }
  std::string out = "coordinate ";
  out += std::to_string(index);
  out += middle;
  out += plain_decimal(value);
  return out;
}

std::expected<std::vector<std::int8_t>, QuantizeError> quantize_int8(std::span<const float> vector) {
  std::vector<std::int8_t> out;
  out.reserve(vector.size());
  for (std::size_t i = 0; i < vector.size(); ++i) {
    const float v = vector[i];
    if (!std::isfinite(v)) return std::unexpected(QuantizeError{QuantizeError::Kind::NotFinite, i, v});
    if (v < -1.0f || v > 0.9921875f) return std::unexpected(QuantizeError{QuantizeError::Kind::OutOfRange, i, v});
    // Exact: a float times a power of two loses nothing in this range.
    const float scaled = v * 128.0f;
    if (scaled != std::trunc(scaled)) return std::unexpected(QuantizeError{QuantizeError::Kind::OffGrid, i, v});
    out.push_back(static_cast<std::int8_t>(scaled));
  }
  return out;
}

}  // namespace corvane::router::embedding
