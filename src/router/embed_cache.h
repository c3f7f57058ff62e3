#pragma once
// The router's memory of recent embedding answers, keyed by the canonical hash of the request, so that a
// repeated request is answered without a call. Bounded by vectors, not entries: at most 4,096 vectors
// once an insertion has finished, the entries inserted longest ago going first. A hit does not refresh
// an entry.
//
//   std::unique_lock lock(router.embed_cache_mutex());
//   auto hit = embed::cache_get(router.embed_cache(), key);   // a copy; the lock may go now
//
// The cache is a plain value; its owner guards it with one mutex that is never held across a wait.
#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/hash.h"

namespace corvane::router::embed {

inline constexpr std::size_t kCacheVectorLimit = 4096;

struct EmbedEntry {
  std::vector<std::vector<float>> vectors;  // one per input, in input order
  std::string call_id;                      // the call that fetched them; a hit reports it again
  friend bool operator==(const EmbedEntry&, const EmbedEntry&) = default;
};

struct DigestHash {
  std::size_t operator()(const hash::Digest32& d) const noexcept;
};

struct EmbedCache {
  std::deque<hash::Digest32> order;  // oldest first
  std::unordered_map<hash::Digest32, EmbedEntry, DigestHash> entries;
  std::size_t vector_count = 0;
};

// A copy of the entry under `key`, or none. Leaves the order alone.
std::optional<EmbedEntry> cache_get(const EmbedCache& cache, const hash::Digest32& key);

// Inserts `entry` unless `key` is present (then the earlier answer stays where it is), then evicts the
// oldest entries while more than 4,096 vectors are held. An entry of more than 4,096 vectors evicts
// everything, itself included.
void cache_put(EmbedCache& cache, const hash::Digest32& key, EmbedEntry entry);

}  // namespace corvane::router::embed
