#include "router/quantize_error.h"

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

}  // namespace corvane::router::embedding
