#include "base/plain_decimal.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string_view>

namespace corvane {
namespace {

// Expands the shortest scientific form ("-1.25e-07") into plain decimal ("-0.000000125"). Fixed notation
// from to_chars is not enough: for large values it may print exact binary digits where fewer suffice.
std::string expand(std::string_view sci) {
  std::string out;
  if (!sci.empty() && sci.front() == '-') {
    out = "-";
    sci.remove_prefix(1);
  }
  const std::size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits += c;
  }
  const int exp = std::atoi(std::string(sci.substr(e + 1)).c_str());
  // The value is 0.d1d2d3... × 10^(exp + 1).
  const int point = exp + 1;
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (static_cast<std::size_t>(point) >= digits.size()) {
    out += digits;
    out.append(static_cast<std::size_t>(point) - digits.size(), '0');
  } else {
    out += digits.substr(0, static_cast<std::size_t>(point));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(point));
  }
  return out;
}

template <class F>
std::string render(F value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  if (ec != std::errc()) return "NaN";
  return expand(std::string_view(buf, static_cast<std::size_t>(end - buf)));
}

}  // namespace

std::string plain_decimal(double value) { return render(value); }
std::string plain_decimal(float value) { return render(value); }

}  // namespace corvane
