#pragma once
// Model aliases: a slug beginning with "~" floats; OpenRouter's model page of the alias names the
// concrete model it points to now. Resolutions are kept 300 s in a cache of at most 64 aliases;
// failures are not kept.
#include <asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "settings/openrouter/endpoints_error.h"
#include "settings/openrouter/fresh_cache.h"

namespace corvane::settings {

// Alias text → concrete slug.
using AliasCache = FreshCache<std::string>;

namespace alias {

// Non-empty and beginning with "~"; nothing else is examined (callers validate first).
bool is_alias_slug(std::string_view slug);

// The process's alias cache (300 s, 64 entries, on the system clock). `make_cache` builds one on
// another clock.
const std::shared_ptr<AliasCache>& process_cache();
std::shared_ptr<AliasCache> make_cache(std::shared_ptr<const Clock> clock);

std::optional<std::string> cached_target(std::string_view alias, AliasCache& cache = *process_cache());
void cache_target(std::string alias, std::string target, AliasCache& cache = *process_cache());

// The target named by the first "aliasTarget" record of the (still escaped) page; none when that
// record does not read or its "targetSlug" is empty. A later record is never looked at.
std::optional<std::string> parse_alias_page(std::string_view page);

// The concrete slug the alias points to: from the cache, else from the alias's page on `site`. A page
// without a readable target is AliasUnresolved; a target that breaks the slug rules is Parse ("<alias>
// resolved to an invalid slug: <rule>") and is not kept. The target is used as it is, even when it is
// itself an alias.
asio::awaitable<std::expected<std::string, EndpointsError>> resolve(
    std::string site, std::string alias, std::shared_ptr<AliasCache> cache = process_cache());

}  // namespace alias
}  // namespace corvane::settings
