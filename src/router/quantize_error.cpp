#include "router/quantize_error.h"

#include <charconv>
#include <cmath>
#include <system_error>

namespace corvane::router::embedding {

std::string plain_decimal(float value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  // Fixed notation without a precision is the shortest text in that notation that reads back to the
  // same float; the widest (FLT_MAX, or the smallest subnormal) stays well under 64 characters.
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  if (ec != std::errc()) return "NaN";
  return std::string(buf, end);
}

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

}  // namespace corvane::router::embedding
