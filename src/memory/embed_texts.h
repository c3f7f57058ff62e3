#pragma once
// Entry embedding: texts become stored-form vectors (1024 signed 8-bit values) through the router, in
// greedy batches. The one batching loop of the memory writer: operator entries, the embedding backfill
// and the final pass all embed through it; it stores nothing.
//
//   auto op = writer::embed_texts(*calls, texts, "corvane-app::sweeper", std::nullopt);
//   auto embedded = co_await std::move(op);            // embedded->vectors[i], embedded->call_ids[i]
#include <asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/uuid.h"
#include "memory/memory_error.h"

namespace corvane::router::writer {
class EmbedBatchError;
}

namespace corvane::memory {

class RouterCalls;

namespace writer {

// The router's own request limits: a batch built here never fails its request check.
inline constexpr std::size_t EMBED_MAX_INPUT_BYTES = 1'048'576;  // per text, and per batch in total
inline constexpr std::size_t EMBED_MAX_BATCH_INPUTS = 256;

// Aligned with the input texts by index.
struct EmbeddedTexts {
  // None for a text skipped for its size, or whose vector came back all zeros. The width is whatever
  // the embedder returned (the backfill checks it).
  std::vector<std::optional<std::vector<std::int8_t>>> vectors;
  // The id of the call whose reply covered the text (the earlier call's when the router's cache
  // answered); empty for a skipped text.
  std::vector<std::string> call_ids;
};

// Embeds `texts` in batches of at most 256 texts and 1,048,576 bytes, formed greedily in index order and
// sent one after the other. A text over 1,048,576 bytes is skipped with a WARN (target
// corvane_memory::writer, fields index, bytes, max); none left to send makes no call. The first failing
// batch ends the call with its error and later batches are not sent: Router, EmbedMismatch
// ("embed returned 3 vectors for 4 inputs") or Decode ("decode: embedding vector <index in texts>:
// <quantizer text>"). `calls` and `texts` must remain live until the operation completes.
asio::awaitable<std::expected<EmbeddedTexts, MemoryError>> embed_texts(const RouterCalls& calls,
                                                                       std::span<const std::string> texts,
                                                                       std::string caller_label,
                                                                       std::optional<Uuid> project);

// The writer's batch errors as the memory engine's, one to one: Router, EmbedMismatch, Decode.
MemoryError from_embed_batch_error(const router::writer::EmbedBatchError& e);

}  // namespace writer
}  // namespace corvane::memory
