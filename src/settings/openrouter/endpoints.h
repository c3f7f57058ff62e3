#pragma once
// The provider endpoints of one OpenRouter model: the request itself (aliases resolved first), and the
// listing that puts the catalog cache in front of it for the standard API root.
#include <asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <string>

#include "settings/openrouter/alias.h"
#include "settings/openrouter/catalog_cache.h"
#include "settings/openrouter/catalog_endpoint.h"

namespace corvane::settings::endpoints {

inline constexpr std::size_t kBodyCap = 1024 * 1024;
inline constexpr std::size_t kErrorBodyCap = 64 * 1024;

// GET "<api_base>/models/<slug>/endpoints". The slug must pass the slug rules (Parse otherwise); an
// alias is resolved first against the site of `api_base`, and the resolved slug is the one asked for.
// The key goes as "Authorization: Bearer <key>" (even when empty), but only to https addresses of the
// OpenRouter host; elsewhere the request is sent without it. A status outside 200-299 is Http with the
// redacted body.
asio::awaitable<std::expected<EndpointList, EndpointsError>> fetch_uncached(
    std::string api_base, std::string slug, std::string key,
    std::shared_ptr<AliasCache> aliases = alias::process_cache());

// Through the catalog cache, keyed by the slug as given (an alias keeps its "~" form there); the caller
// gets rows of its own.
asio::awaitable<std::expected<EndpointList, EndpointsError>> list_cached(
    std::string slug, std::string key, std::shared_ptr<CatalogCache> cache = CatalogCache::process(),
    std::shared_ptr<AliasCache> aliases = alias::process_cache());

// list_cached when `api_base` is exactly the OpenRouter API root; otherwise one uncached request per
// call.
asio::awaitable<std::expected<EndpointList, EndpointsError>> list(
    std::string api_base, std::string slug, std::string key,
    std::shared_ptr<CatalogCache> cache = CatalogCache::process(),
    std::shared_ptr<AliasCache> aliases = alias::process_cache());

}  // namespace corvane::settings::endpoints
