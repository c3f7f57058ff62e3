// The embedding cache: bounded by vectors, oldest insertion out first, the first answer for a key kept.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "router/embed.h"
#include "router/embed_cache.h"
#include "router/router_rig.h"

namespace corvane::router::embed_cache_test {

using embed::EmbedCache;
using embed::EmbedEntry;

hash::Digest32 key_of(int n) { return hash::blake3("request-" + std::to_string(n)); }

EmbedEntry entry(std::size_t vectors, std::string call_id) {
  return EmbedEntry{std::vector<std::vector<float>>(vectors, std::vector<float>{0.5f, -1.0f}), std::move(call_id)};
}

std::size_t present(const EmbedCache& cache, int from, int to) {
  std::size_t n = 0;
  for (int i = from; i < to; ++i) n += embed::cache_get(cache, key_of(i)).has_value();
  return n;
}

TEST(EmbedCache, TheOldestEntryGoesWhenTheVectorsRunOver) {
  EmbedCache cache;
  for (int i = 0; i < 16; ++i) embed::cache_put(cache, key_of(i), entry(256, "call-" + std::to_string(i)));
  EXPECT_EQ(cache.vector_count, 4096u);
  EXPECT_EQ(present(cache, 0, 16), 16u) << "exactly at the limit nothing goes";
  embed::cache_put(cache, key_of(16), entry(1, "call-16"));
  EXPECT_FALSE(embed::cache_get(cache, key_of(0))) << "the oldest went";
  EXPECT_EQ(present(cache, 1, 17), 16u);
  EXPECT_EQ(cache.vector_count, 15u * 256 + 1);
  EXPECT_EQ(cache.order.size(), cache.entries.size());
}

TEST(EmbedCache, CountsVectorsNotEntries) {
  EmbedCache cache;
  for (int i = 0; i < 5; ++i) embed::cache_put(cache, key_of(i), entry(1000, "c"));
  EXPECT_EQ(cache.vector_count, 4000u);
  EXPECT_FALSE(embed::cache_get(cache, key_of(0)));
  EXPECT_EQ(present(cache, 1, 5), 4u);

  embed::cache_put(cache, key_of(99), entry(5000, "too-big"));
  EXPECT_EQ(cache.vector_count, 0u) << "an entry past the limit evicts everything, itself included";
  EXPECT_TRUE(cache.entries.empty());
  EXPECT_TRUE(cache.order.empty());
}

TEST(EmbedCache, APresentKeyKeepsItsFirstAnswerAndPlace) {
  EmbedCache cache;
  embed::cache_put(cache, key_of(1), entry(2, "first"));
  embed::cache_put(cache, key_of(2), entry(2, "second"));
  embed::cache_put(cache, key_of(1), entry(7, "later"));
  auto hit = embed::cache_get(cache, key_of(1));
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->call_id, "first") << "a hit reports the call that fetched the vectors";
  EXPECT_EQ(hit->vectors.size(), 2u);
  EXPECT_EQ(cache.vector_count, 4u);
  EXPECT_EQ(cache.order.front(), key_of(1));
  EXPECT_EQ(cache.order.size(), 2u);
}

TEST(EmbedCache, KeysFollowTheRequestsModelInputsAndOrder) {
  std::vector<std::string> ab = {"alpha", "beta"};
  std::vector<std::string> ba = {"beta", "alpha"};
  EmbedCache cache;
  embed::cache_put(cache, *embed::canonical_hash(ab), entry(2, "c1"));
  EXPECT_TRUE(embed::cache_get(cache, *embed::canonical_hash(ab)));
  EXPECT_FALSE(embed::cache_get(cache, *embed::canonical_hash(ba)));
}

TEST(EmbedCache, TheRoutersCacheIsSharedBehindItsMutex) {
  testing::RouterRig rig({}, false);
  {
    std::lock_guard lk(rig.router->embed_cache_mutex());
    embed::cache_put(rig.router->embed_cache(), key_of(1), entry(3, "c"));
  }
  std::lock_guard lk(rig.router->embed_cache_mutex());
  EXPECT_EQ(embed::cache_get(rig.router->embed_cache(), key_of(1))->call_id, "c");
}

}  // namespace corvane::router::embed_cache_test
