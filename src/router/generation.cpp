#include "router/generation.h"

#include <cmath>
#include <limits>

namespace corvane::router::generation {

std::expected<void, RouterError> validate_generation_id(std::string_view id) {
  if (id.empty() || id.size() > 128)
    return std::unexpected(RouterError::ParseError{"invalid OpenRouter generation id length"});
  for (const char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '_' || c == ':';
    if (!ok) return std::unexpected(RouterError::ParseError{"invalid OpenRouter generation id characters"});
  }
  return {};
}

std::expected<std::uint64_t, CostError> cost_usd_micros(double dollars) {
  if (!std::isfinite(dollars) || dollars < 0) return std::unexpected(CostError::invalid);
  const double micros = std::round(dollars * 1'000'000.0);  // std::round rounds halves away from zero
  constexpr double two_to_64 = 18446744073709551616.0;
  if (micros > two_to_64) return std::unexpected(CostError::overflow);
  if (micros >= two_to_64) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(micros);
}

}  // namespace corvane::router::generation
