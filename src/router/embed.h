#pragma once
// The wire forms of the embedding call: the request checks, the canonical hash that keys the embedding
// cache and the call's started event, the request body, and the reply checks. Requests the router refuses
// to send are ConfigError; replies it refuses to use are ParseError. Also the call's cost step and its
// failed record; the call itself is Router::embed.
#include <asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/hash.h"
#include "router/aux_forms.h"
#include "router/openrouter_client.h"
#include "router/router_error.h"

namespace corvane::events::payload {
struct EmbeddingCallFailed;
}

namespace corvane::router::embed {

inline constexpr std::string_view kModel = "perplexity/pplx-embed-v1-0.6b";
inline constexpr std::string_view kPath = "/api/v1/embeddings";
inline constexpr std::size_t kMaxInputs = 256;
inline constexpr std::size_t kMaxInputBytes = 1'048'576;
// The memory store's vectors have exactly this width.
inline constexpr std::size_t kMaxVectorValues = 1024;

// "embed request requires at least one input", "embed batch exceeds max 256 inputs", or, for the first
// input over the byte limit, "embed input <i> is <n> bytes, exceeds max 1048576".
std::expected<void, RouterError> validate_request(std::span<const std::string> inputs);

// BLAKE3 of {"model":"perplexity/pplx-embed-v1-0.6b","inputs":[...]} (note "inputs", not the body's
// "input"), or ConfigError "embed canonical hash: " and the writer's message (an input that is not valid
// UTF-8).
std::expected<hash::Digest32, RouterError> canonical_hash(std::span<const std::string> inputs);
std::expected<std::string, RouterError> canonical_text(std::span<const std::string> inputs);

// {"input":[...],"model":"perplexity/pplx-embed-v1-0.6b"}. The inputs are those canonical_hash accepted.
std::string request_body(std::span<const std::string> inputs);

struct EmbedReply {
  std::vector<std::vector<float>> vectors;  // one per input, in input order
  std::optional<std::string> id;
  EmbedApiUsage usage;
};

// Reads the reply and checks it against the request's input count: the rows are put in index order (a
// stable sort) and must then be exactly 0..count-1, each vector non-empty and at most 1024 values long.
// Failures: ParseError "embed response JSON: <reader's message>", "embed data length <n> != input count
// <c>", "embed row index <i> out of order at position <p>", "embed vector must not be empty", "embed vector
// length <n> exceeds max 1024".
std::expected<EmbedReply, RouterError> parse_response(std::string_view body, std::size_t input_count);

// The texts to embed, by position: 1 to 256 of at most 1,048,576 bytes each.
struct EmbedRequest {
  std::vector<std::string> inputs;
};

// A successful call. From the cache: the earlier call's vectors and id, tokens 0 and cost 0.
struct EmbedOutcome {
  std::vector<std::vector<float>> vectors;  // one per input, in input order
  std::uint32_t prompt_tokens = 0;
  std::uint32_t total_tokens = 0;
  std::optional<std::uint64_t> cost_usd_micros;  // none while a lookup settles it, or once abandoned
  std::string call_id;
};

struct EmbedCostInput {
  EmbedReply reply;
  OpenRouterClient client;
  std::string call_id;
  std::string actor_id;
};

// The cost step of a checked reply (resolution::resolve_or_schedule): a reported cost becomes
// cost_usd_micros (ParseError "invalid usage.cost" / "usage.cost overflow" when it cannot be one);
// without one the Pending or Abandoned record is written through the client's writer first.
asio::awaitable<std::expected<EmbedOutcome, RouterError>> record_cost(EmbedCostInput input);

// EmbeddingCallFailed {call_id, error.short_text(), error.is_retryable()}.
events::payload::EmbeddingCallFailed failed_record(std::string_view call_id, const RouterError& error);

}  // namespace corvane::router::embed
