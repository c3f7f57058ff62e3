#include "router/embed_cache.h"

#include <cstring>

namespace corvane::router::embed {

std::size_t DigestHash::operator()(const hash::Digest32& d) const noexcept {
  // The key is already a uniform digest: its first word is as good a hash as any.
  std::size_t h = 0;
  std::memcpy(&h, d.data(), sizeof h);
  return h;
}

std::optional<EmbedEntry> cache_get(const EmbedCache& cache, const hash::Digest32& key) {
  auto it = cache.entries.find(key);
  if (it == cache.entries.end()) return std::nullopt;
  return it->second;
}

void cache_put(EmbedCache& cache, const hash::Digest32& key, EmbedEntry entry) {
  const std::size_t added = entry.vectors.size();
  if (!cache.entries.try_emplace(key, std::move(entry)).second) return;
  cache.order.push_back(key);
  cache.vector_count += added;
  while (cache.vector_count > kCacheVectorLimit && !cache.order.empty()) {
    auto it = cache.entries.find(cache.order.front());
    cache.order.pop_front();
    if (it == cache.entries.end()) continue;
    cache.vector_count -= it->second.vectors.size();
    cache.entries.erase(it);
  }
}

}  // namespace corvane::router::embed
