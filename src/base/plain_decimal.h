#pragma once
// Floats in plain decimal: the fewest significant digits that read back to the same value, written
// without an exponent and without a forced fraction: 1, 0.5, -0.25, 100000000000000000000 (for 1e20),
// 0.000001. NaN, inf and -inf for the non-finite values; -0 keeps its sign.
#include <string>

namespace corvane {

std::string plain_decimal(double value);
std::string plain_decimal(float value);

}  // namespace corvane
