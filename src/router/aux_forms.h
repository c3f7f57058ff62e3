#pragma once
// The JSON forms of OpenRouter's auxiliary replies: embeddings, rerank and the generation lookup. Each form
// names only the fields the router uses; every other member of a reply is skipped, whatever its type.
//
// Read with json::from_json<T>: an object by its keys (a repeated key is "duplicate field `k`", a required
// one missing "missing field `k`"), or an array of the field values in declared order ("invalid length N,
// expected struct EmbedDataRow with 2 elements"); any other value is "invalid type: ..., expected struct
// X"; every failure ends with " at line L column C". Counts are u32: a negative number, a larger one or one
// written with a fraction or exponent is refused. Scores and vector values are any JSON number held as a
// 32-bit float (beyond its range: an infinity); costs are US dollars held as a 64-bit float.
//
// Checks beyond the form (counts, index ranges, finite values, costs) belong to the callers (embed.h,
// rerank.h, generation::parse_response).
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "router/router_error.h"

namespace corvane::json {
struct RecordDesc;
}

namespace corvane::router {

struct EmbedDataRow {
  std::vector<float> embedding;  // required
  std::uint32_t index = 0;       // required
  static const json::RecordDesc& json_record();
};

struct EmbedApiUsage {
  std::uint32_t prompt_tokens = 0;  // absent: 0
  std::uint32_t total_tokens = 0;   // absent: 0
  std::optional<double> cost;       // absent or null: none
  static const json::RecordDesc& json_record();
};

struct EmbedApiResponse {
  std::optional<std::string> id;  // absent or null: none
  std::vector<EmbedDataRow> data;  // required
  EmbedApiUsage usage;             // absent: zero tokens, no cost; null refused
  static const json::RecordDesc& json_record();
};

struct RerankApiResult {
  std::uint32_t index = 0;      // required
  float relevance_score = 0.0f;  // required
  static const json::RecordDesc& json_record();
};

struct RerankApiUsage {
  std::uint32_t total_tokens = 0;  // absent: 0
  std::optional<double> cost;      // absent or null: none
  static const json::RecordDesc& json_record();
};

struct RerankApiResponse {
  std::optional<std::string> id;
  std::vector<RerankApiResult> results;  // required
  RerankApiUsage usage;                  // absent: no tokens, no cost; null refused
  static const json::RecordDesc& json_record();
};

struct GenerationData {
  double total_cost = 0.0;  // required; null refused
  static const json::RecordDesc& json_record();
};

struct GenerationResponse {
  GenerationData data;  // required
  static const json::RecordDesc& json_record();
};

namespace generation {
// The generation lookup's reply, or ParseError "generation response JSON: " and the reader's message.
std::expected<GenerationResponse, RouterError> parse_response(std::string_view body);
}  // namespace generation

}  // namespace corvane::router
