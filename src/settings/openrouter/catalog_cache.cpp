#include "base/try.h"
#include "settings/openrouter/catalog_cache.h"

namespace corvane::settings {

struct CatalogCacheAccess {
  static std::string flight_key(CatalogCache& cache, const std::string& key) {
    std::lock_guard lock(cache.flight_mu_);
    return std::to_string(cache.generation_) + "#" + key;
  }
  static async::SingleFlight<CatalogCache::FetchResult>& flight(CatalogCache& cache) { return cache.flight_; }
};

CatalogCache::CatalogCache(std::shared_ptr<const Clock> clock)
    : entries_(std::move(clock), std::chrono::seconds(300), kCapacity) {}

const std::shared_ptr<CatalogCache>& CatalogCache::process() {
  static const auto cache = std::make_shared<CatalogCache>(Clock::system());
  return cache;
}

SharedEndpointList CatalogCache::get_fresh(std::string_view key) { return entries_.get_fresh(key).value_or(nullptr); }

void CatalogCache::insert(std::string key, SharedEndpointList list, Clock::steady_time fetched) {
  entries_.insert(std::move(key), std::move(list), fetched);
}

void CatalogCache::clear() {
  entries_.clear();
  std::lock_guard lock(flight_mu_);
  ++generation_;
}

namespace catalog_cache {

namespace {

asio::awaitable<CatalogCache::FetchResult> shared_fetch(std::shared_ptr<CatalogCache> cache, std::string key,
                                                        std::shared_ptr<CatalogCache::Fetch> fetch) {
  CO_TRY_ASSIGN(auto fetched, co_await (*fetch)());
  auto list = std::make_shared<const EndpointList>(std::move(fetched));
  cache->insert(std::move(key), list, cache->clock().now_steady());
  co_return list;
}

// Built outside a coroutine: a lambda made inside one from its by-value parameters is a g++ 12 trap.
async::SingleFlight<CatalogCache::FetchResult>::Fetch make_flight(std::shared_ptr<CatalogCache> cache, std::string key,
                                                                   CatalogCache::Fetch fetch) {
  auto held = std::make_shared<CatalogCache::Fetch>(std::move(fetch));
  return [cache = std::move(cache), key = std::move(key), held = std::move(held)]() {
    return shared_fetch(cache, key, held);
  };
}

}  // namespace

asio::awaitable<CatalogCache::FetchResult> get_or_fetch(std::string key, CatalogCache::Fetch fetch,
                                                        std::shared_ptr<CatalogCache> cache) {
  if (auto hit = cache->get_fresh(key)) co_return hit;
  std::string flight_key = CatalogCacheAccess::flight_key(*cache, key);
  auto flight = make_flight(cache, std::move(key), std::move(fetch));
  auto result = co_await CatalogCacheAccess::flight(*cache).run(std::move(flight_key), std::move(flight));
  if (!result) co_return std::unexpected(EndpointsError::network("the request was cancelled"));
  co_return std::move(*result);
}

void clear() { CatalogCache::process()->clear(); }

}  // namespace catalog_cache
}  // namespace corvane::settings
