#pragma once
// The token endpoint's success reply as read from the wire. Kept apart from plan_tokens.h because its
// "expires_in" is held as a JSON value, whose header is heavy.
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace corvane::json {
struct RecordDesc;
}

namespace corvane::settings {

struct TokenGrantResponse {
  std::optional<std::string> access_token;
  std::optional<std::string> refresh_token;
  std::optional<std::string> id_token;
  std::optional<nlohmann::json> expires_in;  // any JSON value as it arrived; null is none

  static const json::RecordDesc& json_record();
};

namespace plan_tokens {
// A positive whole number of seconds from a JSON value: numbers as they are, text trimmed of white space
// and read as a decimal floating-point number; only finite values above zero count, cut toward zero and
// capped at the largest signed 64-bit value. None for anything else, absent included.
std::optional<std::int64_t> positive_seconds(const nlohmann::json* value);
}  // namespace plan_tokens

}  // namespace corvane::settings
