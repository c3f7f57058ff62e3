#pragma once
// The wire forms of the rerank call: the request checks, the canonical hash its started event records,
// the request body, and the reply checks. Requests the router refuses to send are ConfigError; replies it
// refuses to use are ParseError. Also the call's cost step and its failed record; the call itself is
// Router::rerank.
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
struct RerankCallFailed;
}

namespace corvane::router::rerank {

inline constexpr std::string_view kModel = "voyageai/rerank-2.5-lite";
inline constexpr std::string_view kPath = "/api/v1/rerank";

// "rerank query must not be empty", then "rerank request requires at least one document".
std::expected<void, RouterError> validate_request(std::string_view query, std::span<const std::string> documents);

// BLAKE3 of {"model":"voyageai/rerank-2.5-lite","query":q,"documents":[...],"top_n":n or null}, or
// ConfigError "rerank canonical hash: " and the writer's message (a text that is not valid UTF-8).
std::expected<hash::Digest32, RouterError> canonical_hash(std::string_view query,
                                                          std::span<const std::string> documents,
                                                          std::optional<std::uint32_t> top_n);
std::expected<std::string, RouterError> canonical_text(std::string_view query, std::span<const std::string> documents,
                                                       std::optional<std::uint32_t> top_n);

// {"documents":[...],"model":"voyageai/rerank-2.5-lite","query":q,"top_n":n}, "top_n" only when given.
std::string request_body(std::string_view query, std::span<const std::string> documents,
                         std::optional<std::uint32_t> top_n);

struct RerankHit {
  std::uint32_t index = 0;  // into the request's documents
  float score = 0.0f;
  friend bool operator==(const RerankHit&, const RerankHit&) = default;
};

struct RerankReply {
  std::vector<RerankHit> results;  // in reply order; may be fewer than the documents
  std::optional<std::string> id;
  RerankApiUsage usage;
};

// Reads the reply and checks it against the request's document count. Failures: ParseError "rerank
// response JSON: <reader's message>", "rerank returned <n> results for <d> documents", and, for the first
// offending result, "rerank result index <i> out of range for <d> documents" or "rerank result index <i>
// has a non-finite relevance_score".
std::expected<RerankReply, RouterError> parse_response(std::string_view body, std::size_t document_count);

// What to score: a query of at least one byte (blanks count) and at least one document.
struct RerankRequest {
  std::string query;
  std::vector<std::string> documents;
  std::optional<std::uint32_t> top_n;
};

struct RerankOutcome {
  std::optional<std::uint64_t> cost_usd_micros;  // none while a lookup settles it, or once abandoned
  std::uint32_t total_tokens = 0;
  std::vector<RerankHit> results;  // in reply order
  std::string call_id;
};

// The number of Unicode scalar values of `text` (well-formed UTF-8).
std::uint64_t scalar_count(std::string_view text);

struct RerankCostInput {
  RerankReply reply;
  OpenRouterClient client;
  std::string call_id;
  std::string actor_id;
};

// As embed::record_cost.
asio::awaitable<std::expected<RerankOutcome, RouterError>> record_cost(RerankCostInput input);

// RerankCallFailed {call_id, error.short_text(), error.is_retryable()}.
events::payload::RerankCallFailed failed_record(std::string_view call_id, const RouterError& error);

}  // namespace corvane::router::rerank
