#include "memory/embed_texts.h"

#include <utility>

#include "base/log/log.h"
#include "memory/router_calls.h"
#include "router/embed_batch.h"

namespace corvane::memory::writer {

MemoryError from_embed_batch_error(const router::writer::EmbedBatchError& e) {
  if (const auto* r = e.get_if<router::RouterError>()) return MemoryError(*r);
  if (const auto* m = e.get_if<router::writer::EmbedBatchError::Mismatch>())
    return MemoryError(MemoryError::EmbedMismatch{m->expected, m->got});
  return MemoryError(MemoryError::Decode{e.get_if<router::writer::EmbedBatchError::Decode>()->text});
}

asio::awaitable<std::expected<EmbeddedTexts, MemoryError>> embed_texts(const RouterCalls& calls,
                                                                       std::span<const std::string> texts,
                                                                       std::string caller_label,
                                                                       std::optional<Uuid> project) {
  EmbeddedTexts out;
  out.vectors.resize(texts.size());
  out.call_ids.resize(texts.size());

  std::vector<std::size_t> batch;
  std::size_t batch_bytes = 0;
  for (std::size_t i = 0; i <= texts.size(); ++i) {
    const bool last = i == texts.size();
    const std::size_t bytes = last ? 0 : texts[i].size();
    if (!last && bytes > EMBED_MAX_INPUT_BYTES) {
      log::warn("corvane_memory::writer", "embed input exceeds the per-input ceiling; skipped without a vector",
                {{"index", i}, {"bytes", bytes}, {"max", EMBED_MAX_INPUT_BYTES}});
      continue;
    }
    const bool full = batch.size() >= EMBED_MAX_BATCH_INPUTS || batch_bytes + bytes > EMBED_MAX_INPUT_BYTES;
    if (!batch.empty() && (last || full)) {
      auto step = calls.embed_batch(std::move(batch), texts, out.vectors, out.call_ids, caller_label, project);
      auto done = co_await std::move(step);
      if (!done) co_return std::unexpected(from_embed_batch_error(done.error()));
      batch = {};
      batch_bytes = 0;
    }
    if (last) break;
    batch.push_back(i);
    batch_bytes += bytes;
  }
  co_return out;
}

}  // namespace corvane::memory::writer
