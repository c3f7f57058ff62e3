#include "router/generation.h"

#include <cmath>
#include <limits>

#include "base/try.h"
#include "router/aux_forms.h"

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

std::expected<std::uint64_t, RouterError> reported_cost_micros(double dollars) {
  auto micros = cost_usd_micros(dollars);
  if (micros) return *micros;
  return std::unexpected(RouterError::ParseError{micros.error() == CostError::invalid ? "invalid usage.cost"
                                                                                       : "usage.cost overflow"});
}

std::expected<std::uint64_t, RouterError> parse_generation_cost(std::string_view body) {
  auto reply = TRY(parse_response(body));
  return reported_cost_micros(reply.data.total_cost);
}

}  // namespace corvane::router::generation
