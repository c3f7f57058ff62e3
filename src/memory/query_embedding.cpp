#include "memory/query_embedding.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "memory/memory_store.h"
#include "memory/router_call_limit.h"
#include "memory/router_calls.h"
#include "memory/schema.h"
#include "memory/vec_index.h"
#include "router/embed.h"
#include "router/quantize_error.h"

namespace corvane::memory {

namespace tempr {

std::expected<QueryEmbedding, MemoryError> check_query_reply(router::embed::EmbedOutcome reply) {
  if (reply.vectors.empty()) return std::unexpected(MemoryError::EmbedMismatch{EMBEDDING_DIM, 0});
  const auto& first = reply.vectors.front();
  if (first.size() != EMBEDDING_DIM) return std::unexpected(MemoryError::EmbedMismatch{EMBEDDING_DIM, first.size()});
  auto int8 = router::embedding::quantize_int8(first);
  if (!int8) return std::unexpected(MemoryError::Decode{"query embedding: " + int8.error().message()});
  if (std::all_of(int8->begin(), int8->end(), [](std::int8_t v) { return v == 0; }))
    return std::unexpected(MemoryError::Decode{"query embedding is an all-zero vector"});
  QueryEmbedding out;
  out.literal = embedding::int8_vector_literal(*int8);
  out.vector = std::move(*int8);
  out.embed_call_id = std::move(reply.call_id);
  return out;
}

asio::awaitable<std::expected<QueryEmbedding, MemoryError>> embed_query(const RouterCalls& calls, std::string query,
                                                                        std::string caller_label,
                                                                        std::optional<Uuid> project) {
  std::vector<std::string> inputs;
  inputs.push_back(std::move(query));
  auto call = calls.embed(std::move(inputs), std::move(caller_label), project);
  auto limited = detail::router_call_within<router::embed::EmbedOutcome>(calls.clock(), EMBED_TIMEOUT, std::move(call),
                                                                         "embed");
  auto reply = co_await std::move(limited);
  if (!reply) co_return std::unexpected(std::move(reply).error());
  co_return check_query_reply(std::move(*reply));
}

}  // namespace tempr

namespace meta {

std::string last_query_embedding_key(std::string_view session_id) {
  return "last_query_embedding:" + std::string(session_id);
}

bool is_repeat(std::span<const std::uint8_t> stored, std::span<const std::int8_t> embedding) {
  if (embedding.empty() || stored.size() != embedding.size()) return false;
  float dot = 0.0f;
  float a = 0.0f;
  float b = 0.0f;
  for (std::size_t i = 0; i < embedding.size(); ++i) {
    const float x = static_cast<float>(embedding[i]);
    const float y = static_cast<float>(static_cast<std::int8_t>(stored[i]));
    dot += x * y;
    a += x * x;
    b += y * y;
  }
  if (a == 0.0f || b == 0.0f) return false;
  const float similarity = dot / (std::sqrt(a) * std::sqrt(b));
  return similarity >= REPEAT_SIMILARITY;
}

std::expected<bool, MemoryError> matches_last_query_embedding(MemoryStore& store, std::string_view session_id,
                                                              std::span<const std::int8_t> embedding) {
  auto stored = store.meta_get(last_query_embedding_key(session_id));
  if (!stored) return std::unexpected(std::move(stored).error());
  if (!*stored) return false;
  return is_repeat(**stored, embedding);
}

std::expected<void, MemoryError> put_last_query_embedding(MemoryStore& store, std::string_view session_id,
                                                          std::span<const std::int8_t> embedding, std::int64_t now) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(embedding.data());
  return store.meta_put(last_query_embedding_key(session_id), std::span<const std::uint8_t>(bytes, embedding.size()),
                        now);
}

}  // namespace meta
}  // namespace corvane::memory
