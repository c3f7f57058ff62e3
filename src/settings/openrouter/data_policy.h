#pragma once
// Providers' data policies (whether they train on prompts, whether they keep them), read from the
// records a model's public page embeds, kept 300 s per model and attached to the model's endpoint rows.
// Shown to the user only: every failure here ends in "policy unknown", never in a failed listing.
#include <asio/awaitable.hpp>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "settings/openrouter/alias.h"
#include "settings/openrouter/catalog_endpoint.h"
#include "settings/openrouter/fresh_cache.h"

namespace corvane::settings {

struct ProviderPolicy {
  std::string provider_name;  // as the page spells it
  bool training = false;
  bool retains_prompts = false;
  bool operator==(const ProviderPolicy&) const = default;
};

using PolicyList = std::vector<ProviderPolicy>;
using SharedPolicyList = std::shared_ptr<const PolicyList>;
// Model slug without its variant suffix → its policies (an empty list is kept like any other).
using DataPolicyCache = FreshCache<SharedPolicyList>;

namespace data_policy {

// Every provider that the page's "data_policy" records name once, or several times with the same
// values, in ascending byte order of name; a provider named with differing values is left out, as is a
// record that does not read or has no provider name within the 4,096 bytes before it. Never fails.
// Linear in the page's size.
PolicyList parse_page(std::string_view page);

// True when the two names' ASCII letters and digits agree, case ignored; everything else is skipped.
bool provider_matches(std::string_view a, std::string_view b);

// Sets each row's policy from the first policy whose provider matches the row's provider, or to unknown
// when none does. An empty list changes nothing.
void annotate(EndpointList& rows, const PolicyList& policies);

// The process's cache (300 s, 64 models, on the system clock), and one on another clock.
const std::shared_ptr<DataPolicyCache>& process_cache();
std::shared_ptr<DataPolicyCache> make_cache(std::shared_ptr<const Clock> clock);

SharedPolicyList cached(std::string_view key, DataPolicyCache& cache = *process_cache());
void store(std::string key, SharedPolicyList list, DataPolicyCache& cache = *process_cache());

// The slug up to its first ":" (the variant suffix shares its model's page).
std::string_view policy_key(std::string_view slug);

// The policies of a model, from the cache or from its page on the OpenRouter site (an alias resolved
// first). An invalid slug gives an empty list and keeps nothing; a failed resolution or page fetch is
// logged at debug level and kept as an empty list for 300 s, so a broken page is not asked for again on
// every listing.
asio::awaitable<SharedPolicyList> policies_for(std::string slug,
                                               std::shared_ptr<DataPolicyCache> cache = process_cache(),
                                               std::shared_ptr<AliasCache> aliases = alias::process_cache());

}  // namespace data_policy
}  // namespace corvane::settings
