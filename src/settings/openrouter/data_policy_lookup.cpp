#include "base/log/log.h"
#include "settings/models.h"
#include "settings/openrouter/data_policy.h"
#include "settings/openrouter/data_policy_page.h"
#include "settings/openrouter/openrouter.h"

namespace corvane::settings::data_policy {

asio::awaitable<SharedPolicyList> policies_for(std::string slug, std::shared_ptr<DataPolicyCache> cache,
                                               std::shared_ptr<AliasCache> aliases) {
  const std::string key(policy_key(slug));
  if (!models::validate_slug(key)) co_return std::make_shared<const PolicyList>();
  if (auto hit = cache->get_fresh(key)) co_return *hit;

  const std::string site = openrouter::site_base(openrouter::api_base());
  auto list = std::make_shared<PolicyList>();
  std::string concrete = key;
  bool usable = true;
  if (alias::is_alias_slug(key)) {
    auto resolved = co_await alias::resolve(site, key, aliases);
    if (resolved) {
      concrete = std::move(*resolved);
    } else {
      const std::string why = resolved.error().message();
      log::debug("corvane_settings", "alias unresolved; endpoints will show policy unknown",
                 {{"model", key}, {"error", why}});
      usable = false;
    }
  }
  if (usable) {
    auto page = co_await fetch_model_page(site, concrete);
    if (page) {
      *list = parse_page(*page);
    } else {
      const std::string why = page.error().message();
      log::debug("corvane_settings", "data-policy page fetch failed; endpoints will show policy unknown",
                 {{"model", key}, {"error", why}});
    }
  }
  SharedPolicyList shared = std::move(list);
  cache->insert_now(key, shared);
  co_return shared;
}

}  // namespace corvane::settings::data_policy
