#pragma once
// Rules about an OpenRouter generation: the usable form of its id and the conversion of a dollar cost
// into micro-dollars.
#include <cstdint>
#include <expected>
#include <string_view>

#include "router/router_error.h"

namespace corvane::router::generation {

// Success when `id` is 1 to 128 bytes of ASCII letters, digits, "-", "_" and ":"; otherwise ParseError
// "invalid OpenRouter generation id length" (checked first) or "invalid OpenRouter generation id
// characters".
std::expected<void, RouterError> validate_generation_id(std::string_view id);

enum class CostError : std::uint8_t {
  invalid,   // below zero, infinite or NaN
  overflow,  // the rounded micro-dollars exceed 2^64
};

// dollars × 1,000,000 rounded half away from zero; -0 is 0; a rounded value of exactly 2^64 is held at
// 2^64 − 1.
std::expected<std::uint64_t, CostError> cost_usd_micros(double dollars);

// cost_usd_micros with its failure as the router's: ParseError "invalid usage.cost" or "usage.cost
// overflow".
std::expected<std::uint64_t, RouterError> reported_cost_micros(double dollars);

// The lookup reply's data.total_cost in micro-dollars: ParseError "generation response JSON: ..." for a
// text that is not a GenerationResponse, else reported_cost_micros's.
std::expected<std::uint64_t, RouterError> parse_generation_cost(std::string_view body);

}  // namespace corvane::router::generation
