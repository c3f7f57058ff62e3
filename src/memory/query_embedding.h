#pragma once
// The query side of a recall: the query's one embedding call under its 5 s limit, checked and quantized
// into the stored int8 form and its vec_int8 literal; and the repeat test against the session's last
// query embedding kept in meta.
//
//   auto op = tempr::embed_query(*calls, query, label, project);
//   auto q = co_await std::move(op);                              // q->vector, q->literal, q->embed_call_id
//   bool repeat = TRY(meta::matches_last_query_embedding(store, session, q->vector));   // blocking pool
#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/uuid.h"
#include "memory/memory_error.h"

namespace corvane::router::embed {
struct EmbedOutcome;
}

namespace corvane::memory {

class MemoryStore;
class RouterCalls;

namespace tempr {

// Started when the call is made; it covers the router's wait for its aux permit.
inline constexpr std::chrono::seconds EMBED_TIMEOUT{5};

struct QueryEmbedding {
  std::vector<std::int8_t> vector;  // EMBEDDING_DIM values, not all 0
  std::string literal;              // "[3,-128,0,...]" for vec_int8(?)
  std::string embed_call_id;
};

// One embedding call for `query` exactly as given, on the calls' clock. A call ready when the limit
// passes counts as finished. Errors: Router; RecallTimedOut "embed"; EmbedMismatch {expected 1024, got
// the first vector's length or 0}; Decode "query embedding: <quantizer text>"; Decode "query embedding is
// an all-zero vector". `calls` must remain live until the operation completes.
asio::awaitable<std::expected<QueryEmbedding, MemoryError>> embed_query(const RouterCalls& calls, std::string query,
                                                                        std::string caller_label,
                                                                        std::optional<Uuid> project);

// The checks of embed_query on a reply: its first vector (further ones ignored), then the quantizer,
// then the all-zero test.
std::expected<QueryEmbedding, MemoryError> check_query_reply(router::embed::EmbedOutcome reply);

}  // namespace tempr

namespace meta {

inline constexpr float REPEAT_SIMILARITY = 0.8f;

// "last_query_embedding:" and the session id.
std::string last_query_embedding_key(std::string_view session_id);

// Whether `embedding` points the way of `stored` (bytes read as signed values): cosine similarity, in
// 32-bit float sums in coordinate order, at or above 0.8. Another length, an empty embedding, or a zero
// norm on either side is no repeat.
bool is_repeat(std::span<const std::uint8_t> stored, std::span<const std::int8_t> embedding);

// is_repeat against the session's stored row (none stored: false). A pooled read; blocks.
std::expected<bool, MemoryError> matches_last_query_embedding(MemoryStore& store, std::string_view session_id,
                                                              std::span<const std::int8_t> embedding);

// Writes (or replaces) the session's row: the embedding's bytes, updated_at `now` (microseconds). Blocks.
std::expected<void, MemoryError> put_last_query_embedding(MemoryStore& store, std::string_view session_id,
                                                          std::span<const std::int8_t> embedding, std::int64_t now);

}  // namespace meta
}  // namespace corvane::memory
