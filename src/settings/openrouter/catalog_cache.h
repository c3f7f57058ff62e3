#pragma once
// The endpoint lists of OpenRouter models, kept per model slug for 300 s (at most 64 slugs, the one
// fetched longest ago evicted for a new one), with one shared fetch per slug for concurrent askers.
// Emptied whenever the OpenRouter key changes, since lists are not keyed by the key they were fetched
// with.
#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/async/single_flight.h"
#include "settings/openrouter/catalog_endpoint.h"
#include "settings/openrouter/fresh_cache.h"

namespace corvane::settings {

class CatalogCache {
 public:
  static constexpr std::size_t kCapacity = 64;

  explicit CatalogCache(std::shared_ptr<const Clock> clock);
  static const std::shared_ptr<CatalogCache>& process();

  // The list under `key` while at most 300 s old (300 s exactly still fresh); a stale entry is removed.
  SharedEndpointList get_fresh(std::string_view key);
  // Stores the list fetched at `fetched`, replacing the key's entry; a new key arriving at a full cache
  // first evicts the entry fetched longest ago.
  void insert(std::string key, SharedEndpointList list, Clock::steady_time fetched);
  // Empties the cache, then lets go of every fetch in flight: the next call for any key fetches again.
  void clear();
  std::size_t size() const { return entries_.size(); }
  const Clock& clock() const { return entries_.clock(); }

  using FetchResult = std::expected<SharedEndpointList, EndpointsError>;
  using Fetch = std::move_only_function<asio::awaitable<std::expected<EndpointList, EndpointsError>>()>;

 private:
  friend struct CatalogCacheAccess;
  FreshCache<SharedEndpointList> entries_;
  std::mutex flight_mu_;
  std::uint64_t generation_ = 0;
  async::SingleFlight<FetchResult> flight_;
};

namespace catalog_cache {

// The fresh list under `key`, or the result of the one fetch for that key shared by every caller asking
// meanwhile (`fetch` is started only when none runs). A success is stored; a failure is not.
asio::awaitable<CatalogCache::FetchResult> get_or_fetch(std::string key, CatalogCache::Fetch fetch,
                                                        std::shared_ptr<CatalogCache> cache = CatalogCache::process());

// The process cache's clear.
void clear();

}  // namespace catalog_cache
}  // namespace corvane::settings
